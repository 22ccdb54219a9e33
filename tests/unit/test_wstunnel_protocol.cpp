// The tunnel program's wire formats: frame headers, the upgrade token, the handshake texts,
// and its command line.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "byte_ring.h"
#include "http_upgrade.h"
#include "io_pool.h"
#include "listen.h"
#include "log.h"
#include "options.h"
#include "practice_lab.h"
#include "settings.h"
#include "token.h"
#include "ws_frame.h"

namespace orvel::wstunnel {
namespace {

// One payload length with the size of header it calls for: 2 bytes up to 125, 4 up to 65535, 10
// above that, and 4 more for the key when masked.
struct FrameCase {
    std::uint64_t length;
    bool masked;
    std::size_t header_size;
};
// The lengths lie on both sides of each switch, 125 and 126, then 65535 and 65536. Masked sizes
// follow by adding the key: 2 + 4 = 6, 4 + 4 = 8, 10 + 4 = 14. Only headers are written, so a
// length of 1 << 40 needs no memory.
const FrameCase kFrames[] = {
    {0, false, 2}, {125, false, 2}, {126, false, 4}, {65535, false, 4}, {65536, false, 10},
    {0, true, 6},  {125, true, 6},  {126, true, 8},  {65536, true, 14}, {1ull << 40, true, 14},
};

TEST(WsFrame, HeadersRoundTripWithMinimalLengths) {
    for (const auto& c : kFrames) {
        std::uint8_t buf[frame::MAX_HEADER_SIZE];
        const auto n = frame::write_header(buf, frame::Opcode::binary, c.length, c.masked);
        EXPECT_EQ(n, c.header_size) << c.length;
        EXPECT_EQ(frame::header_size(c.length, c.masked), c.header_size);
        frame::Header h;
        std::size_t consumed = 0;
        // The checks below read the parsed header, so the test stops here if parsing did not
        // complete.
        ASSERT_EQ(frame::parse_header(buf, n, h, consumed), frame::Parse::complete) << c.length;
        EXPECT_EQ(consumed, n);
        EXPECT_TRUE(h.fin);
        EXPECT_EQ(h.opcode, frame::Opcode::binary);
        EXPECT_EQ(h.masked, c.masked);
        EXPECT_EQ(h.payload_length, c.length);
        // Our masked frames carry the all-zero key.
        EXPECT_EQ(h.key, (std::array<std::uint8_t, 4>{}));
        // Cuts the header at each point, from no bytes at all to one byte short. A reader gets
        // headers in such pieces and must be told to wait for more, not be given a wrong length.
        for (std::size_t cut = 0; cut < n; ++cut)
            EXPECT_EQ(frame::parse_header(buf, cut, h, consumed), frame::Parse::incomplete) << c.length << " " << cut;
    }
}

TEST(WsFrame, RejectsWhatNoPeerMaySend) {
    // The first byte holds FIN (0x80), three reserved bits and the opcode, the second the mask bit
    // and a 7-bit length. So 0xC2 is a final binary frame with RSV1 set, 0x83 has opcode 3, and
    // 0x09 is a ping without FIN. Length 0x7E announces a 16-bit length, here 126, and 0x7F a
    // 64-bit one.
    const std::vector<std::vector<std::uint8_t>> bad = {
        {0xC2, 0x00},                             // RSV1 without an extension
        {0x83, 0x00},                             // reserved opcode
        {0x09, 0x00},                             // fragmented ping
        {0x89, 0x7E, 0x00, 0x7E},                 // ping longer than 125
        {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 1},  // length with the top bit set
    };
    for (const auto& b : bad) {
        frame::Header h;
        std::size_t n = 0;
        EXPECT_EQ(frame::parse_header(b.data(), b.size(), h, n), frame::Parse::invalid) << int(b[0]);
    }
}

TEST(WsFrame, UnmasksFromAnyOffset) {
    const std::array<std::uint8_t, 4> key{0x37, 0xfa, 0x21, 0x3d};
    std::string text = "Hello, tunnel! A payload long enough to use the wide path.";
    std::vector<std::uint8_t> masked(text.begin(), text.end());
    // Masks by the plain definition, byte i with key byte i mod 4, as a measure for the function
    // under test. The pieces unmasked below are 3, 7, 11 and more bytes long and begin at 0, 3,
    // 10, 21, 36 and 55. Most of these are no multiple of 4, so the position has to be passed
    // along to keep the key in step.
    for (std::size_t i = 0; i < masked.size(); ++i) masked[i] ^= key[i % 4];
    // Unmask in uneven pieces, as reads deliver them.
    for (std::size_t pos = 0, step = 3; pos < masked.size(); pos += step, step += 4)
        frame::apply_mask(masked.data() + pos, std::min(step, masked.size() - pos), key, pos);
    EXPECT_EQ(std::string(masked.begin(), masked.end()), text);
    // RFC 6455 section 5.7: "Hello" masked with this key.
    std::uint8_t hello[] = {0x7f, 0x9f, 0x4d, 0x51, 0x58};
    frame::apply_mask(hello, 5, key, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hello), 5), "Hello");
}

