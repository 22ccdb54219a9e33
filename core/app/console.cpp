#include "core/app/console.h"

#include <cstdio>

#include "core/text/strings.h"

namespace orvel {
namespace {

void put(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

std::string tagged_text(const char* colour, const char* tag, const std::string& message) {
    return std::string(colour) + tag + Colors::NC + " " + message;
}

void tagged(const char* colour, const char* tag, const std::string& message) {
    put(tagged_text(colour, tag, message));
}

}  // namespace

std::string center(const std::string& text, std::size_t width) {
    const std::size_t len = text::code_points(text);
    if (len >= width) return text;
    const std::size_t pad = width - len;
    return std::string(pad / 2, ' ') + text + std::string(pad - pad / 2, ' ');
}

void print_line(const std::string& text) { put(text); }

void print_header(const std::string& message) {
    const std::string rule(60, '=');
    put("");
    put(std::string(Colors::BLUE) + rule + Colors::NC);
    put(std::string(Colors::BLUE) + Colors::BOLD + center(message, 60) + Colors::NC);
    put(std::string(Colors::BLUE) + rule + Colors::NC);
    put("");
}

void print_section(const std::string& message) {
    put("");
    put(std::string(Colors::CYAN) + message + Colors::NC);
    put(std::string(Colors::CYAN) + std::string(text::code_points(message), '-') + Colors::NC);
}

void print_info(const std::string& message) { tagged(Colors::GREEN, "[INFO]", message); }
void print_warn(const std::string& message) { tagged(Colors::YELLOW, "[WARN]", message); }
std::string warn_line(const std::string& message) { return tagged_text(Colors::YELLOW, "[WARN]", message) + "\n"; }
void print_error(const std::string& message) { tagged(Colors::RED, "[ERROR]", message); }
void print_success(const std::string& message) { tagged(Colors::BLUE, "[SUCCESS]", message); }

void print_test_result(const std::string& test_name, bool passed, const std::string& details) {
    const std::string mark = passed ? std::string(Colors::GREEN) + "✓ PASS" : std::string(Colors::RED) + "✗ FAIL";
    put("  " + mark + Colors::NC + " - " + test_name);
    if (!details.empty()) put(std::string(9, ' ') + details);
}

}  // namespace orvel
