#pragma once
#include <QString>
#include <deque>
#include <optional>
#include <vector>

#include "desktop/common/ask.h"

namespace orvel::gui::test {

/// An Ask for tests: each box or dialog takes the next answer of the script. A question the
/// script does not expect (wrong kind, wrong title, wrong text, or none left) fails the running
/// test and is answered Cancel / no file / no text, so no test can hang on a modal box. Install
/// it with ScopedAsk; when it goes, answers left unused fail the test too.
class ScriptedAsk final : public Ask {
public:
    enum class Kind { question, information, warning, critical, open_file, save_file, directory, input_text };

    /// What was asked, in order.
    struct Asked {
        Kind kind;
        QString title;
        QString text;  ///< the box text, the dialog's suggested path, or the input's label
    };

    ~ScriptedAsk() override;

    /// An empty title matches any title; an empty box text any text.
    ScriptedAsk& expect_question(const QString& title, QMessageBox::StandardButton answer,
                                 const QString& text = QString());
    ScriptedAsk& expect_information(const QString& title, const QString& text = QString());
    ScriptedAsk& expect_warning(const QString& title, const QString& text = QString());
    ScriptedAsk& expect_critical(const QString& title, const QString& text = QString());
    ScriptedAsk& expect_open_file(const QString& caption, std::optional<QString> answer);
    ScriptedAsk& expect_save_file(const QString& caption, std::optional<QString> answer);
    ScriptedAsk& expect_directory(const QString& caption, std::optional<QString> answer);
    ScriptedAsk& expect_input(const QString& title, std::optional<QString> answer);

    const std::vector<Asked>& asked() const { return asked_; }
    /// Every scripted answer has been used.
    bool finished() const { return script_.empty(); }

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
    struct Expected {
        Kind kind;
        QString title;
        QString box_text;  ///< a box's text; empty: any
        QMessageBox::StandardButton button = QMessageBox::NoButton;
        std::optional<QString> text;  ///< a dialog's answer
    };

    /// Records the question and gives the scripted answer, or none (after failing the test).
    std::optional<Expected> take(Kind kind, const QString& title, const QString& text);

    std::deque<Expected> script_;
    std::vector<Asked> asked_;
};

}  // namespace orvel::gui::test
