/*
 * Builds the whole import document in memory as one JSON value from a port and a label, then turns
 * it into text with the platform's line ends; it writes no file itself.
 */
#include "desktop/shell/foxyproxy_profile.h"

#include <nlohmann/json.hpp>

namespace orvel::gui {

std::string foxyproxy_document(int port, const std::string& sku, Platform platform) {
    using Json = nlohmann::ordered_json;
    const Json include = {{"active", true}, {"pattern", ".*"}, {"title", "All Traffic"}, {"type", "wildcard"}};
    const Json proxy = {
        {"active", true},
        {"cc", ""},
        {"city", ""},
        {"color", "#cc0000"},
        {"exclude", Json::array()},
        {"hostname", "127.0.0.1"},
        {"include", Json::array({include})},
        {"pac", ""},
        {"pacString", ""},
        {"password", ""},
        {"port", std::to_string(port)},
        {"proxyDNS", true},
        {"tabProxy", Json::array()},
        {"title", "ORVEL - " + sku},
        {"type", "socks5"},
        {"username", ""},
    };
    const Json document = {
        {"mode", "127.0.0.1:" + std::to_string(port)},
        {"sync", false},
        {"autoBackup", false},
        {"passthrough", ""},
        {"theme", ""},
        {"container", Json::object()},
        {"commands", {{"excludeHost", ""}, {"includeHost", ""}, {"setProxy", ""}, {"setTabProxy", ""}}},
        {"data", Json::array({proxy})},
    };
    const std::string text = document.dump(2, ' ', true);
    if (platform != Platform::Windows) return text;
    std::string crlf;
    for (const char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return crlf;
}

}  // namespace orvel::gui
