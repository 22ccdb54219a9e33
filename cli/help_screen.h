#pragma once

namespace orvel::cli {

/// The program's own coloured help screen on standard output (colours also when it is no terminal).
void print_custom_help();

}  // namespace orvel::cli
