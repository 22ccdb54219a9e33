#pragma once
#include <optional>
#include <string>
#include <vector>

namespace orvel::gui {

/// The lab URL of the program's arguments (program name first): the rest of the first argument
/// after it that begins with "orvel://", byte for byte (never through QUrl, which rewrites the
/// schemes inside); none when no argument begins so. "orvel://" alone gives the empty text.
std::optional<std::string> _extract_protocol_url(const std::vector<std::string>& argv);

}  // namespace orvel::gui
