#pragma once
#include <sys/types.h>

#include <QString>
#include <deque>
#include <filesystem>
#include <string>

#include "desktop/common/ask.h"

// Support for the desktop tests: a throwaway home, stand-in tunnel processes, scripted boxes.
namespace orvel::gui::test {

/// A fresh directory set as HOME, TMPDIR (where the single-connection PID file lives) and
/// XDG_RUNTIME_DIR while it lives; create it before anything reads them (the registry, the
/// theme file, QApplication). Removed with its content at the end.
class ThrowawayHome final {
public:
    ThrowawayHome();
    ~ThrowawayHome();
    ThrowawayHome(const ThrowawayHome&) = delete;
    ThrowawayHome& operator=(const ThrowawayHome&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path tmp() const { return path_ / "tmp"; }

private:
    std::filesystem::path path_;
    std::string old_home_;
    std::string old_tmpdir_;
};

/// A real process whose name is `name` (a copy of sleep under that name): "wstunnel" makes a
/// live tunnel for the live-tunnel test, any other name a foreign program. Killed (by its PID)
/// and reaped when the object goes, or by stop().
class StandIn final {
public:
    StandIn(const std::filesystem::path& dir, const std::string& name);
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;
    pid_t pid() const { return pid_; }
    void stop();

private:
    pid_t pid_ = -1;
};

/// The PID of a process that has ended (and been reaped).
pid_t ended_pid();

/// Answers message boxes from a script, in order; a box that is not the next expected one (or
/// that comes when none is expected) is recorded as a failure, so no test can hang on a modal.
class ScriptedAsk final : public Ask {
public:
    struct Expected {
        QString kind;  ///< "information", "warning", "critical", "question"
        QString title;
        QString text;  ///< empty: any text
        QMessageBox::StandardButton answer = QMessageBox::Ok;
    };

    void expect(const QString& kind, const QString& title, const QString& text = QString(),
                QMessageBox::StandardButton answer = QMessageBox::Ok);
    /// Boxes that came and did not match, one line each; empty when all went as scripted.
    const QStringList& failures() const { return failures_; }
    bool all_answered() const { return expected_.empty(); }
    /// Texts of the boxes shown, "kind|title|text".
    const QStringList& shown() const { return shown_; }

    QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton default_button) override;
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void critical(QWidget* parent, const QString& title, const QString& text) override;
    std::optional<QString> open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                          const QString& filter) override;
    std::optional<QString> save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                          const QString& filter) override;
    std::optional<QString> existing_directory(QWidget* parent, const QString& caption, const QString& dir) override;
    std::optional<QString> input_text(QWidget* parent, const QString& title, const QString& label, const QString& text,
                                      QLineEdit::EchoMode echo) override;

private:
    QMessageBox::StandardButton take(const QString& kind, const QString& title, const QString& text);

    std::deque<Expected> expected_;
    QStringList failures_;
    QStringList shown_;
};

}  // namespace orvel::gui::test
