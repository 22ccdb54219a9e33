#pragma once
#include <optional>
#include <string>

namespace orvel {

/// The lab's UUID: the 36 characters of lower-case hex digits and "-" that follow the first
/// "lab-" in the text; none when there is no such place.
std::optional<std::string> extract_lab_id(const std::string& input_url);

/// What a user pastes (a lab page address, a bare host:port, a ws/wss URL) as the wss tunnel
/// URL: "/lab" on the lab platform's hosts, "/socks5" elsewhere. Idempotent.
std::string extract_server_url(const std::string& input_url);

}  // namespace orvel