// Skips `index` dots to reach the wanted part of a token, so 0 is the header and 1 the claims. The
// part ends at the next dot, or at the end of the text if there is none. Text that does not decode
// makes value() throw, which fails the calling test.
nlohmann::json decode_part(const std::string& token, int index) {
    std::size_t begin = 0;
    for (int i = 0; i < index; ++i) begin = token.find('.', begin) + 1;
    const auto text = base64_decode(token.substr(begin, token.find('.', begin) - begin));
    return nlohmann::json::parse(text.value());
}

TEST(UpgradeToken, CarriesTheTargetAsGivenAndVerifies) {
    const std::string token = make_upgrade_token("workstation.lab.example.net", 22, DEFAULT_JWT_SECRET);
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
    EXPECT_EQ(token.find_first_of("=+/"), std::string::npos);  // base64url without padding
    EXPECT_EQ(decode_part(token, 0), nlohmann::json::parse(R"({"alg":"HS256","typ":"JWT"})"));
    // The claims are compared one by one because the id differs from token to token, so the whole
    // text cannot be fixed.
    const auto claims = decode_part(token, 1);
    EXPECT_EQ(claims["p"], nlohmann::json::parse(R"({"Tcp":{"proxy_protocol":false}})"));
    EXPECT_EQ(claims["r"], "workstation.lab.example.net");
    EXPECT_EQ(claims["rp"], 22);
    EXPECT_EQ(claims["id"].get<std::string>().size(), 36u);
    EXPECT_FALSE(claims.contains("exp"));
    EXPECT_NE(make_upgrade_token("h", 1, "k"), make_upgrade_token("h", 1, "k"));  // fresh id each time

    // Reads the same token back with the same secret: host, port and id have to come out as they
    // went in.
    const auto target = verify_upgrade_token(token, DEFAULT_JWT_SECRET);
    EXPECT_EQ(target.host, "workstation.lab.example.net");
    EXPECT_EQ(target.port, 22);
    EXPECT_EQ(target.id, claims["id"]);
}

// Signatures as any JWT library makes them (RFC 7515), for keys shorter than, as long as, and
// longer than the hash's block; a second key after the first must not reuse the first's state.
TEST(UpgradeToken, SignaturesAreHmacSha256OfTheEncodedParts) {
    // Both texts are signed byte for byte as given. Parsing and writing them anew could change the
    // order of the fields, and with it the signature.
    const std::string header = R"({"alg":"HS256","typ":"JWT"})";
    const std::string claims = R"({"sub":"1234567890","name":"John Doe","iat":1516239022})";
    // Header and claims in base64url, each followed by a dot. They do not depend on the key, so
    // all rows share them.
    const std::string parts =
        "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ.";
    // The block of SHA-256 has 64 bytes. The keys of 19, 64 and 100 bytes lie below, at and above
    // it, and HMAC hashes a key above it down first. The first key comes again at the end and must
    // give its first signature again, after other keys were in use.
    const std::pair<std::string, std::string> cases[] = {
        {"your-256-bit-secret", "SfnOezBBDAzXEU0UV3wufFlGr88ENc9eID_sfBvwk7n"},
        {std::string(64, 'x'), "49-381urHrgqNggMd1lsV3DG047Bt3HJtSMFOQoa2Kc"},
        {std::string(100, 'k'), "kYdCBeEsFIPBk7zeEwIOn81-UVuBUrC45DmK4Rar2Aw"},
        {"", "he0ErCNloe4J7Id0Ry2SEDg09lKkZkfsRiGsdX_vgEg"},
        {"your-256-bit-secret", "SfnOezBBDAzXEU0UV3wufFlGr88ENc9eID_sfBvwk7n"},
    };
    for (const auto& [key, signature] : cases) EXPECT_EQ(sign_token(header, claims, key), parts + signature) << key;
}

