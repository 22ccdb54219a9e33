#pragma once
#include <string>

namespace orvel {

/// ANSI colour sequences; always written, terminal or not.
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

/// `text` centred in `width` columns (columns counted in code points); the extra blank of
/// an odd remainder goes to the right, and a text as wide as the field or wider is kept as is.
std::string center(const std::string& text, std::size_t width);

void print_header(const std::string& message);
void print_section(const std::string& message);
void print_info(const std::string& message);
void print_warn(const std::string& message);
/// The bytes `print_warn` writes, newline included: for a signal handler, which may only write(2).
std::string warn_line(const std::string& message);
void print_error(const std::string& message);
void print_success(const std::string& message);
void print_test_result(const std::string& test_name, bool passed, const std::string& details = "");
/// A plain line on standard output.
void print_line(const std::string& text = "");

}  // namespace orvel
