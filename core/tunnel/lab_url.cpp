/*
 * Turns the text a user pastes into the lab id and the wss tunnel URL. The two functions work on
 * strings alone and do not call each other; the id is searched in the text as given, before any
 * part of it is cut away.
 */
#include "core/tunnel/lab_url.h"

#include "core/app/lab_settings.h"
#include "core/text/strings.h"

namespace orvel {
namespace {

constexpr std::size_t LAB_ID_LENGTH = 36;

bool is_lab_id_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; }

}  // namespace

std::optional<std::string> extract_lab_id(const std::string& input_url) {
    const std::string marker = "lab-";
    // The search resumes one character after a marker that fails, so a host such as "lab-x" does
    // not hide a real id further on.
    for (auto at = input_url.find(marker); at != std::string::npos; at = input_url.find(marker, at + 1)) {
        const auto start = at + marker.size();
        // Later markers leave even fewer characters, so the search can end.
        if (input_url.size() - start < LAB_ID_LENGTH) break;
        bool all = true;
        for (std::size_t i = 0; i < LAB_ID_LENGTH && all; ++i) all = is_lab_id_char(input_url[start + i]);
        if (all) return input_url.substr(start, LAB_ID_LENGTH);
    }
    return std::nullopt;
}

std::string extract_server_url(const std::string& input_url) {
    std::string url = text::trim(input_url);
    if (text::starts_with(url, "@")) url.erase(0, 1);
    // Exact case on purpose: "HTTPS://" is not a scheme we strip.
    for (const char* scheme : {"https://", "http://", "wss://", "ws://"}) {
        if (text::starts_with(url, scheme)) {
            url.erase(0, std::string(scheme).size());
            break;
        }
    }
    // The query goes before the slashes: "host/lab/?t=1" becomes "host/lab/", then "host/lab", and
    // gains no second suffix.
    if (const auto query = url.find('?'); query != std::string::npos) url.erase(query);
    while (!url.empty() && url.back() == '/') url.pop_back();

    if (url.find(LAB_PLATFORM_HOST_SUFFIX) != std::string::npos) {
        if (!text::ends_with(url, "/lab")) url += "/lab";
    } else if (!text::ends_with(url, "/socks5") && !text::ends_with(url, "/lab")) {
        url += "/socks5";
    }
    return "wss://" + url;
}

}  // namespace orvel
