#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace orvel::gui::test {

/// A real process whose name is `name` (a copy of sleep under that name, kept in
/// `dir`/standins): "wstunnel" makes a live tunnel for the live-tunnel test, any other name a
/// foreign program. Killed (by its PID) and reaped when the object goes, or by stop().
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

}  // namespace orvel::gui::test
