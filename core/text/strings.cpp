/*
 * Stateless text helpers that return their results and leave the caller's text alone. They work on
 * bytes, except terminal_safe(), which decodes through next_code_point() because a C1 control
 * character takes two bytes in UTF-8.
 */
#include "core/text/strings.h"

#include "core/text/utf8.h"

namespace orvel::text {
namespace {

constexpr const char* WHITE_SPACE = " \t\r\n\f\v";

}  // namespace

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(WHITE_SPACE);
    // Empty or all-blank text ends here, so below a last non-blank character must exist. For " ab
    // " first is 1 and last is 2, giving length 2.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(WHITE_SPACE) - first + 1);
}

std::string trim_right(const std::string& text) {
    const auto last = text.find_last_not_of(WHITE_SPACE);
    return last == std::string::npos ? "" : text.substr(0, last + 1);
}

std::string to_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// With a start position of 0, rfind() can match only at index 0, so the rest of the text is not
// searched.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool ends_with(const std::string& text, const std::string& suffix) {
    // The size test must come first: with a longer suffix the unsigned subtraction would wrap
    // round.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

std::string terminal_safe(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const auto c = next_code_point(text, pos);
        // The test is on the decoded value, since bytes 0x80 to 0x9F also occur inside ordinary
        // letters. The pair C2 9B becomes a single "?", and so do tabs and line ends.
        if (c && (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)))
            out += '?';
        else
            out.append(text, start, pos - start);
    }
    return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // After a trailing separator start equals the text's size, where substr() still gives a
        // valid empty string: "a," yields "a" and "".
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        // Without a final "\n" this steps one past the size, which ends the loop just as reaching
        // the size does.
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        // Trailing blanks leave i and j both at the end, and this test keeps them from adding an
        // empty word.
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

}  // namespace orvel::text
