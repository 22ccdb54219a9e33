/*
 * Converts between UTF-8 and code points and measures text in characters. next_code_point() holds
 * the strict decoding rules; validation and decoding loop over it, relying on it to advance pos at
 * every call so that they end. Counting and cutting do not decode: they look only at which bytes
 * continue a sequence.
 */
#include "core/text/utf8.h"

namespace orvel::text {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
    const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // The first byte is read without a bounds check, so callers must pass a pos below text.size().
    const unsigned char lead = byte(pos++);
    if (lead < 0x80) return lead;
    std::size_t need = 0;
    char32_t cp = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the first continuation byte
    // C0 and C1 are left out because they could only begin two-byte forms of values below 0x80.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return std::nullopt;
    }
    for (std::size_t k = 0; k < need; ++k, ++pos) {
        // A byte that does not fit is left unread, so the next call starts on it: E2 82 41 gives
        // one error and then "A".
        if (pos >= text.size() || byte(pos) < (k == 0 ? low : 0x80) || byte(pos) > (k == 0 ? high : 0xBF))
            return std::nullopt;
        // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (byte(pos) & 0x3F);
    }
    return cp;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (!next_code_point(text, pos)) return false;
    }
    return true;
}

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    for (std::size_t pos = 0; pos < bytes.size();) out += next_code_point(bytes, pos).value_or(REPLACEMENT_CHARACTER);
    return out;
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    for (const char32_t cp : code_points) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            // The lead byte takes the bits above the low six: U+00E9 gives C3, then A9.
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) n += !is_continuation(static_cast<unsigned char>(c));
    return n;
}

std::string first_code_points(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cut falls where character number count, from 0, starts, so the one before keeps its
        // continuation bytes. For C3 A9 21 and a count of 1 that is index 2.
        if (!is_continuation(static_cast<unsigned char>(text[i])) && seen++ == count)
            return std::string(text.substr(0, i));
    }
    return std::string(text);
}

}  // namespace orvel::text
