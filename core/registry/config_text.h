#pragma once
#include <string>
#include <vector>

// Line handling for our hand-editable text files (settings, registry, ssh config): files are
// read with any of the line ends LF, CR LF and CR, and edited lines keep theirs.
namespace orvel::config_text {

/// The line end our files are written with.
inline constexpr const char* LINE_END = "\n";

/// Lines with their line ends kept; a final line without one is kept as it stands.
std::vector<std::string> split_lines_keep_ends(const std::string& text);

/// The line without its line end.
std::string strip_line_end(const std::string& line);

/// The line's own line end, or LINE_END for a last line that has none: what a replacement
/// of that line ends with.
std::string line_end_of(const std::string& line);

bool ends_with_line_end(const std::string& text);

/// The text with every CR and LF deleted.
std::string delete_line_breaks(std::string text);

}  // namespace orvel::config_text
