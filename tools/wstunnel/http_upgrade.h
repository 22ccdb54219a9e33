#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The HTTP side of the WebSocket handshake: parsing the request (server) and the answer
// (client) from a complete header block, and writing both.
namespace orvel::wstunnel {

/// Longest header block either side accepts.
inline constexpr std::size_t MAX_HEADER_BLOCK = 16 * 1024;

struct UpgradeRequest {
    std::string method;
    std::string target;
    bool websocket_upgrade = false;  ///< Upgrade: websocket and Connection: upgrade
    std::string version;             ///< Sec-WebSocket-Version
    std::string key;                 ///< Sec-WebSocket-Key
    std::string protocol;            ///< the first Sec-WebSocket-Protocol line, "" when none
    /// Transfer-Encoding, or a Content-Length above 0: bytes after the header that are not
    /// WebSocket frames, which an upgrade must not have.
    bool has_body = false;
};

struct UpgradeResponse {
    int status = 0;
    std::string accept;    ///< Sec-WebSocket-Accept
    std::string protocol;  ///< Sec-WebSocket-Protocol
    std::size_t content_length = 0;
};

/// `block` holds the request line and headers up to and including the empty line.
/// Throws std::invalid_argument when it is not HTTP/1.1.
UpgradeRequest parse_upgrade_request(std::string_view block);
UpgradeResponse parse_upgrade_response(std::string_view block);

/// The bearer token of a Sec-WebSocket-Protocol value "v1, authorization.bearer.<JWT>".
std::optional<std::string> bearer_token(std::string_view protocol_value);

std::string format_upgrade_request(const std::string& path, const std::string& host_header, const std::string& key,
                                   const std::string& token);
std::string format_switching_protocols(const std::string& accept);
std::string format_bad_request(std::string_view reason);

}  // namespace orvel::wstunnel
