#pragma once
#include <string>
#include <vector>

// Small text helpers shared by the whole core.
namespace orvel::text {

/// Without surrounding ASCII white space (blank, tab, CR, LF, FF, VT).
std::string trim(const std::string& text);
std::string trim_right(const std::string& text);

/// ASCII letters lower-cased; every other byte as it is.
std::string to_lower(std::string text);

bool starts_with(const std::string& text, const std::string& prefix);
bool ends_with(const std::string& text, const std::string& suffix);

std::string join(const std::vector<std::string>& parts, const std::string& separator);
/// The parts between separators, empty ones kept ("a,,b" gives "a", "", "b"; "" gives one "").
std::vector<std::string> split(const std::string& text, char separator);
/// The lines of a text without their "\n"; a final line end adds no empty line.
std::vector<std::string> lines_of(const std::string& text);
/// The blank-separated words of a line.
std::vector<std::string> words_of(const std::string& line);

/// `text` with the control characters (C0, DEL and C1) shown as "?": for text from a peer whose
/// identity is never checked, which must not drive the user's terminal.
std::string terminal_safe(const std::string& text);

}  // namespace orvel::text
