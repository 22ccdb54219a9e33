// SOCKS5 replies, as the client reads them from a real socket: the reply parser is only reachable
// through socks5_connect, so a loopback listener on a free port plays the proxy and answers each
// connection with the fuzzer's bytes. The client must accept exactly the well-formed answers,
// refuse the others with NetError and the right text, read no byte past the reply, and send the
// greeting and CONNECT request RFC 1928 asks for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/net/socks5_client.h"
#include "fuzz_support.h"

namespace {

using orvel::fuzz::check;
using orvel::fuzz::fail;

/// The proxy: answers every connection with `reply`, closes its sending side, and records what the
/// client sent until the client closes.
class FakeProxy final {
public:
    FakeProxy() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            fail("cannot listen on loopback");
        port_ = ntohs(addr.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    int port() const { return port_; }

    void set_reply(std::string reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        reply_ = std::move(reply);
        finished_ = false;
    }

    /// What the client sent on the last connection, once it closed.
    std::string wait_for_received() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return finished_; });
        return received_;
    }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string reply;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                reply = reply_;
            }
            std::size_t sent = 0;
            while (sent < reply.size()) {
                const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            std::string received;
            char buf[512];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                received.append(buf, static_cast<std::size_t>(n));
            ::close(fd);
            std::lock_guard<std::mutex> lock(mutex_);
            received_ = std::move(received);
            finished_ = true;
            done_.notify_all();
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable done_;
    std::string reply_;
    std::string received_;
    bool finished_ = false;
};

FakeProxy& proxy() {
    static FakeProxy* instance = new FakeProxy();  // serves for the life of the process
    return *instance;
}

struct Target {
    const char* host;
    std::string address;  // as the CONNECT request carries it
};

const Target TARGETS[] = {
    {"workstation.lab.example.net", std::string("\x03\x1b", 2) + "workstation.lab.example.net"},
    {"172.25.250.9", std::string("\x01\xac\x19\xfa\x09", 5)},
    {"[::1]", std::string("\x04", 1) + std::string(15, '\0') + "\x01"},
};

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

/// What the client must make of `reply`: none for success (with the length of the reply proper),
/// else the start of the error text.
struct Expected {
    std::size_t reply_length = 0;
    std::string error;  // empty: success
    bool sends_connect = false;
};

Expected expected_for(const std::string& r) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(r[i]); };
    Expected e;
    if (r.size() < 2) return {0, "proxy closed the connection during SOCKS5 greeting", false};
    if (byte(0) != 5) return {0, "not a SOCKS5 proxy (greeting answered", false};
    if (byte(1) != 0) return {0, "SOCKS5 proxy requires authentication", false};
    e.sends_connect = true;
    if (r.size() < 6) return {0, "proxy closed the connection during SOCKS5 CONNECT", true};
    if (byte(2) != 5) return {0, "not a SOCKS5 proxy (CONNECT answered", true};
    if (byte(3) != 0) return {0, "SOCKS5 CONNECT to ", true};
    std::size_t need = 0;
    switch (byte(5)) {
        case 1:
            need = 6 + 4 + 2;
            break;
        case 4:
            need = 6 + 16 + 2;
            break;
        case 3:
            if (r.size() < 7) return {0, "proxy closed the connection during SOCKS5 CONNECT", true};
            need = 7 + byte(6) + 2u;
            break;
        default:
            return {0, "SOCKS5 CONNECT reply with unknown address type", true};
    }
    if (r.size() < need) return {0, "proxy closed the connection during SOCKS5 CONNECT", true};
    e.reply_length = need;
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Target& target = TARGETS[data[0] % 3];
    const int target_port = data[0] * 251 % 65536;
    const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Expected expected = expected_for(reply);

    proxy().set_reply(reply);
    std::string error;
    std::string after;
    try {
        orvel::net::Socket sock =
            orvel::net::socks5_connect("127.0.0.1", proxy().port(), target.host, target_port, std::chrono::seconds(5));
        // Everything past the reply belongs to the caller, in full.
        for (;;) {
            const std::string part = sock.read_some(4096, std::chrono::seconds(5));
            if (part.empty()) break;
            after += part;
        }
    } catch (const orvel::net::NetError& e) {
        error = e.what();
        check(!error.empty(), "a refusal without a text");
    } catch (const std::exception& e) {
        fail(std::string("not a NetError: ") + e.what());
    }
    const std::string sent = proxy().wait_for_received();

    if (expected.error.empty()) {
        check(error.empty(), "a well-formed reply was refused: " + error);
        check(after == reply.substr(expected.reply_length), "bytes after the reply were lost or eaten");
    } else {
        check(starts_with(error, expected.error), "refusal \"" + error + "\", expected \"" + expected.error + "\"");
    }
    std::string request("\x05\x01\x00", 3);
    if (expected.sends_connect) {
        request += std::string("\x05\x01\x00", 3) + target.address;
        request += static_cast<char>(target_port >> 8);
        request += static_cast<char>(target_port & 0xff);
    }
    check(sent == request, "the client sent other bytes than RFC 1928 asks for");
    return 0;
}
