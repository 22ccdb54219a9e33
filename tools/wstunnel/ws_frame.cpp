/*
 * Encodes and decodes WebSocket frame headers and XORs payload bytes with the masking key, working
 * in the caller's buffers without allocating or keeping state. A reader calls parse_header until
 * it has enough bytes, then hands the parsed key to apply_mask along with the payload. On the
 * sending side, header_size gives the room that write_header will fill.
 */
#include "ws_frame.h"

#include <cstring>

namespace orvel::wstunnel::frame {

std::size_t header_size(std::uint64_t payload_length, bool masked) {
    // A length of 125 gives 2 bytes, 126 gives 4 and 65536 gives 10; a mask key adds 4 more.
    const std::size_t base = payload_length < 126 ? 2 : payload_length <= 0xFFFF ? 4 : 10;
    return base + (masked ? 4 : 0);
}

std::size_t write_header(std::uint8_t* out, Opcode op, std::uint64_t payload_length, bool masked) {
    std::size_t n = 0;
    out[n++] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
    const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
    if (payload_length < 126) {
        out[n++] = static_cast<std::uint8_t>(mask_bit | payload_length);
    } else if (payload_length <= 0xFFFF) {
        // Length 300 is written as 126, 0x01, 0x2C, high byte first.
        out[n++] = mask_bit | 126;
        out[n++] = static_cast<std::uint8_t>(payload_length >> 8);
        out[n++] = static_cast<std::uint8_t>(payload_length);
    } else {
        out[n++] = mask_bit | 127;
        for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<std::uint8_t>(payload_length >> shift);
    }
    if (masked) {
        std::memset(out + n, 0, 4);
        n += 4;
    }
    return n;
}

Parse parse_header(const std::uint8_t* data, std::size_t size, Header& out, std::size_t& header_length) {
    if (size < 2) return Parse::incomplete;
    const std::uint8_t b0 = data[0];
    const std::uint8_t b1 = data[1];
    if (b0 & 0x70) return Parse::invalid;  // no extension was negotiated
    const auto op = static_cast<Opcode>(b0 & 0x0F);
    switch (op) {
        case Opcode::continuation:
        case Opcode::text:
        case Opcode::binary:
        case Opcode::close:
        case Opcode::ping:
        case Opcode::pong:
            break;
        default:
            return Parse::invalid;
    }
    const bool fin = (b0 & 0x80) != 0;
    const bool masked = (b1 & 0x80) != 0;
    std::uint64_t length = b1 & 0x7F;
    std::size_t n = 2;
    if (length == 126) {
        if (size < n + 2) return Parse::incomplete;
        length = (std::uint64_t{data[2]} << 8) | data[3];
        n += 2;
    } else if (length == 127) {
        if (size < n + 8) return Parse::incomplete;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | data[2 + i];
        // The protocol requires the top bit of a 64-bit length to be zero.
        if (length >> 63) return Parse::invalid;
        n += 8;
    }
    // Runs before the key is needed, so a bad control frame is rejected even if its key has not
    // arrived. Nothing is stored in out or header_length until every check has passed.
    if (is_control(op) && (!fin || length > MAX_CONTROL_PAYLOAD)) return Parse::invalid;
    if (masked) {
        if (size < n + 4) return Parse::incomplete;
        std::memcpy(out.key.data(), data + n, 4);
        n += 4;
    } else {
        out.key = {};
    }
    out.fin = fin;
    out.opcode = op;
    out.masked = masked;
    out.payload_length = length;
    header_length = n;
    return Parse::complete;
}

void apply_mask(std::uint8_t* data, std::size_t size, const std::array<std::uint8_t, 4>& key, std::uint64_t offset) {
    std::uint8_t rotated[8];
    // Starts the key at the payload position, so a payload can be processed in pieces: offset 5
    // gives key bytes 1, 2, 3, 0, then the same again.
    for (int i = 0; i < 8; ++i) rotated[i] = key[(offset + static_cast<std::uint64_t>(i)) & 3];
    if ((rotated[0] | rotated[1] | rotated[2] | rotated[3]) == 0) return;  // the all-zero key changes nothing
    std::uint64_t wide;
    std::memcpy(&wide, rotated, 8);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t chunk;
        // memcpy allows unaligned data, and byte order does not matter because key and data are
        // loaded alike.
        std::memcpy(&chunk, data + i, 8);
        chunk ^= wide;
        std::memcpy(data + i, &chunk, 8);
    }
    // i is a multiple of 8 here, so the tail of up to 7 bytes starts at rotated[0].
    for (; i < size; ++i) data[i] ^= rotated[i & 7];
}

}  // namespace orvel::wstunnel::frame
