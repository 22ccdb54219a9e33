#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// UTF-8: the one place that knows its byte patterns.
namespace orvel::text {

/// What an ill-formed sequence becomes when text is decoded for display.
inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

/// The code point that starts at `pos`, moving `pos` past it. None for an ill-formed sequence
/// (overlong form, surrogate, value past U+10FFFF, cut short, stray byte); `pos` then moves past
/// its maximal ill-formed part, at least one byte.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

/// Whether the bytes are well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view text);

/// The code points of `bytes`; each maximal ill-formed part becomes one U+FFFD.
std::u32string decode_utf8(std::string_view bytes);

std::string encode_utf8(std::u32string_view code_points);

/// Length in characters, for columns and centring: every byte that does not continue a sequence
/// counts as one.
std::size_t code_points(std::string_view text);

/// The first `count` characters of `text`, counted as code_points() counts them.
std::string first_code_points(std::string_view text, std::size_t count);

}  // namespace orvel::text
