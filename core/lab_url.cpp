#include "lab_url.h"

#include "lab_settings.h"

namespace orvel {
namespace {

constexpr std::size_t LAB_ID_LENGTH = 36;

bool is_lab_id_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; }

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string trim(const std::string& text) {
    const char* blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> extract_lab_id(const std::string& input_url) {
    const std::string marker = "lab-";
    // Searching again from at + 1 lets a false start be passed over: in "lab-lab-" plus an id, the
    // first try fails on 'l' and the second finds the id.
    for (auto at = input_url.find(marker); at != std::string::npos; at = input_url.find(marker, at + 1)) {
        const auto start = at + marker.size();
        // Later markers leave even less text, so none of them can fit an id.
        if (input_url.size() - start < LAB_ID_LENGTH) break;
        bool all = true;
        for (std::size_t i = 0; i < LAB_ID_LENGTH && all; ++i) all = is_lab_id_char(input_url[start + i]);
        if (all) return input_url.substr(start, LAB_ID_LENGTH);
    }
    return std::nullopt;
}

std::string extract_server_url(const std::string& input_url) {
    std::string url = trim(input_url);
    if (starts_with(url, "@")) url.erase(0, 1);
    // Exact case on purpose: "HTTPS://" is not a scheme we strip.
    for (const char* scheme : {"https://", "http://", "wss://", "ws://"}) {
        if (starts_with(url, scheme)) {
            url.erase(0, std::string(scheme).size());
            break;
        }
    }
    // The query goes before the slashes, so that "host/lab/?x=1" becomes "host/lab" and gets no
    // second "/lab".
    if (const auto query = url.find('?'); query != std::string::npos) url.erase(query);
    while (!url.empty() && url.back() == '/') url.pop_back();

    if (url.find(LAB_PLATFORM_HOST_SUFFIX) != std::string::npos) {
        if (!ends_with(url, "/lab")) url += "/lab";
    } else if (!ends_with(url, "/socks5") && !ends_with(url, "/lab")) {
        url += "/socks5";
    }
    return "wss://" + url;
}

}  // namespace orvel
