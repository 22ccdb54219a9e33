#pragma once
#include <string>

// The questions the command line asks on its console: the prompt is written without a line end
// and one line is read from standard input. The end of input throws std::runtime_error("EOF when
// reading a line"), which ends the command through the general error handling.
namespace orvel::cli {

/// The line typed after `prompt`, trimmed.
std::string ask_line(const std::string& prompt);

/// Only "y" is yes, in either case and with blanks around it.
bool ask_yes_no(const std::string& prompt);

}  // namespace orvel::cli
