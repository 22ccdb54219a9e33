/*
 * Cuts text into lines that keep their own ends, so joining the pieces restores the input exactly,
 * and separates a single line into body and end.
 */
#include "core/registry/config_text.h"

#include <algorithm>
#include <cctype>

namespace orvel::config_text {
std::vector<std::string> split_lines_keep_ends(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            // Takes CR LF as one end: "a\r\nb" gives "a\r\n" and "b", with no stray "\n" line
            // between.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    // Text that closes with a line end gets no extra empty line, and empty text gives none.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string strip_line_end(const std::string& line) {
    std::size_t end = line.size();
    // LF is tested before CR so that a CR LF pair comes off whole.
    if (end > 0 && line[end - 1] == '\n') --end;
    if (end > 0 && line[end - 1] == '\r') --end;
    return line.substr(0, end);
}

std::string line_end_of(const std::string& line) {
    const std::size_t body = strip_line_end(line).size();
    return line.size() > body ? line.substr(body) : std::string(LINE_END);
}

bool ends_with_line_end(const std::string& text) {
    return !text.empty() && (text.back() == '\n' || text.back() == '\r');
}

std::string delete_line_breaks(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }), text.end());
    return text;
}

}  // namespace orvel::config_text
