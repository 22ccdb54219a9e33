/*
 * Quotes arguments for command lines: the POSIX pair builds a line from separately quoted words,
 * while the Windows function stands apart with batch-file rules.
 */
#include "core/text/shell_quote.h"

#include <cctype>
#include <cstring>

namespace orvel {

std::string shell_quote(const std::string& arg) {
    if (arg.empty()) return "''";
    static constexpr const char* safe = "@%+=:,./-_";
    bool bare = true;
    for (unsigned char c : arg) {
        if (!(std::isalnum(c) && c < 0x80) && !std::strchr(safe, c)) {
            bare = false;
            break;
        }
    }
    if (bare) return arg;
    std::string out = "'";
    for (char c : arg) {
        // Single quotes have no escape inside them, so it's becomes 'it'"'"'s', three quoted
        // pieces the shell reads as one word.
        if (c == '\'') out += "'\"'\"'";
        else out += c;
    }
    return out + "'";
}

std::string shell_join(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) {
        // An empty argument still adds two quote characters, so the line is empty only before the
        // first argument.
        if (!line.empty()) line += ' ';
        line += shell_quote(a);
    }
    return line;
}

std::string windows_quote(const std::string& arg) {
    std::string out;
    for (char c : arg) {
        if (c == '%') out += "%%";
        else out += c;
    }
    if (arg.find_first_of(" =") == std::string::npos) return out;
    std::string quoted = "\"";
    for (char c : out) {
        if (c == '"') quoted += "\"\"";
        else quoted += c;
    }
    return quoted + "\"";
}

}  // namespace orvel