// A local program may ask the SOCKS5 side for a name that is not UTF-8; the token is still made.
TEST(UpgradeToken, NameThatIsNotUtf8IsReplacedNotThrown) {
    std::string token;
    // The JSON library refuses by default to write a string that is not UTF-8, so the name has to
    // be made valid before the claims are written. The byte 0xff comes back as the replacement
    // character, EF BF BD.
    ASSERT_NO_THROW(token = make_upgrade_token("bad\xffname", 22, "k"));
    EXPECT_EQ(verify_upgrade_token(token, "k").host, "bad\xef\xbf\xbdname");
}

TEST(UpgradeToken, RefusesForgedOrForeignTokens) {
    const std::string good = make_upgrade_token("10.0.0.1", 443, "secret");
    std::string tampered = good;
    // Changes one bit in the third character of the claims, so the signature no longer fits them.
    tampered[tampered.find('.') + 3] ^= 1;
    // Puts the claims of the good token under a header that asks for no signature and leaves the
    // signature empty. The header comes from the peer, so it must not decide whether the signature
    // is checked.
    const std::string unsigned_token = base64_encode(R"({"alg":"none","typ":"JWT"})", true) + "." +
                                       good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1) + ".";
    const std::string cases[] = {good.substr(0, good.rfind('.')), tampered, unsigned_token, "a.b.c", "", "x"};
    for (const auto& t : cases) EXPECT_THROW(verify_upgrade_token(t, "secret"), std::invalid_argument) << t;
    // The same unchanged token is refused under another key, so the verdict depends on the key and
    // not just on the token's form.
    EXPECT_THROW(verify_upgrade_token(good, "another key"), std::invalid_argument);
}

// nested(3) gives "[[[]]]", which is valid JSON at whatever depth. With 100000 levels, a parser
// that calls itself for each level could run out of stack.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// This header and the claims below are well formed. Each row of kWrongTypes replaces only one of
// the two, so a refusal can be laid to that one. Both must stay above the table, which copies them
// at start-up in the order of definition.
const std::string kHeader = R"({"alg":"HS256","typ":"JWT"})";
const std::string kClaims = R"({"id":"x","p":{"Tcp":{"proxy_protocol":false}},"r":"h","rp":22})";

// Both texts are signed as they stand, even when they are not JSON objects.
struct TokenCase {
    std::string header;
    std::string claims;
};
// Well signed, but with a JSON type where another belongs; the peer picks the types.
const TokenCase kWrongTypes[] = {
    {R"({"alg":1})", kClaims},
    {R"({"alg":null})", kClaims},
    {R"({"alg":["HS256"]})", kClaims},
    {R"({"alg":{"HS256":true}})", kClaims},
    {"[]", kClaims},
    {"null", kClaims},
    {"\"HS256\"", kClaims},
    {"17", kClaims},
    {R"({"alg":)" + nested(100000) + "}", kClaims},
    {nested(100000), kClaims},
    {kHeader, "[]"},
    {kHeader, "null"},
    {kHeader, "1"},
    {kHeader, nested(100000)},
    {kHeader, R"({"p":1,"r":"h","rp":22})"},
    {kHeader, R"({"p":null,"r":"h","rp":22})"},
    {kHeader, R"({"p":["Tcp"],"r":"h","rp":22})"},
    {kHeader, R"({"p":{"Tcp":1},"r":"h","rp":22})"},
    {kHeader, R"({"p":{"Tcp":{}},"r":1,"rp":22})"},
    {kHeader, R"({"p":{"Tcp":{}},"r":null,"rp":22})"},
    {kHeader, R"({"p":{"Tcp":{}},"r":["h"],"rp":22})"},
    {kHeader, R"({"p":{"Tcp":{}},"r":{"h":1},"rp":22})"},
    {kHeader, R"({"p":{"Tcp":{}},"r":"h","rp":"22"})"},
    {kHeader, R"({"p":{"Tcp":{}},"r":"h","rp":-22})"},
    {kHeader, R"({"p":{"Tcp":{}},"r":"h","rp":22.5})"},
    {kHeader, R"({"p":{"Tcp":{}},"r":"h","rp":1e300})"},
    {kHeader, R"({"p":{"Tcp":{}},"r":"h","rp":null})"},
    {kHeader, R"({"p":{"Tcp":{}},"r":"h","rp":[22]})"},
    {kHeader, R"({"p":{"Tcp":{}},"r":"h","rp":18446744073709551615})"},
    {kHeader, R"({"p":{"Tcp":{}},"r":"h","rp":22,"id":7})"},
    {kHeader, R"({"p":{"Tcp":{}},"r":"h","rp":22,"id":)" + nested(100000) + "}"},
    {kHeader, R"({"p":{"Tcp":{}},"r":"h\u0000.other","rp":22})"},  // a name cut short at the NUL
};

