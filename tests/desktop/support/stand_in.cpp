/*
 * Gives tests real child processes, live or ended. A copy of the sleep program runs under the
 * wanted name until stop() or the destructor kills and reaps it, while ended_pid() lets a short
 * program finish and returns its PID.
 */
#include "stand_in.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/process/process_table.h"
#include "core/process/run.h"

namespace orvel::gui::test {
namespace {

std::filesystem::path sleep_program() {
    for (const char* candidate : {"/usr/bin/sleep", "/bin/sleep"})
        if (::access(candidate, X_OK) == 0) return candidate;
    throw std::runtime_error("no sleep program");
}

/// Waits (up to 5 s) for our child to end and reaps it.
void reap(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (process::poll_exit(pid)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

StandIn::StandIn(const std::filesystem::path& dir, const std::string& name) {
    const std::filesystem::path program = dir / "standins" / name;
    std::error_code ec;
    if (!std::filesystem::exists(program, ec)) {
        std::filesystem::create_directories(program.parent_path());
        std::filesystem::copy_file(sleep_program(), program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    // Left alone, the child ends by itself after 600 seconds.
    pid_ = process::spawn({program.string(), "600"});
}

StandIn::~StandIn() { stop(); }

void StandIn::stop() {
    // A stopped object holds -1, so the destructor's call after an explicit stop() sends no
    // signal.
    if (pid_ <= 0) return;
    process::kill(pid_);
    reap(pid_);
    pid_ = -1;
}

pid_t ended_pid() {
    const pid_t pid = process::spawn({"true"});
    reap(pid);
    return pid;
}

}  // namespace orvel::gui::test
