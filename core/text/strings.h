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

/// `text` with the control characters (C0, DEL and C1) shown as "?": for text from a peer whose
/// identity is never checked, which must not drive the user's terminal.
std::string terminal_safe(const std::string& text);

}  // namespace orvel::text