// A caller that handles std::invalid_argument must not meet the JSON library's own exceptions
// instead. The port rows also cover numbers that are no port: negative, with a fraction, or too
// large. 18446744073709551615 would turn into 65535, a valid port, if it were simply cut to 16
// bits.
TEST(UpgradeToken, WrongJsonTypesAreRefusalsNotOtherErrors) {
    for (const auto& c : kWrongTypes) {
        // Signed with the very key used for checking, so the refusal cannot come from the
        // signature.
        const std::string token = sign_token(c.header, c.claims, DEFAULT_JWT_SECRET);
        EXPECT_THROW(verify_upgrade_token(token, DEFAULT_JWT_SECRET), std::invalid_argument)
            << c.header.substr(0, 40) << " " << c.claims.substr(0, 60);
    }
    // The same shapes with the right types pass.
    EXPECT_EQ(verify_upgrade_token(sign_token(kHeader, kClaims, "k"), "k").port, 22);
    // Neither the id nor proxy_protocol is required. This matters for the table above: its rows
    // with an empty "Tcp" object fail for their own wrong value, not for what they leave out.
    EXPECT_EQ(verify_upgrade_token(sign_token(kHeader, R"({"p":{"Tcp":{}},"r":"h","rp":22})", "k"), "k").host, "h");
}

