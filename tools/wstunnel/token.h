#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The upgrade token (a JWT signed with HMAC-SHA256) and the WebSocket handshake keys.
namespace orvel::wstunnel {

/// What one upgrade token asks for: a TCP connection to host:port, made by the server.
struct TunnelTarget {
    std::string id;
    std::string host;
    std::uint16_t port = 0;
};

/// A fresh token for one tunnel to host:port (the host exactly as the SOCKS5 client named it).
std::string make_upgrade_token(const std::string& host, std::uint16_t port, const std::string& secret);

/// `<header>.<claims>.<signature>` from the two JSON texts as given, signed with HMAC-SHA256.
std::string sign_token(std::string_view header_json, std::string_view claims_json, const std::string& secret);

/// Checks signature and claims; throws std::invalid_argument with a short reason, and nothing
/// else, whatever the token holds.
TunnelTarget verify_upgrade_token(std::string_view token, const std::string& secret);

/// Sec-WebSocket-Accept for a Sec-WebSocket-Key (RFC 6455, section 4.2.2).
std::string websocket_accept(std::string_view key);
/// 16 random bytes, base64: a Sec-WebSocket-Key.
std::string random_websocket_key();
/// A random (version 4) UUID in its 8-4-4-4-12 text form.
std::string random_uuid();

std::string base64_encode(std::string_view data, bool url_alphabet);
/// Accepts either alphabet, with or without padding; none for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orvel::wstunnel
