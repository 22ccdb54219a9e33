/*
 * Scans the arguments for the scheme prefix; one shorter than its 8 bytes compares unequal, so
 * substr is never asked to start past the end.
 */
#include "desktop/app/protocol_url.h"

#include <cstring>

#include "desktop/app/app_constants.h"

namespace orvel::gui {

std::optional<std::string> _extract_protocol_url(const std::vector<std::string>& argv) {
    const std::size_t prefix_length = std::strlen(PROTOCOL_PREFIX);
    for (std::size_t i = 1; i < argv.size(); ++i)
        if (argv[i].compare(0, prefix_length, PROTOCOL_PREFIX) == 0) return argv[i].substr(prefix_length);
    return std::nullopt;
}

}  // namespace orvel::gui
