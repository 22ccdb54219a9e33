#pragma once
#include <cstdio>
#include <mutex>
#include <string>

#include "core/app/reporter.h"

namespace orvel::cli {

/// The command-line program's reporter: every line tagged and coloured on standard output
/// ("[INFO]" green, "[WARN]" yellow, "[ERROR]" red, "[SUCCESS]" blue), headers framed by 60 "=",
/// sections underlined, progress lines rewriting the current terminal line. Colours are always
/// written, terminal or not.
class ConsoleReporter final : public Reporter {
public:
    explicit ConsoleReporter(std::FILE* out = stdout) : out_(out) {}
    void report(Level level, const std::string& text) override;

    /// The bytes one report writes, newline included (none after a progress line).
    static std::string render(Level level, const std::string& text);

private:
    std::mutex mutex_;
    std::FILE* out_;
};

/// `text` centred in `width` columns (columns counted in code points); the extra blank of
/// an odd remainder goes to the right, and a text as wide as the field or wider is kept as is.
std::string center(const std::string& text, std::size_t width);

/// The bytes a warning writes, newline included: for a signal handler, which may only write(2).
std::string warn_line(const std::string& message);

}  // namespace orvel::cli
