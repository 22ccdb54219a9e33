#pragma once
#include <string>
#include <vector>

#include "cli/parser.h"

namespace orvel::cli {

/// The program behind `orvel`: answers the help and version requests itself, parses `args` (without
/// the program name) and runs the one command they name. Gives the exit code: 0 success, 1 failure,
/// 2 usage error, 130 interrupted; ssh and sshuttle pass their own codes through.
int main(Parser& parser, const std::vector<std::string>& args);
/// The same for the program's own arguments. Once they are parsed, the values of the parser's
/// secret options are blanked in `argv` itself, so the process list does not show them.
int main(Parser& parser, int argc, char** argv);

}  // namespace orvel::cli
