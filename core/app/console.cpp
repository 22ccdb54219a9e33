/*
 * Builds the coloured pass or fail line of a check, with the colour reset before the name, and
 * reports it through print_line.
 */
#include "core/app/console.h"

namespace orvel {

void print_test_result(const std::string& test_name, bool passed, const std::string& details) {
    const std::string mark = passed ? std::string(Colors::GREEN) + "✓ PASS" : std::string(Colors::RED) + "✗ FAIL";
    print_line("  " + mark + Colors::NC + " - " + test_name);
    if (!details.empty()) print_line(std::string(9, ' ') + details);
}

}  // namespace orvel
