#pragma once
#include <string>

#include "cli/console_reporter.h"
#include "core/app/console.h"
#include "core/text/utf8.h"

// The console lines as the programs print them, for tests that compare output byte for byte.
namespace orvel::test {

inline std::string tagged(const char* colour, const char* tag, const std::string& m) {
    return std::string(colour) + tag + Colors::NC + " " + m + "\n";
}
inline std::string info(const std::string& m) { return tagged(Colors::GREEN, "[INFO]", m); }
inline std::string warn(const std::string& m) { return tagged(Colors::YELLOW, "[WARN]", m); }
inline std::string error(const std::string& m) { return tagged(Colors::RED, "[ERROR]", m); }
inline std::string success(const std::string& m) { return tagged(Colors::BLUE, "[SUCCESS]", m); }
inline std::string header(const std::string& m) {
    const std::string rule = std::string(Colors::BLUE) + std::string(60, '=') + Colors::NC + "\n";
    return "\n" + rule + Colors::BLUE + Colors::BOLD + orvel::cli::center(m, 60) + Colors::NC + "\n" + rule + "\n";
}
inline std::string section(const std::string& m) {
    return std::string("\n") + Colors::CYAN + m + Colors::NC + "\n" + Colors::CYAN +
           std::string(text::code_points(m), '-') + Colors::NC + "\n";
}
inline std::string line(const std::string& m = "") { return m + "\n"; }
inline std::string test_result(bool passed, const std::string& name, const std::string& detail) {
    return std::string("  ") + (passed ? std::string(Colors::GREEN) + "✓ PASS" : std::string(Colors::RED) + "✗ FAIL") +
           Colors::NC + " - " + name + "\n         " + detail + "\n";
}

}  // namespace orvel::test
