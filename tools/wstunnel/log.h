#pragma once
#include <string>

namespace orvel::wstunnel {

/// One line on standard error behind a local time stamp; the client's lines end up in the
/// tunnel log, so they stay few: start-up and failed tunnels.
void log_line(const std::string& text);

}  // namespace orvel::wstunnel
