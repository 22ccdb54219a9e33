#pragma once
#include <string>

#include "core/app/reporter.h"

// The console helpers: every message of the core goes through these to the current reporter
// (core/app/reporter.h), which decides how it looks.
namespace orvel {

/// ANSI colour sequences. Core puts them only into plain lines that carry their own colours
/// (a status table, a test result); the desktop's log view turns them into HTML.
struct Colors final {
    Colors() = delete;
    static constexpr const char* RED = "\x1b[0;31m";
    static constexpr const char* GREEN = "\x1b[0;32m";
    static constexpr const char* YELLOW = "\x1b[1;33m";
    static constexpr const char* BLUE = "\x1b[0;34m";
    static constexpr const char* CYAN = "\x1b[0;36m";
    static constexpr const char* MAGENTA = "\x1b[0;35m";
    static constexpr const char* BOLD = "\x1b[1m";
    static constexpr const char* NC = "\x1b[0m";
};

inline void print_header(const std::string& message) { report(Level::header, message); }
inline void print_section(const std::string& message) { report(Level::section, message); }
inline void print_info(const std::string& message) { report(Level::info, message); }
inline void print_warn(const std::string& message) { report(Level::warn, message); }
inline void print_error(const std::string& message) { report(Level::error, message); }
inline void print_success(const std::string& message) { report(Level::success, message); }
/// A plain line.
inline void print_line(const std::string& text = "") { report(Level::plain, text); }
/// "  ✓ PASS - name" or "  ✗ FAIL - name", then the details indented below.
void print_test_result(const std::string& test_name, bool passed, const std::string& details = "");

}  // namespace orvel