// A text as it arrives and the form in which it may appear in the log.
struct PrintableCase {
    std::string text;
    const char* logged;
};
// The length 15 is passed because the text holds a NUL, at which a plain literal would end after
// "nul".
const PrintableCase kPrintable[] = {
    {"plain text, as it is: 10.0.0.1:22", "plain text, as it is: 10.0.0.1:22"},
    {"a\nforged line", "a\\nforged line"},
    {"cr\rtab\t", "cr\\rtab\\t"},
    {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\x00esc\\x1b[2Jdel\\x7f"},
    {"caf\xc3\xa9 workstation", "caf\xc3\xa9 workstation"},  // UTF-8 stays readable
};

// A raw newline would let text from outside start a log line of its own, and a raw escape byte
// would let it steer the terminal that shows the log.
TEST(Log, ControlCharactersAreEscaped) {
    for (const auto& c : kPrintable) EXPECT_EQ(printable(c.text), c.logged) << c.text;
}

TEST(IoPool, AThrowingHandlerLeavesItsThreadRunning) {
    IoPool pool(2);
    auto& main = pool.main();
    auto& worker = pool.at(1);
    ASSERT_NE(&main, &worker);
    bool ran_after = false;
    // Both handlers go to the same context, which runs them in the order of posting. The second
    // can therefore run only if the thread outlived the exception from the first.
    boost::asio::post(worker, [] { throw std::runtime_error("a handler's fault"); });
    boost::asio::post(worker, [&] {
        ran_after = true;
        // Stopping the main context lets pool.run() return. This is posted only by the second
        // handler, after the flag has been set.
        boost::asio::post(main, [&main] { main.stop(); });
    });
    pool.run();
    EXPECT_TRUE(ran_after);
}

// Streams running at once must each keep a thread; a ready connection only breaks ties.
TEST(IoPool, ANewConnectionGoesToTheLeastBusyThreadPreferringAReadyOne) {
    struct Case {
        std::vector<unsigned> connections;
        std::vector<bool> ready;
        // The search for the least busy thread begins here and goes round past the end.
        std::size_t start;
        std::size_t chosen;
    };
    // In the fourth row threads 1 and 3 are equally free; 3 wins through its ready connection,
    // although 1 comes first. In the fifth the search visits 2, 3, 0, 1, so 3 is met before the
    // equally busy 1, and the ready connection of thread 0 does not count because that thread is
    // busier. An empty `ready` list must not be indexed; it means that no thread has one.
    const Case cases[] = {
        {{0, 0, 0, 0}, {false, false, false, false}, 2, 2},  // ties go round from `start`
        {{0, 0, 0, 0}, {false, false, true, false}, 0, 2},   // a ready connection among equals
        {{1, 1, 0, 0}, {true, true, false, false}, 0, 2},    // ...never onto a busier thread
        {{1, 0, 1, 0}, {false, false, false, true}, 0, 3},
        {{2, 1, 3, 1}, {true, false, false, false}, 2, 3},   // the first of the least busy from `start`
        {{5}, {false}, 0, 0},
        {{1, 0, 0}, {}, 1, 1},  // the server knows of no ready connections
    };
    for (const Case& c : cases) EXPECT_EQ(choose_context(c.connections, c.ready, c.start), c.chosen) << c.start;
}

// A connection is accepted by the thread that serves it: the listener waits on the thread chosen
// for the next connection before that connection arrives.
TEST(Listener, AcceptsEachConnectionOnTheThreadChosenForIt) {
    IoPool pool(3);
    // The order names every thread and has one of them twice in a row, so that a listener that
    // just went round, or always moved on, would be found out.
    const std::vector<std::size_t> order = {2, 0, 0, 1, 2, 1};
    // Counts how often a thread was asked for. The listener asks ahead of each connection, so it
    // may ask once more after the sixth; the modulo keeps that call inside the list.
    std::size_t asked = 0;
    // Guards the two vectors below, which callbacks on different threads fill.
    std::mutex mutex;
    std::vector<std::size_t> served;
    // Keeps the accepted sockets open, as each would close at the end of its callback.
    std::vector<boost::asio::ip::tcp::socket> kept;
    Listener listener(
        pool, [&] { return order[asked++ % order.size()]; },
        [&](boost::asio::ip::tcp::socket socket, std::size_t context) {
            // True only when the callback runs on a thread that is running this very context, so
            // the index passed in is checked against the real thread.
            EXPECT_TRUE(pool.at(context).get_executor().running_in_this_thread());
            const std::lock_guard<std::mutex> lock(mutex);
            served.push_back(context);
            kept.push_back(std::move(socket));
            // The last expected connection ends the run. Without this, pool.run() would have no
            // reason to return.
            if (served.size() == order.size()) pool.main().stop();
        });
    const auto port = static_cast<std::uint16_t>(test::free_port());
    listener.start({"127.0.0.1", port});
    // Connects from a thread of its own, because pool.run() holds this one. The listener has been
    // started before, so the port is ready. The connections are made one after another, which
    // gives them a fixed order to compare with.
    std::thread connecting([&] {
        boost::asio::io_context io;
        std::vector<boost::asio::ip::tcp::socket> sockets;
        for (std::size_t i = 0; i < order.size(); ++i)
            sockets.emplace_back(io).connect({boost::asio::ip::make_address("127.0.0.1"), port});
    });
    pool.run();
    // The thread uses local variables by reference, so it has to end before they go.
    connecting.join();
    EXPECT_EQ(served, order);
}

// Empties the ring, across the wrap if need be. The text is cut to the number of bytes that take()
// reports, so a short read shows up as a shorter string.
std::string take_all(ByteRing& ring) {
    std::string out(ring.size(), '\0');
    out.resize(ring.take(out.data(), out.size()));
    return out;
}

// Writes and reads wrap around the end; each piece a socket gets is contiguous; growing keeps
// the queued bytes in order across the wrap, and never shrinks.
TEST(ByteRing, WrapsHandsOutContiguousPiecesAndGrowsKeepingOrder) {
    ByteRing ring(8);
    EXPECT_EQ(ring.put("abcdef", 6), 6u);
    char head[4];
    // Leaves "ef" at places 4 and 5. Places 6 and 7 are free, and so are 0 to 3 beyond the wrap.
    EXPECT_EQ(ring.take(head, 4), 4u);
    EXPECT_EQ(std::string(head, 4), "abcd");
    EXPECT_EQ(ring.writable().size(), 2u);   // up to the end; the freed front comes next
    // "gh" fills places 6 and 7 and "ijkl" places 0 to 3. The remaining "mn" is not stored, which
    // the caller learns only from the returned count.
    EXPECT_EQ(ring.put("ghijklmn", 8), 6u);  // as much as fits, across the end
    EXPECT_EQ(ring.writable().size(), 0u);
    // A full ring takes nothing and reports 0; it does not overwrite what is queued.
    EXPECT_EQ(ring.put("x", 1), 0u);
    EXPECT_EQ(ring.readable().size(), 4u);  // "efgh" up to the end
    // Done while the queued bytes lie in two pieces, "efgh" and "ijkl", because only then can
    // growing get their order wrong.
    ring.grow(12);
    EXPECT_EQ(ring.capacity(), 12u);
    EXPECT_EQ(ring.readable().size(), 8u);  // one piece again
    // 12 places less 8 in use leave 4, so "opqr" goes in and "st" does not.
    EXPECT_EQ(ring.put("opqrst", 6), 4u);
    EXPECT_EQ(take_all(ring), "efghijklopqr");

    // An emptied ring offers all of itself in one piece, wherever its head was.
    EXPECT_EQ(ring.put("abc", 3), 3u);
    // Drops bytes without copying them out, for a caller that has already used them through
    // readable().
    ring.consume(3);
    EXPECT_EQ(ring.writable().size(), 12u);
    ring.grow(4);  // never shrinks
    EXPECT_EQ(ring.capacity(), 12u);
}

TEST(Handshake, AcceptKeyOfRfc6455) {
    EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // The key is decoded before it is measured: the 16 bytes that the WebSocket standard asks for
    // take 24 characters in base64.
    EXPECT_EQ(base64_decode(random_websocket_key())->size(), 16u);
}

TEST(Handshake, RequestHasOneProtocolLineWithTheTokenLast) {
    const std::string req = format_upgrade_request("/v1/events", "lab.example.org:8443", "a2V5", "T.O.K");
    EXPECT_EQ(req.rfind("GET /v1/events HTTP/1.1\r\nHost: lab.example.org:8443\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nSec-WebSocket-Protocol: v1, authorization.bearer.T.O.K\r\n"), std::string::npos);
    // The first and the last place found agree only if the header occurs once.
    EXPECT_EQ(req.find("Sec-WebSocket-Protocol"), req.rfind("Sec-WebSocket-Protocol"));
    // Parsing the text just made checks that the writing and the reading side agree.
    const auto parsed = parse_upgrade_request(req);
    EXPECT_EQ(parsed.method, "GET");
    EXPECT_EQ(parsed.target, "/v1/events");
    EXPECT_TRUE(parsed.websocket_upgrade);
    EXPECT_EQ(parsed.version, "13");
    EXPECT_EQ(parsed.key, "a2V5");
    // A token has dots of its own, so only the fixed prefix may be removed and all that follows
    // has to stay.
    EXPECT_EQ(bearer_token(parsed.protocol), "T.O.K");
}

TEST(Handshake, RequestsWithABodyAreMarked) {
    const std::string head = format_upgrade_request("/v1/events", "h", "a2V5", "T.O.K");
    // The head ends in an empty line. Cutting its last 2 bytes removes just that line, then the
    // extra header goes in and a new empty line closes the head.
    const auto with = [&](const std::string& line) {
        return parse_upgrade_request(head.substr(0, head.size() - 2) + line + "\r\n\r\n");
    };
    EXPECT_FALSE(parse_upgrade_request(head).has_body);
    // A length of 0 announces no body, so the mere presence of the header must not set the mark.
    EXPECT_FALSE(with("Content-Length: 0").has_body);
    EXPECT_TRUE(with("Transfer-Encoding: chunked").has_body);
    EXPECT_TRUE(with("Content-Length: 5").has_body);
}

TEST(Handshake, BearerTokenIsFoundAnywhereInTheList) {
    EXPECT_EQ(bearer_token("v1, authorization.bearer.abc"), "abc");
    EXPECT_EQ(bearer_token("authorization.bearer.abc,v1"), "abc");
    // Blanks round an entry are dropped, while the dots within the token are kept.
    EXPECT_EQ(bearer_token(" v1 ,  authorization.bearer.x.y.z "), "x.y.z");
    EXPECT_EQ(bearer_token("v1"), std::nullopt);
    // Having no token is given as no value, which a caller can tell apart from a token without
    // text.
    EXPECT_EQ(bearer_token(""), std::nullopt);
}

TEST(Handshake, ResponsesParse) {
    // The header names are in lower case here, while the request above writes them with capitals:
    // HTTP ignores case in them, so the parser has to as well.
    const auto ok = parse_upgrade_response(
        "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
        "sec-websocket-accept: abc=\r\nsec-websocket-protocol: v1\r\n\r\n");
    EXPECT_EQ(ok.status, 101);
    EXPECT_EQ(ok.accept, "abc=");
    EXPECT_EQ(ok.protocol, "v1");
    // The refusal carries its reason as the body with a newline added, so the length is 18 + 1 =
    // 19.
    const auto refused = parse_upgrade_response(format_bad_request("connection refused"));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.content_length, std::string("connection refused\n").size());
    // A peer that speaks another protocol is reported by an exception, not by a made-up status.
    EXPECT_THROW(parse_upgrade_response("SSH-2.0-OpenSSH\r\n\r\n"), std::invalid_argument);
}

struct BadArgs {
    std::vector<std::string> args;
    const char* reason;  // part of the one-line error
};
// Each row names a piece of the reason, not the whole sentence, so the wording round it may
// change. A value that is no proper number, such as "-1" or "x", is told apart from a number
// outside the limits, such as 17 for the pool or port 0.
const BadArgs kBadArgs[] = {
    {{}, "missing command"},
    {{"tunnel"}, "unknown command"},
    {{"client"}, "-L"},
    {{"client", "ws://h"}, "-L"},
    {{"client", "-L", "socks5://127.0.0.1:1080"}, "server URL"},
    {{"client", "-L", "tcp://127.0.0.1:1080", "ws://h"}, "only socks5"},
    {{"client", "-L", "socks5://127.0.0.1:0", "ws://h"}, "port out of range"},
    {{"client", "-L", "socks5://127.0.0.1:x", "ws://h"}, "invalid port"},
    {{"client", "-L", "socks5://127.0.0.1:1080", "https://h"}, "ws:// or wss://"},
    {{"client", "-L", "socks5://127.0.0.1:1080", "ws://h", "ws://i"}, "unexpected argument"},
    {{"client", "-L", "socks5://127.0.0.1:1080", "ws://h", "--verbose"}, "unknown client option"},
    {{"client", "-L", "socks5://127.0.0.1:1080", "ws://h", "-P", "a/b"}, "prefix"},
    {{"client", "-L", "socks5://127.0.0.1:1080", "ws://h", "--jwt-secret"}, "needs a value"},
    {{"client", "-L", "socks5://127.0.0.1:1080", "ws://h", "--pool", "17"}, "out of range"},
    {{"client", "-L", "socks5://127.0.0.1:1080", "ws://h", "--pool", "-1"}, "invalid value"},
    {{"client", "-L", "socks5://127.0.0.1:1080", "ws://h", "--pool-idle", "0"}, "out of range"},
    {{"client", "-L", "socks5://127.0.0.1:1080", "ws://h", "--log-tunnels=yes"}, "takes no value"},
    {{"server"}, "URL to listen on"},
    {{"server", "wss://127.0.0.1:8443"}, "--tls-certificate"},
    {{"server", "ws://127.0.0.1:8080", "--map", "a:1"}, "NAME:PORT=HOST:PORT"},
    {{"server", "ws://127.0.0.1:8080", "--map", "a:1=b"}, "HOST:PORT"},
    {{"server", "ws://127.0.0.1:8080", "--restrict-to", "x"}, "HOST:PORT"},
    {{"server", "ws://127.0.0.1:8080", "--tls-certificate", "c.pem"}, "go together"},
    {{"server", "ws://127.0.0.1:8080", "--connect-timeout", "0"}, "out of range"},
};

TEST(CommandLine, RefusesBadArgumentsWithOneLineReasons) {
    for (const auto& c : kBadArgs) {
        try {
            parse_command_line(c.args);
            // Reached only when the arguments were taken. It records a failure and lets the other
            // rows run.
            ADD_FAILURE() << "accepted: " << testing::PrintToString(c.args);
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            // No newline may stand in the reason, not even at its end.
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
        }
    }
}

TEST(CommandLine, ClientAsTheEngineStartsIt) {
    // Gives only the listening address and the server, so most checks below pin down defaults.
    // Changing a default changes what a client started in this way does.
    const auto cmd = parse_command_line({"client", "-L", "socks5://127.0.0.1:1081", "wss://lab.example.org/socks5"});
    ASSERT_EQ(cmd.kind, Command::Kind::client);
    const auto& c = cmd.client;
    EXPECT_EQ(c.socks5_listen, (Endpoint{"127.0.0.1", 1081}));
    EXPECT_TRUE(c.server.tls);
    // The URL names no port, so 443 follows from wss.
    EXPECT_EQ(c.server.endpoint, (Endpoint{"lab.example.org", 443}));
    EXPECT_TRUE(c.server.default_port());
    EXPECT_EQ(c.upgrade_path_prefix, "v1");
    EXPECT_EQ(c.jwt_secret, DEFAULT_JWT_SECRET);
    EXPECT_FALSE(c.verify_certificate);
    EXPECT_EQ(c.ping_interval, std::chrono::seconds(30));
    EXPECT_EQ(c.pool_size, DEFAULT_POOL_SIZE);
    EXPECT_EQ(c.pool_idle, std::chrono::seconds(20));
    EXPECT_FALSE(c.log_tunnels);

    // Options may stand before or after the server URL, and a value may follow an equals sign or
    // be the next argument. Brackets only mark an IPv6 address within a URL: "[::1]:1090" gives
    // the host "::1" and port 1090.
    const auto other = parse_command_line({"client", "--http-upgrade-path-prefix=lab", "-L", "socks5://[::1]:1090",
                                           "--tls-verify-certificate", "--jwt-secret", "k", "ws://[fe80::1]:8080/x?y",
                                           "--pool", "0", "--pool-idle=5", "--log-tunnels"});
    EXPECT_EQ(other.client.socks5_listen, (Endpoint{"::1", 1090}));
    EXPECT_FALSE(other.client.server.tls);
    EXPECT_EQ(other.client.server.endpoint, (Endpoint{"fe80::1", 8080}));
    // ws stands for port 80, so 8080 is not its default.
    EXPECT_FALSE(other.client.server.default_port());
    EXPECT_EQ(other.client.upgrade_path_prefix, "lab");
    EXPECT_TRUE(other.client.verify_certificate);
    EXPECT_EQ(other.client.jwt_secret, "k");
    // A pool of 0 is accepted, while an idle time of 0 is refused in the table of bad arguments.
    EXPECT_EQ(other.client.pool_size, 0u);
    EXPECT_EQ(other.client.pool_idle, std::chrono::seconds(5));
    EXPECT_TRUE(other.client.log_tunnels);
}

TEST(CommandLine, ServerWithMapsAndRestrictions) {
    const auto cmd =
        parse_command_line({"server", "wss://0.0.0.0:8443", "--tls-certificate", "c.pem", "--tls-private-key", "k.pem",
                            "--map", "workstation.lab.example.net:22=127.0.0.1:2222", "--restrict-to",
                            "workstation.lab.example.net:22", "--connect-timeout", "3"});
    // A command holds settings for both kinds, so the kind has to be right before the server part
    // is read.
    ASSERT_EQ(cmd.kind, Command::Kind::server);
    const auto& s = cmd.server;
    EXPECT_EQ(s.listen.endpoint, (Endpoint{"0.0.0.0", 8443}));
    // The next lines read the first mapping, so the test must stop here if there is none.
    ASSERT_EQ(s.mappings.size(), 1u);
    // The text before the equals sign becomes `from` and the text after it `to`, each with its own
    // port.
    EXPECT_EQ(s.mappings[0].from, (Endpoint{"workstation.lab.example.net", 22}));
    EXPECT_EQ(s.mappings[0].to, (Endpoint{"127.0.0.1", 2222}));
    EXPECT_EQ(s.restrict_to, (std::vector<Endpoint>{{"workstation.lab.example.net", 22}}));
    EXPECT_EQ(s.connect_timeout, std::chrono::seconds(3));
    EXPECT_EQ(parse_command_line({"--help"}).kind, Command::Kind::help);
    // Help is given even though the listening address and the server URL are absent, which would
    // be an error for "client" alone.
    EXPECT_EQ(parse_command_line({"client", "--help"}).kind, Command::Kind::help);
}

}  // namespace
}  // namespace orvel::wstunnel
