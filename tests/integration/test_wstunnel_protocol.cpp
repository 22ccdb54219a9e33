// Our wstunnel against hand-written peers that speak the wire protocol byte by byte: the server
// against a raw WebSocket client, the client against a raw upgrade server.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "http_upgrade.h"
#include "test_listener.h"
#include "token.h"
#include "wstunnel_peers.h"

namespace orvel::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr seconds STEP{15};

// One WebSocket frame as read_frame found it on the wire. The payload is already unmasked, and the
// key stays empty when the mask bit was not set, so tests can check masking and content
// separately.
struct Frame {
    bool fin = false;
    int opcode = -1;
    bool masked = false;
    std::string key;
    std::string payload;
};

// Reads exactly one frame and leaves whatever follows it in the socket. A frame split by the
// sender comes back as separate Frames, so callers that want a whole message must join the
// payloads themselves.
Frame read_frame(int fd) {
    const std::string head = recv_exact(fd, 2);
    Frame f;
    f.fin = head[0] & 0x80;
    f.opcode = head[0] & 0x0F;
    f.masked = head[1] & 0x80;
    // The low seven bits are the length itself up to 125. The value 126 says that a 2-byte length
    // follows and 127 an 8-byte one, both big-endian.
    std::uint64_t length = head[1] & 0x7F;
    if (length >= 126) {
        const std::string ext = recv_exact(fd, length == 126 ? 2 : 8);
        length = 0;
        // The extension bytes 0x01 0x00 give (1 << 8) | 0 = 256. The cast matters where char is
        // signed: without it a byte of 0x80 or more would be sign-extended and set all the higher
        // bits.
        for (const char c : ext) length = (length << 8) | static_cast<unsigned char>(c);
    }
    if (f.masked) f.key = recv_exact(fd, 4);
    f.payload = recv_exact(fd, length);
    // The test of f.masked in the loop condition also keeps an unmasked frame from indexing the
    // empty key.
    for (std::size_t i = 0; f.masked && i < f.payload.size(); ++i) f.payload[i] ^= f.key[i % 4];
    return f;
}

/// A frame as a browser would send it: masked with a real key (payload < 126 bytes).
std::string client_frame(int opcode, const std::string& payload, bool fin = true) {
    // A fixed key with four different non-zero bytes: a receiver that skips the unmasking, or
    // applies the key bytes in the wrong order, yields a different payload.
    const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    // The mask bit and the length share this byte, so a 13-byte payload gives 0x8D. From 126 on
    // the value would mean an extended length, which this helper does not write.
    out += static_cast<char>(0x80 | payload.size());
    out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
    return out;
}

// Reads byte by byte so that it stops right behind the blank line. A larger read could swallow the
// start of a frame sent together with the head, and the next read_frame would then begin in the
// middle of it.
std::string read_http_head(int fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) head += recv_exact(fd, 1);
    return head;
}

/// `extra` holds further header lines, each ending in CRLF.
std::string upgrade_request(const std::string& path, const std::string& protocol, const std::string& extra = "") {
    // The key is the same in each request, so a correct server's Sec-WebSocket-Accept is a
    // constant that a test can compare literally. An empty `protocol` leaves its header out
    // altogether, and `extra` goes in before the blank line that ends the head.
    return "GET " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
           (protocol.empty() ? "" : "Sec-WebSocket-Protocol: " + protocol + "\r\n") + extra + "\r\n";
}

// Builds the value of Sec-WebSocket-Protocol: the protocol name, then the token dressed up as a
// second protocol. Passing another `key` gives a well-formed token whose signature the server must
// reject.
std::string bearer(const std::string& host, int port, const std::string& key = "champignonfrais") {
    return "v1, authorization.bearer." + wstunnel::make_upgrade_token(host, static_cast<std::uint16_t>(port), key);
}

/// Our server on plain ws://, mapping echo.test:7 to an echo server, refusing any target but
/// the ones in its allow list.
struct PlainServer {
    EchoServer echo;
    // Nothing in this struct listens on this port, so a connect to closed.test:22 passes the allow
    // list and then fails at the target.
    int closed_port = free_port();
    int port = free_port();
    TempDir dir;
    // Declared last because its arguments use the ports, the echo server and the directory above,
    // and members are initialised in order of declaration. It is also destroyed first, while those
    // still exist.
    Spawned server{{wstunnel_binary().string(), "server", "ws://127.0.0.1:" + std::to_string(port), "--map",
                    "echo.test:7=127.0.0.1:" + std::to_string(echo.port()), "--map",
                    "closed.test:22=127.0.0.1:" + std::to_string(closed_port), "--restrict-to", "echo.test:7",
                    "--restrict-to", "closed.test:22"},
                   dir / "server.log"};
    PlainServer() {
        if (!wait_for_listener(port)) throw std::runtime_error("server did not listen");
    }
    net::Socket connect() const { return net::tcp_connect("127.0.0.1", port, STEP); }
};

