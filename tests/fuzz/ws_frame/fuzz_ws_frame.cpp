// The frame codec: a written header reads back as written (no shorter prefix reads as complete);
// reading arbitrary bytes stays inside them, and what it accepts follows RFC 6455; masking is its
// own inverse and may be applied in pieces.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "ws_frame.h"

namespace {

namespace frame = orvel::wstunnel::frame;
using frame::Opcode;
using frame::Parse;
using orvel::fuzz::check;

// check_encode picks an entry with an index from 0 to 5, so that range must change together with
// this list.
constexpr Opcode OPCODES[] = {Opcode::continuation, Opcode::text, Opcode::binary,
                              Opcode::close,        Opcode::ping, Opcode::pong};

/// Parses from a heap copy of exactly `size` bytes, so any read past them is caught.
Parse parse_exact(const std::uint8_t* data, std::size_t size, frame::Header& out, std::size_t& length) {
    // Empty input still gets a one-byte allocation, and the copy is skipped, so nothing is read
    // from data.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size ? size : 1]);
    if (size) std::copy(data, data + size, copy.get());
    return frame::parse_header(copy.get(), size, out, length);
}

void check_encode(FuzzedDataProvider& in) {
    const Opcode op = OPCODES[in.ConsumeIntegralInRange(0, 5)];
    const bool masked = in.ConsumeBool();
    std::uint64_t length = 0;
    // The ranges crowd the borders where the length encoding changes: 125/126 for the first,
    // 65535/65536 for the second. Plain 64-bit values would hardly ever land there.
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            length = in.ConsumeIntegralInRange<std::uint64_t>(0, 130);
            break;
        case 1:
            length = in.ConsumeIntegralInRange<std::uint64_t>(0x7FFF, 0x10001);
            break;
        case 2:
            // The shift clears bit 63, so data frames of this length stay legal; the default case
            // leaves that bit to chance.
            length = in.ConsumeIntegral<std::uint64_t>() >> 1;
            break;
        default:
            length = in.ConsumeIntegral<std::uint64_t>();
    }
    std::uint8_t buffer[frame::MAX_HEADER_SIZE];
    const std::size_t n = frame::write_header(buffer, op, length, masked);
    check(n == frame::header_size(length, masked) && n <= frame::MAX_HEADER_SIZE, "written header has a wrong size");

    frame::Header header;
    std::size_t header_length = 0;
    const Parse result = parse_exact(buffer, n, header, header_length);
    // write_header writes unsendable headers as well, and the parser has to refuse them. A ping
    // longer than MAX_CONTROL_PAYLOAD or any length of 2^63 and up is such a case.
    const bool legal = (length >> 63) == 0 && (!frame::is_control(op) || length <= frame::MAX_CONTROL_PAYLOAD);
    if (!legal) {
        check(result == Parse::invalid, "an unsendable header was accepted");
    } else {
        check(result == Parse::complete, "a written header does not read back");
        check(header_length == n && header.fin && header.opcode == op && header.masked == masked &&
                  header.payload_length == length && header.key == std::array<std::uint8_t, 4>{},
              "a written header reads back differently");
    }
    // Cuts at 0 to n - 1 bytes. Either incomplete or invalid will do, since an unsendable header
    // may be refused before its end.
    for (std::size_t k = 0; k < n; ++k) {
        frame::Header partial;
        std::size_t partial_length = 0;
        check(parse_exact(buffer, k, partial, partial_length) != Parse::complete, "a cut header reads as complete");
    }
}

void check_decode(const std::uint8_t* data, std::size_t size) {
    frame::Header header;
    std::size_t header_length = 0;
    const Parse result = parse_exact(data, size, header, header_length);
    // 14 is 2 fixed bytes, 8 of extended length and 4 of key. With that many at hand the parser
    // must decide, which is why this comes before the early return.
    if (size >= frame::MAX_HEADER_SIZE) check(result != Parse::incomplete, "14 bytes are not enough for a header");
    if (result != Parse::complete) return;
    // The key check below indexes data by header_length, so the bounds are established first.
    check(header_length >= 2 && header_length <= size && header_length <= frame::MAX_HEADER_SIZE,
          "header length outside the data");
    // 0x70 covers the three RSV bits: 0x81 passes, while 0xC1 leaves 0x40 and must have been
    // refused.
    check((data[0] & 0x70) == 0, "reserved bits accepted");
    check((header.payload_length >> 63) == 0, "a 64-bit length with its top bit set was accepted");
    if (frame::is_control(header.opcode))
        check(header.fin && header.payload_length <= frame::MAX_CONTROL_PAYLOAD, "a bad control frame was accepted");
    // The key is the last field of the header: with a 6-byte header it sits in bytes 2 to 5.
    if (header.masked) check(std::equal(header.key.begin(), header.key.end(), data + header_length - 4), "wrong key");
    // The same frame written again reads as the same frame (only FIN is always set on writing).
    std::uint8_t buffer[frame::MAX_HEADER_SIZE];
    // Neither FIN nor the key is compared afterwards. The size may shrink, because an accepted
    // header may use a longer length form than the writer picks.
    const std::size_t n = frame::write_header(buffer, header.opcode, header.payload_length, header.masked);
    frame::Header again;
    std::size_t again_length = 0;
    check(parse_exact(buffer, n, again, again_length) == Parse::complete && again.opcode == header.opcode &&
              again.payload_length == header.payload_length && again.masked == header.masked && n <= header_length,
          "an accepted header does not survive writing");
}

void check_mask(FuzzedDataProvider& in) {
    std::array<std::uint8_t, 4> key{};
    for (auto& b : key) b = in.ConsumeIntegral<std::uint8_t>();
    // Any 64-bit offset is allowed. offset + i may wrap, but 2^64 is a multiple of 4, so the key
    // position stays right across the wrap.
    const std::uint64_t offset = in.ConsumeIntegral<std::uint64_t>();
    const std::size_t cut_at = in.ConsumeIntegral<std::uint16_t>();
    const std::vector<std::uint8_t> original = in.ConsumeRemainingBytes<std::uint8_t>();
    // The modulus is size + 1, so a cut at either end is possible and one piece can be empty: 5
    // bytes and cut_at 17 give 17 % 6 = 5.
    const std::size_t cut = original.empty() ? 0 : cut_at % (original.size() + 1);

    std::vector<std::uint8_t> whole = original;
    frame::apply_mask(whole.data(), whole.size(), key, offset);
    for (std::size_t i = 0; i < original.size(); ++i)
        check(whole[i] == (original[i] ^ key[(offset + i) & 3]), "masking differs from RFC 6455");

    std::vector<std::uint8_t> pieces = original;
    frame::apply_mask(pieces.data(), cut, key, offset);
    // The second piece goes on at offset + cut to stay in step with the key: with offset 0 and cut
    // 3 its first byte takes key[3], not key[0].
    frame::apply_mask(pieces.data() + cut, pieces.size() - cut, key, offset + cut);
    check(pieces == whole, "masking in two pieces differs");
    frame::apply_mask(pieces.data(), pieces.size(), key, offset);
    check(pieces == original, "masking twice is not the identity");
}

}  // namespace

// The same bytes serve twice, raw for the decoder and then as a source of choices for the other
// checks. check_mask goes last because it drains the provider.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_decode(data, size);
    FuzzedDataProvider in(data, size);
    check_encode(in);
    check_mask(in);
    return 0;
}
