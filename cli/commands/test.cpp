/*
 * Registers `test`, which adds no options here and returns the result of
 * TestRunner::run_all_tests.
 */
#include "cli/parser.h"
#include "cli/test_runner.h"

namespace orvel::cli {

void add_test_command(Parser& parser) {
    parser.add_command("test", "Run connection tests (wstunnel and SOCKS5)",
                       [](const CLI::App&) { return TestRunner::run_all_tests(); });
}

}  // namespace orvel::cli