TEST(WstunnelServerWire, UpgradesAndRelaysFramesOfAnyClient) {
    PlainServer s;
    auto sock = s.connect();
    send_all(sock.fd(), upgrade_request("/v1/events", bearer("echo.test", 7)));
    const std::string head = read_http_head(sock.fd());
    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    // Follows from the fixed key in upgrade_request. Changing that key means changing this value
    // as well.
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
    // The server picks only the protocol name and does not send the token back.
    EXPECT_NE(head.find("Sec-WebSocket-Protocol: v1\r\n"), std::string::npos) << head;

    // A fragmented text message and a ping in between: the payload goes through, the ping is
    // answered with its own payload.
    send_all(sock.fd(),
             client_frame(0x1, "hello ", false) + client_frame(0x9, "are you there") + client_frame(0x0, "world"));
    std::string echoed;
    bool ponged = false;
    // The pong and the echoed data may come in either order, and the echo may be spread over
    // several frames. The loop therefore runs until it has both the pong and 6 + 5 = 11 bytes of
    // payload.
    while (echoed.size() < 11 || !ponged) {
        const Frame f = read_frame(sock.fd());
        EXPECT_FALSE(f.masked);
        if (f.opcode == 0xA) {
            EXPECT_EQ(f.payload, "are you there");
            ponged = true;
        } else {
            // The message went in as text but comes back as binary: the tunnel carries bytes and
            // does not keep the message type.
            EXPECT_EQ(f.opcode, 0x2);
            echoed += f.payload;
        }
    }
    EXPECT_EQ(echoed, "hello world");

    // Close: answered with a close, then the connection ends.
    send_all(sock.fd(), client_frame(0x8, std::string("\x03\xe8", 2)));
    const Frame close = read_frame(sock.fd());
    EXPECT_EQ(close.opcode, 0x8);
    EXPECT_EQ(close.payload, std::string("\x03\xe8", 2));
    EXPECT_EQ(recv_all(sock.fd(), STEP), "");
}

