#pragma once
#include <QLineEdit>
#include <QMessageBox>
#include <QString>
#include <optional>

class QWidget;

// Every message box and file dialog of the desktop program goes through Ask, so that tests can
// answer them from a script (and fail on a question nobody expected) instead of hanging on a
// modal box. Widgets call ask(); the program uses MessageBoxAsk, a test installs its own with
// ScopedAsk.
namespace orvel::gui {

class Ask {
public:
    virtual ~Ask() = default;

    /// A question box with `buttons`; gives the button chosen (Escape or closing the box gives
    /// the escape button Qt picks, usually Cancel or No).
    virtual QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                                 QMessageBox::StandardButtons buttons,
                                                 QMessageBox::StandardButton default_button) = 0;
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void critical(QWidget* parent, const QString& title, const QString& text) = 0;

    /// File dialogs: the chosen path, or none when the dialog was cancelled. `filter` is Qt's
    /// ";;"-separated filter list.
    virtual std::optional<QString> open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                                  const QString& filter) = 0;
    virtual std::optional<QString> save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                                  const QString& filter) = 0;
    virtual std::optional<QString> existing_directory(QWidget* parent, const QString& caption, const QString& dir) = 0;

    /// A one-line text input starting with `text`; none when cancelled.
    virtual std::optional<QString> input_text(QWidget* parent, const QString& title, const QString& label,
                                              const QString& text, QLineEdit::EchoMode echo = QLineEdit::Normal) = 0;
};

/// The Ask in use (never null): the innermost ScopedAsk's, else the real boxes.
Ask& ask();

/// Installs `replacement` as ask() while it lives (GUI thread only).
class ScopedAsk final {
public:
    explicit ScopedAsk(Ask& replacement);
    ~ScopedAsk();
    ScopedAsk(const ScopedAsk&) = delete;
    ScopedAsk& operator=(const ScopedAsk&) = delete;

private:
    Ask* previous_;
};

}  // namespace orvel::gui
