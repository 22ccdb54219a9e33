#pragma once
#include <string>
#include <string_view>

namespace orvel::wstunnel {

/// One line on standard error behind a local time stamp; the client's lines end up in the
/// tunnel log, so they stay few: start-up and failed tunnels.
/// Control characters are escaped, so text from a peer (a target name, a refusal) can neither
/// start a forged line nor send terminal commands to whoever reads the log.
void log_line(const std::string& text);

/// `text` with every control character (below 0x20, and 0x7F) written as \n, \r, \t or \xHH.
std::string printable(std::string_view text);

}  // namespace orvel::wstunnel