TEST(WstunnelServerWire, RefusesWith400AndAShortReason) {
    PlainServer s;
    struct Case {
        std::string request;
        const char* reason;
    };
    const Case cases[] = {
        {upgrade_request("/v2/events", bearer("echo.test", 7)), "bad upgrade path"},
        {upgrade_request("/v1/events", "v1"), "missing token"},
        {upgrade_request("/v1/events", bearer("echo.test", 7, "another key")), "bad token"},
        {upgrade_request("/v1/events", "v1, authorization.bearer.not.a.token"), "bad token"},
        {upgrade_request("/v1/events", bearer("127.0.0.1", s.echo.port())), "target not allowed"},
        {upgrade_request("/v1/events", bearer("closed.test", 22)), "connection refused"},
        {"GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n", "not a WebSocket upgrade"},
        {upgrade_request("/v1/events", bearer("echo.test", 7), "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n",
         "upgrade request with a body"},
        {upgrade_request("/v1/events", bearer("echo.test", 7), "Content-Length: 5\r\n") + "hello",
         "upgrade request with a body"},
        {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "malformed"},
    };
    for (const auto& c : cases) {
        auto sock = s.connect();
        send_all(sock.fd(), c.request);
        // Reads up to the end of the connection, so this also requires the server to close after a
        // refusal.
        const std::string answer = recv_all(sock.fd(), STEP);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << c.reason << ": " << answer;
        EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
        EXPECT_LT(answer.size(), 400u);
    }
}

/// Upgrades to echo.test:7 and checks that the tunnel carries data.
void expect_working_tunnel(const PlainServer& s) {
    auto sock = s.connect();
    send_all(sock.fd(), upgrade_request("/v1/events", bearer("echo.test", 7)));
    const std::string head = read_http_head(sock.fd());
    // ASSERT returns from this helper only, not from the test that called it; the failure is still
    // recorded there.
    ASSERT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    send_all(sock.fd(), client_frame(0x2, "still serving"));
    const Frame f = read_frame(sock.fd());
    EXPECT_EQ(f.opcode, 0x2);
    EXPECT_EQ(f.payload, "still serving");
}

// Signs any text with the same key as bearer's default. The signature is therefore right, and a
// refusal must come from the header or the claims themselves.
std::string signed_bearer(const std::string& header, const std::string& claims) {
    return "v1, authorization.bearer." + wstunnel::sign_token(header, claims, "champignonfrais");
}

TEST(WstunnelServerWire, TokensWithWrongJsonTypesAre400sAndTheServerServesOn) {
    PlainServer s;
    const std::string header = R"({"alg":"HS256","typ":"JWT"})";
    // A fragment without its outer braces, so that each case can add its own "r" and "rp" after it
    // and close the object.
    const std::string tcp = R"("p":{"Tcp":{"proxy_protocol":false}})";
    // As deep as fits into the largest header block the server reads.
    const std::string deep = std::string(4000, '[') + std::string(4000, ']');
    struct Case {
        std::string header;
        std::string claims;
    };
    // The first six cases spoil the token's header, the rest its claims: first values that are no
    // object, then a wrong "p", then wrong types or values for the host, the port and the id.
    const Case cases[] = {
        {R"({"alg":1})", "{" + tcp + R"(,"r":"echo.test","rp":7})"},
        {R"({"alg":null})", "{}"},
        {R"({"alg":["HS256"]})", "{}"},
        {R"({"alg":{"HS256":1}})", "{}"},
        {"[1]", "{}"},
        {R"({"alg":"HS256","x":)" + deep + "}", "{}"},
        {header, "7"},
        {header, "null"},
        {header, deep},
        {header, R"({"p":1,"r":"echo.test","rp":7})"},
        {header, R"({"p":{"Tcp":[]},"r":"echo.test","rp":7})"},
        {header, "{" + tcp + R"(,"r":7,"rp":7})"},
        {header, "{" + tcp + R"(,"r":null,"rp":7})"},
        {header, "{" + tcp + R"(,"r":["echo.test"],"rp":7})"},
        {header, "{" + tcp + R"(,"r":{"echo.test":7},"rp":7})"},
        {header, "{" + tcp + R"(,"r":"echo.test","rp":"7"})"},
        {header, "{" + tcp + R"(,"r":"echo.test","rp":-7})"},
        {header, "{" + tcp + R"(,"r":"echo.test","rp":7.5})"},
        {header, "{" + tcp + R"(,"r":"echo.test","rp":[7]})"},
        {header, "{" + tcp + R"(,"r":"echo.test","rp":7,"id":{"a":null}})"},
        {header, "{" + tcp + R"(,"rp":7,"r":)" + deep + "}"},
        {header, "{" + tcp + R"(,"r":"echo.test\u0000.elsewhere","rp":7})"},  // read as echo.test by the resolver
    };
    for (const auto& c : cases) {
        auto sock = s.connect();
        send_all(sock.fd(), upgrade_request("/v1/events", signed_bearer(c.header, c.claims)));
        const std::string answer = recv_all(sock.fd(), STEP);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << c.header.substr(0, 30) << " " << c.claims.substr(0, 80);
        EXPECT_NE(answer.find("bad token"), std::string::npos) << answer;
    }
    // The same server process has handled all the cases above, so this fails if one of them
    // brought it down.
    expect_working_tunnel(s);
}

TEST(WstunnelServerWire, PeerTextInTheLogCannotForgeLines) {
    PlainServer s;
    const std::string forged = "2030-01-01T00:00:00 wstunnel: refused upgrade from 10.0.0.1:1: forged";
    // The token is valid apart from its target, so the request gets as far as the allow list and
    // the host name, line break included, ends up in the log message.
    const nlohmann::json claims = {
        {"p", {{"Tcp", {{"proxy_protocol", false}}}}}, {"r", "nowhere.test\r\n" + forged}, {"rp", 22}};
    auto sock = s.connect();
    send_all(sock.fd(), upgrade_request("/v1/events", signed_bearer(R"({"alg":"HS256"})", claims.dump())));
    EXPECT_NE(recv_all(sock.fd(), STEP).find("target not allowed"), std::string::npos);

    std::ifstream file(s.dir / "server.log");
    std::stringstream log;
    log << file.rdbuf();
    // The doubled backslashes stand for the escaped text \r\n in the log: the line break must have
    // been written as four visible characters, with the rest of the name following on the same
    // line.
    EXPECT_NE(log.str().find("nowhere.test\\r\\n" + forged), std::string::npos) << log.str();
    // An unescaped line break would have put the forged text at the start of a line of its own,
    // where this finds it. The calls to str() above do not move the read position, so the loop
    // starts at the first line.
    for (std::string line; std::getline(log, line);) EXPECT_NE(line.rfind("2030-", 0), 0u) << line;
}

TEST(WstunnelServerWire, UnmaskedClientFramesCloseWith1002) {
    PlainServer s;
    // The second byte holds the length without the mask bit: 0x05 for "hello", 2 + 5 = 7 bytes in
    // all. In the last case the masked frame is empty, so the echo server has nothing to return
    // and the close is still the first frame back.
    const std::string cases[] = {
        std::string("\x82\x05hello", 7),      // binary
        std::string("\x01\x03hel", 5),        // first fragment of a text message
        std::string("\x89\x04ping", 6),       // ping
        client_frame(0x2, "") + "\x82\x01x",  // a masked frame, then an unmasked one
    };
    for (const auto& frames : cases) {
        auto sock = s.connect();
        send_all(sock.fd(), upgrade_request("/v1/events", bearer("echo.test", 7)));
        ASSERT_EQ(read_http_head(sock.fd()).rfind("HTTP/1.1 101 ", 0), 0u);
        send_all(sock.fd(), frames);
        // Nothing of it reaches the target: the first frame back is the close.
        const Frame close = read_frame(sock.fd());
        EXPECT_EQ(close.opcode, 0x8) << close.payload;
        EXPECT_EQ(close.payload, std::string("\x03\xea", 2));  // 1002, protocol error
        EXPECT_EQ(recv_all(sock.fd(), STEP), "");
    }
    expect_working_tunnel(s);
}

/// A raw upgrade server for our client: one connection, answered by the test. The client keeps
/// no connections ready ahead (--pool 0), so each CONNECT is the one connection accepted next.
struct FakeServer {
    // Set up before the client is started, because the client's command line needs its port.
    Listener listener{"127.0.0.1"};
    int socks_port = free_port();
    TempDir dir;
    std::unique_ptr<Spawned> client;

    explicit FakeServer(std::vector<std::string> extra = {}) {
        // The path in the server URL must have no effect:
        // SendsTheUpgradeAndFramesThatServersExpect requires the request to ask for /v1/events all
        // the same.
        std::vector<std::string> argv{wstunnel_binary().string(), "client", "-L",
                                      "socks5://127.0.0.1:" + std::to_string(socks_port),
                                      "ws://127.0.0.1:" + std::to_string(listener.port()) + "/ignored/path"};
        argv.insert(argv.end(), {"--pool", "0"});
        argv.insert(argv.end(), extra.begin(), extra.end());
        client = std::make_unique<Spawned>(argv, dir / "client.log");
        if (!wait_for_listener(socks_port)) throw std::runtime_error("client did not listen");
    }
    /// Accepts the client's WebSocket connection.
    net::Socket accept() {
        // Waits with a limit first, since accept4 alone would block for good if the client did not
        // connect.
        if (!wait_fd(listener_fd(), POLLIN, STEP)) throw std::runtime_error("no connection from the client");
        return net::Socket(::accept4(listener_fd(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    int listener_fd() const { return listener.fd(); }
};

std::string header_value(const std::string& head, const std::string& name) {
    // The leading CRLF ties the match to the start of a line, so a name inside another header's
    // value or a longer name ending the same way is not taken. The match is case-sensitive, and a
    // missing header gives an empty string.
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // Skips the CRLF, the name, the colon and the space: for "Host" that is 4 + 4 = 8 characters.
    const auto begin = at + name.size() + 4;
    return head.substr(begin, head.find("\r\n", begin) - begin);
}

TEST(WstunnelClientWire, SendsTheUpgradeAndFramesThatServersExpect) {
    FakeServer fake({"--ping-interval", "1"});
    // Runs on its own thread because socks5_connect returns only after the SOCKS reply, and that
    // reply waits for the upgrade answer this thread has yet to send. Calling it directly would
    // block the test.
    auto local = std::async(std::launch::async, [&] {
        return net::socks5_connect("127.0.0.1", fake.socks_port, "workstation.lab.example.net", 22, STEP);
    });
    auto ws = fake.accept();
    const std::string head = read_http_head(ws.fd());
    EXPECT_EQ(head.rfind("GET /v1/events HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_EQ(header_value(head, "Host"), "127.0.0.1:" + std::to_string(fake.listener.port()));
    EXPECT_EQ(header_value(head, "Sec-WebSocket-Version"), "13");
    const std::string protocol = header_value(head, "Sec-WebSocket-Protocol");
    // The first and the last occurrence being the same means there is one. A missing header would
    // pass here, but the next check catches it.
    EXPECT_EQ(head.find("Sec-WebSocket-Protocol"), head.rfind("Sec-WebSocket-Protocol"));  // exactly one line
    ASSERT_EQ(protocol.rfind("v1, authorization.bearer.", 0), 0u) << protocol;
    // The prefix "v1, authorization.bearer." checked above is 25 characters long, so the token
    // starts at index 25.
    const auto target = wstunnel::verify_upgrade_token(protocol.substr(25), "champignonfrais");
    EXPECT_EQ(target.host, "workstation.lab.example.net");  // a name stays a name
    EXPECT_EQ(target.port, 22);

    // No answer from the SOCKS5 side before the upgrade succeeded.
    EXPECT_EQ(local.wait_for(milliseconds(200)), std::future_status::timeout);
    // The accept value has to be computed from the key this client sent. The first frame goes out
    // in the same call as the head: 0x82 is a final binary frame, 0x0B its length of 11, together
    // 13 bytes.
    send_all(ws.fd(),
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
             "Sec-WebSocket-Accept: " +
                 wstunnel::websocket_accept(header_value(head, "Sec-WebSocket-Key")) +
                 "\r\nSec-WebSocket-Protocol: v1\r\n\r\n" + std::string("\x82\x0bSSH-2.0-lab", 13));
    net::Socket socket = local.get();
    EXPECT_EQ(recv_exact(socket.fd(), 11), "SSH-2.0-lab");  // data sent right behind the 101

    // Client data: binary, FIN, masked with the all-zero key.
    send_all(socket.fd(), "SSH-2.0-me\r\n");
    Frame f = read_frame(ws.fd());
    EXPECT_TRUE(f.fin);
    EXPECT_EQ(f.opcode, 0x2);
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(f.key, std::string(4, '\0'));
    EXPECT_EQ(f.payload, "SSH-2.0-me\r\n");

    // Pings both ways: ours answered with the same payload, the client's own keep-alive.
    send_all(ws.fd(), std::string("\x89\x02hi", 4));
    bool pong = false, ping = false;
    // The pong and the client's own ping, due each second through --ping-interval 1, can come in
    // either order, so both are collected in one loop.
    while (!pong || !ping) {
        f = read_frame(ws.fd());
        // Only a pong that carries the ping's own payload counts; one with other content leaves
        // the loop waiting.
        if (f.opcode == 0xA) pong = f.payload == "hi";
        if (f.opcode == 0x9) ping = true;
        EXPECT_TRUE(f.masked);
    }

    // A close from the server ends the local connection too.
    send_all(ws.fd(), std::string("\x88\x02\x03\xe8", 4));
    EXPECT_EQ(read_frame(ws.fd()).opcode, 0x8);
    EXPECT_EQ(recv_all(socket.fd(), STEP), "");
}

TEST(WstunnelClientWire, RefusalsBecomeSocksFailureReplies) {
    struct Case {
        std::string answer;
        const char* socks_error;
    };
    // The client turns the reason in a 400 answer into a specific SOCKS code: a refused connection
    // becomes 0x05, an unreachable target 0x04. Anything else, including a 101 with a wrong accept
    // value, becomes the general failure 0x01.
    const Case cases[] = {
        {wstunnel::format_bad_request("connection refused"), "connection refused (0x05)"},
        {wstunnel::format_bad_request("target unreachable: timed out"), "host unreachable (0x04)"},
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "general SOCKS server failure (0x01)"},
        {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: wrong\r\n\r\n",
         "general SOCKS server failure (0x01)"},
        {"", "general SOCKS server failure (0x01)"},  // the server hangs up
    };
    // One client process serves all the cases, so it must also keep accepting SOCKS connections
    // after each failure.
    FakeServer fake;
    for (const auto& c : cases) {
        auto local = std::async(std::launch::async, [&] {
            return net::socks5_connect("127.0.0.1", fake.socks_port, "10.1.2.3", 3389, STEP);
        });
        {
            // The socket lives only in this block. Its end closes the connection, which is what
            // the last case relies on.
            auto ws = fake.accept();
            read_http_head(ws.fd());
            send_all(ws.fd(), c.answer);
        }
        try {
            // Rethrows here what socks5_connect threw on its thread. Returning normally means that
            // the client granted the connection, which is the failure reported below.
            local.get();
            ADD_FAILURE() << "granted after: " << c.answer;
        } catch (const net::NetError& e) {
            EXPECT_NE(std::string(e.what()).find(c.socks_error), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace orvel::test
