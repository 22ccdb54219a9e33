#pragma once
#include <string>
#include <vector>

#include "parser.h"

namespace orvel::cli {

/// The program behind `orvel`: answers the help and version requests itself, parses `args` (without
/// the program name) and runs the one command they name. Gives the exit code: 0 success, 1 failure,
/// 2 usage error, 130 interrupted; ssh and sshuttle pass their own codes through.
int main(Parser& parser, const std::vector<std::string>& args);

}  // namespace orvel::cli
