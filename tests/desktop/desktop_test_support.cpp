/*
 * Gives the desktop tests a temporary home directory, real processes to point at, and scripted
 * answers in place of dialogs. ThrowawayHome redirects the environment when it is built and puts
 * HOME and TMPDIR back when it is destroyed, so it has to exist before the code under test reads
 * them. StandIn owns a child process and ends it at the latest in its destructor. ScriptedAsk is
 * filled through expect before the code runs; its dialog methods go through take, which collects
 * mismatches as text instead of stopping the test.
 */
#include "desktop_test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/process/process_table.h"
#include "core/process/run.h"

namespace orvel::gui::test {
namespace {

// An unset variable and an empty one both give "", and restore turns "" back into an unset
// variable.
std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

void restore(const char* name, const std::string& value) {
    if (value.empty())
        ::unsetenv(name);
    else
        ::setenv(name, value.c_str(), 1);
}

std::filesystem::path sleep_program() {
    for (const char* candidate : {"/usr/bin/sleep", "/bin/sleep"})
        if (::access(candidate, X_OK) == 0) return candidate;
    throw std::runtime_error("no sleep program");
}

/// Waits for our child to end and reaps it.
void reap(pid_t pid) {
    // Polls up to 500 times with 10 ms between, so it waits about five seconds at most and then
    // returns without reporting anything.
    for (int i = 0; i < 500; ++i) {
        if (process::poll_exit(pid)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

ThrowawayHome::ThrowawayHome() : old_home_(env_or_empty("HOME")), old_tmpdir_(env_or_empty("TMPDIR")) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvel-desktop-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string itself, so `pattern` holds the real path only
    // after this call. The directory is made under the old temporary directory, because TMPDIR is
    // changed further down.
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
    std::filesystem::create_directories(tmp());
    std::filesystem::create_directories(path_ / "run");
    // The XDG rules ask for a runtime directory that only its owner can access.
    std::filesystem::permissions(path_ / "run", std::filesystem::perms::owner_all);
    ::setenv("HOME", path_.c_str(), 1);
    ::setenv("TMPDIR", tmp().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (path_ / "run").c_str(), 1);
}

ThrowawayHome::~ThrowawayHome() {
    restore("HOME", old_home_);
    restore("TMPDIR", old_tmpdir_);
    // With an error code, remove_all reports a failure there instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

StandIn::StandIn(const std::filesystem::path& dir, const std::string& name) {
    const std::filesystem::path program = dir / "standins" / name;
    std::error_code ec;
    if (!std::filesystem::exists(program, ec)) {
        std::filesystem::create_directories(program.parent_path());
        std::filesystem::copy_file(sleep_program(), program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    // The argument makes sleep end by itself after 600 seconds, should nothing stop it earlier.
    pid_ = process::spawn({program.string(), "600"});
}

StandIn::~StandIn() { stop(); }

// Can be called repeatedly: after the first call the pid is -1 and the next one returns at once,
// which is what lets the destructor call it after a test already has. The child is reaped as well
// as killed, so it does not stay in the process table as a zombie.
void StandIn::stop() {
    if (pid_ <= 0) return;
    process::kill(pid_);
    reap(pid_);
    pid_ = -1;
}

// The child is reaped before its number is returned, so the number should no longer belong to a
// process. The system may give it out again later.
pid_t ended_pid() {
    const pid_t pid = process::spawn({"true"});
    reap(pid);
    return pid;
}

void ScriptedAsk::expect(const QString& kind, const QString& title, const QString& text,
                         QMessageBox::StandardButton answer) {
    expected_.push_back({kind, title, text, answer});
}

// Expectations are used strictly in the order they were added. A box with none left is recorded as
// a failure and answered with Cancel. A box that differs is recorded too, but it still uses up the
// expectation and gets its answer, so the code under test can go on.
QMessageBox::StandardButton ScriptedAsk::take(const QString& kind, const QString& title, const QString& text) {
    shown_ << kind + "|" + title + "|" + text;
    if (expected_.empty()) {
        failures_ << "unexpected " + kind + " box: " + title + ": " + text;
        return QMessageBox::Cancel;
    }
    // Copied, because pop_front destroys the element.
    const Expected next = expected_.front();
    expected_.pop_front();
    // An expectation with an empty text accepts whatever text is shown, but its kind and title
    // must still match exactly.
    if (next.kind != kind || next.title != title || (!next.text.isEmpty() && next.text != text))
        failures_ << "expected " + next.kind + " '" + next.title + "' (" + next.text + "), got " + kind + " '" + title +
                         "' (" + text + ")";
    return next.answer;
}

QMessageBox::StandardButton ScriptedAsk::question(QWidget*, const QString& title, const QString& text,
                                                  QMessageBox::StandardButtons, QMessageBox::StandardButton) {
    return take("question", title, text);
}

void ScriptedAsk::information(QWidget*, const QString& title, const QString& text) { take("information", title, text); }

void ScriptedAsk::warning(QWidget*, const QString& title, const QString& text) { take("warning", title, text); }

void ScriptedAsk::critical(QWidget*, const QString& title, const QString& text) { take("critical", title, text); }

std::optional<QString> ScriptedAsk::open_file_name(QWidget*, const QString& caption, const QString&, const QString&) {
    // File dialogs have no text, so an expectation for one must leave its text empty or it is
    // recorded as a mismatch. The scripted answer is ignored: the result is nullopt, as when the
    // user cancels.
    take("open_file_name", caption, QString());
    return std::nullopt;
}

std::optional<QString> ScriptedAsk::save_file_name(QWidget*, const QString& caption, const QString&, const QString&) {
    take("save_file_name", caption, QString());
    return std::nullopt;
}

std::optional<QString> ScriptedAsk::existing_directory(QWidget*, const QString& caption, const QString&) {
    take("existing_directory", caption, QString());
    return std::nullopt;
}

std::optional<QString> ScriptedAsk::input_text(QWidget*, const QString& title, const QString& label, const QString&,
                                               QLineEdit::EchoMode) {
    // Here the label is passed as the text, so an expectation can check it. The result is again
    // that of a cancelled dialog.
    take("input_text", title, label);
    return std::nullopt;
}

}  // namespace orvel::gui::test
