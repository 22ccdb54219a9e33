// Installs the command-line program's console reporter for the whole test program, so that core
// output reaches standard output exactly as `orvel` prints it.
#include "cli/console_reporter.h"

namespace {

orvel::cli::ConsoleReporter console;
const bool installed = (orvel::set_process_reporter(&console), true);

}  // namespace
