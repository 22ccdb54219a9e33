/*
 * Writes log lines to standard error; log_line sends its text through printable first, so a call
 * yields one line even when the text contains line breaks.
 */
#include "log.h"

#include <cstdio>
#include <ctime>

namespace orvel::wstunnel {

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 test, so
        // UTF-8 text would come out escaped.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

void log_line(const std::string& text) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::fprintf(stderr, "%s wstunnel: %s\n", stamp, printable(text).c_str());
}

}  // namespace orvel::wstunnel
