/*
 * Turns a level and a text into the exact bytes for the terminal and writes them to one stream.
 * render does all the formatting without touching the stream, so warn_line can reuse it; report
 * renders first, then writes under a mutex so that reports from several threads do not mix.
 */
#include "cli/console_reporter.h"

#include "core/app/console.h"
#include "core/text/utf8.h"

namespace orvel::cli {
namespace {

std::string tagged(const char* colour, const char* tag, const std::string& message) {
    return std::string(colour) + tag + Colors::NC + " " + message + "\n";
}

}  // namespace

std::string center(const std::string& text, std::size_t width) {
    const std::size_t len = text::code_points(text);
    // Also keeps the unsigned subtraction below from wrapping round.
    if (len >= width) return text;
    const std::size_t pad = width - len;
    // With 3 characters in 60 columns pad is 57: 28 blanks go left and 29 right.
    return std::string(pad / 2, ' ') + text + std::string(pad - pad / 2, ' ');
}

std::string warn_line(const std::string& message) { return ConsoleReporter::render(Level::warn, message); }

std::string ConsoleReporter::render(Level level, const std::string& text) {
    switch (level) {
        case Level::plain:
            return text + "\n";
        case Level::header: {
            const std::string rule = std::string(Colors::BLUE) + std::string(60, '=') + Colors::NC + "\n";
            return "\n" + rule + Colors::BLUE + Colors::BOLD + center(text, 60) + Colors::NC + "\n" + rule + "\n";
        }
        case Level::section:
            // The underline is counted in code points, so a two-byte é gets one dash.
            return "\n" + std::string(Colors::CYAN) + text + Colors::NC + "\n" + Colors::CYAN +
                   std::string(text::code_points(text), '-') + Colors::NC + "\n";
        case Level::info:
            return tagged(Colors::GREEN, "[INFO]", text);
        case Level::warn:
            return tagged(Colors::YELLOW, "[WARN]", text);
        case Level::error:
            return tagged(Colors::RED, "[ERROR]", text);
        case Level::success:
            return tagged(Colors::BLUE, "[SUCCESS]", text);
        case Level::progress:
            return "\r" + text;
    }
    // Reached only by a value outside the listed levels, which is printed as plain text.
    return text + "\n";
}

void ConsoleReporter::report(Level level, const std::string& text) {
    const std::string bytes = render(level, text);
    const std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(bytes.data(), 1, bytes.size(), out_);
    // Progress and prompts must show before the program waits; the rest flushes with the stream.
    if (level == Level::progress) std::fflush(out_);
}

}  // namespace orvel::cli
