#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The command line of `wstunnel client` and `wstunnel server`.
namespace orvel::wstunnel {

/// A host (an IPv6 address without its brackets) and a port.
struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Endpoint& o) const { return host == o.host && port == o.port; }
};

/// "host:port" or "[v6]:port"; throws std::invalid_argument.
Endpoint parse_endpoint(const std::string& text);
/// The host as it appears in a URL or Host header (IPv6 in brackets).
std::string url_host(const std::string& host);

/// A ws:// or wss:// URL; only scheme, host and port matter, the path is ignored.
struct WsUrl {
    bool tls = false;
    Endpoint endpoint;
    bool default_port() const { return endpoint.port == (tls ? 443 : 80); }
};
WsUrl parse_ws_url(const std::string& text);

/// Server side name map: a requested target NAME:PORT is reached at `to`.
struct TargetMapping {
    Endpoint from;
    Endpoint to;
};

struct ClientOptions {
    Endpoint socks5_listen;
    WsUrl server;
    std::string upgrade_path_prefix;
    bool verify_certificate = false;
    std::string jwt_secret;
    std::chrono::seconds ping_interval{};
    unsigned threads = 1;
    unsigned pool_size = 0;  ///< 0: every CONNECT makes its own connection
    std::chrono::seconds pool_idle{};
    bool log_tunnels = false;  ///< a log line for every tunnel opened, saying how it was connected
};

struct ServerOptions {
    WsUrl listen;
    std::string tls_certificate;
    std::string tls_private_key;
    std::vector<TargetMapping> mappings;
    std::vector<Endpoint> restrict_to;
    std::string upgrade_path_prefix;
    std::string jwt_secret;
    std::chrono::seconds connect_timeout{};
    unsigned threads = 1;
};

struct Command {
    enum class Kind { client, server, help };
    Kind kind = Kind::help;
    ClientOptions client;
    ServerOptions server;
};

/// Parses the arguments after the program name. Throws std::invalid_argument with a
/// one-line reason for anything it cannot use.
Command parse_command_line(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace orvel::wstunnel
