#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

// RFC 6455 frame headers, written and read in place over the tunnel's own buffers.
namespace orvel::wstunnel::frame {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

inline constexpr std::size_t MAX_HEADER_SIZE = 14;
inline constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;

inline bool is_control(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

std::size_t header_size(std::uint64_t payload_length, bool masked);

/// Writes the header of a final (FIN) frame and returns its size. A masked header carries the
/// all-zero key, so the payload is sent as it is.
std::size_t write_header(std::uint8_t* out, Opcode op, std::uint64_t payload_length, bool masked);

struct Header {
    bool fin = false;
    Opcode opcode = Opcode::continuation;
    bool masked = false;
    std::array<std::uint8_t, 4> key{};
    std::uint64_t payload_length = 0;
};

enum class Parse { complete, incomplete, invalid };

/// Reads one header from the start of [data, data + size). `invalid` covers reserved bits,
/// unknown opcodes and control frames that are fragmented or longer than 125 bytes.
Parse parse_header(const std::uint8_t* data, std::size_t size, Header& out, std::size_t& header_length);

/// XORs payload bytes with the masking key; `offset` is the position of data[0] in the payload.
void apply_mask(std::uint8_t* data, std::size_t size, const std::array<std::uint8_t, 4>& key, std::uint64_t offset);

}  // namespace orvel::wstunnel::frame
