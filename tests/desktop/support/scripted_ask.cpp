/*
 * Plays the user's part in message boxes, file dialogs and text inputs from a queue of expected
 * calls. A test fills the queue through the expect functions; the program under test then calls
 * the Ask overrides, and each passes through take(), which logs the call and compares it with the
 * head of the queue. A match uses that entry up and returns its answer, while a mismatch fails the
 * running test and leaves the queue as it was. Entries still queued at destruction fail the test
 * too, so both surplus and absent dialogs are noticed.
 */
#include "scripted_ask.h"

#include <QtTest>

namespace orvel::gui::test {
namespace {

const char* kind_name(ScriptedAsk::Kind kind) {
    switch (kind) {
        case ScriptedAsk::Kind::question:
            return "question";
        case ScriptedAsk::Kind::information:
            return "information";
        case ScriptedAsk::Kind::warning:
            return "warning";
        case ScriptedAsk::Kind::critical:
            return "critical";
        case ScriptedAsk::Kind::open_file:
            return "open-file dialog";
        case ScriptedAsk::Kind::save_file:
            return "save-file dialog";
        case ScriptedAsk::Kind::directory:
            return "directory dialog";
        case ScriptedAsk::Kind::input_text:
            return "text input";
    }
    // Reached only for a value outside the listed kinds. Having no default case lets the compiler
    // warn when a new kind lacks a name.
    return "?";
}

}  // namespace

// The failure counts against the test function running at this moment, so the object should go out
// of scope inside the test that filled it. With two entries queued and one used, the message
// reports 1 and names the second.
ScriptedAsk::~ScriptedAsk() {
    if (!script_.empty()) {
        const QString message = QString("%1 scripted answer(s) never asked for, the first a %2 \"%3\"")
                                    .arg(script_.size())
                                    .arg(kind_name(script_.front().kind), script_.front().title);
        QTest::qFail(qPrintable(message), __FILE__, __LINE__);
    }
}

// Entries are consumed in the order they were added, and returning the object lets calls be
// chained in that order. An empty title or text matches anything.
ScriptedAsk& ScriptedAsk::expect_question(const QString& title, QMessageBox::StandardButton answer,
                                          const QString& text) {
    script_.push_back({Kind::question, title, text, answer, std::nullopt});
    return *this;
}
ScriptedAsk& ScriptedAsk::expect_information(const QString& title, const QString& text) {
    script_.push_back({Kind::information, title, text, QMessageBox::NoButton, std::nullopt});
    return *this;
}
ScriptedAsk& ScriptedAsk::expect_warning(const QString& title, const QString& text) {
    script_.push_back({Kind::warning, title, text, QMessageBox::NoButton, std::nullopt});
    return *this;
}
ScriptedAsk& ScriptedAsk::expect_critical(const QString& title, const QString& text) {
    script_.push_back({Kind::critical, title, text, QMessageBox::NoButton, std::nullopt});
    return *this;
}
ScriptedAsk& ScriptedAsk::expect_open_file(const QString& caption, std::optional<QString> answer) {
    // The box text stays empty, so any starting directory matches. An answer of nullopt is handed
    // on as it is.
    script_.push_back({Kind::open_file, caption, QString(), QMessageBox::NoButton, std::move(answer)});
    return *this;
}
ScriptedAsk& ScriptedAsk::expect_save_file(const QString& caption, std::optional<QString> answer) {
    script_.push_back({Kind::save_file, caption, QString(), QMessageBox::NoButton, std::move(answer)});
    return *this;
}
ScriptedAsk& ScriptedAsk::expect_directory(const QString& caption, std::optional<QString> answer) {
    script_.push_back({Kind::directory, caption, QString(), QMessageBox::NoButton, std::move(answer)});
    return *this;
}
ScriptedAsk& ScriptedAsk::expect_input(const QString& title, std::optional<QString> answer) {
    script_.push_back({Kind::input_text, title, QString(), QMessageBox::NoButton, std::move(answer)});
    return *this;
}

// Recording comes before matching, so asked_ also holds the calls that fail.
std::optional<ScriptedAsk::Expected> ScriptedAsk::take(Kind kind, const QString& title, const QString& text) {
    asked_.push_back({kind, title, text});
    // The empty check must come first, since front() on an empty deque is undefined. The kind has
    // no wildcard: an entry for a question titled "Confirm Upload" with no text accepts that
    // question whatever it says, but not a warning with the same title.
    const bool matches = !script_.empty() && script_.front().kind == kind &&
                         (script_.front().title.isEmpty() || script_.front().title == title) &&
                         (script_.front().box_text.isEmpty() || script_.front().box_text == text);
    if (!matches) {
        const QString expected =
            script_.empty() ? QString("nothing")
                            : QString("a %1 \"%2\" (%3)")
                                  .arg(kind_name(script_.front().kind), script_.front().title,
                                       script_.front().box_text.isEmpty() ? "any text" : script_.front().box_text);
        // One arg() call with four values fills the places in a single pass, so a "%4" inside a
        // box's own text is not replaced.
        const QString message =
            QString("unexpected %1 \"%2\" (%3); the script expected %4").arg(kind_name(kind), title, text, expected);
        // qFail records the failure but does not leave the function, hence the explicit return.
        // The head stays queued: a later call can still match it, otherwise the destructor reports
        // it as well.
        QTest::qFail(qPrintable(message), __FILE__, __LINE__);
        return std::nullopt;
    }
    // Copied before the pop, which destroys the element in the queue.
    Expected next = script_.front();
    script_.pop_front();
    return next;
}

QMessageBox::StandardButton ScriptedAsk::question(QWidget*, const QString& title, const QString& text,
                                                  QMessageBox::StandardButtons buttons, QMessageBox::StandardButton) {
    const auto next = take(Kind::question, title, text);
    // After a mismatch the program still needs an answer to carry on, so it gets a declining one:
    // Cancel if the box offers it, otherwise No.
    if (!next) return buttons.testFlag(QMessageBox::Cancel) ? QMessageBox::Cancel : QMessageBox::No;
    return next->button;
}

void ScriptedAsk::information(QWidget*, const QString& title, const QString& text) {
    take(Kind::information, title, text);
}
void ScriptedAsk::warning(QWidget*, const QString& title, const QString& text) { take(Kind::warning, title, text); }
void ScriptedAsk::critical(QWidget*, const QString& title, const QString& text) { take(Kind::critical, title, text); }

std::optional<QString> ScriptedAsk::open_file_name(QWidget*, const QString& caption, const QString& dir,
                                                   const QString&) {
    // The directory takes the place of the box text, so it shows up in asked_ and in a mismatch
    // message.
    const auto next = take(Kind::open_file, caption, dir);
    // A mismatch and a scripted nullopt look the same to the caller; only the recorded failure
    // tells them apart.
    return next ? next->text : std::nullopt;
}
std::optional<QString> ScriptedAsk::save_file_name(QWidget*, const QString& caption, const QString& dir,
                                                   const QString&) {
    const auto next = take(Kind::save_file, caption, dir);
    return next ? next->text : std::nullopt;
}
std::optional<QString> ScriptedAsk::existing_directory(QWidget*, const QString& caption, const QString& dir) {
    const auto next = take(Kind::directory, caption, dir);
    return next ? next->text : std::nullopt;
}
std::optional<QString> ScriptedAsk::input_text(QWidget*, const QString& title, const QString& label, const QString&,
                                               QLineEdit::EchoMode) {
    const auto next = take(Kind::input_text, title, label);
    return next ? next->text : std::nullopt;
}

}  // namespace orvel::gui::test
