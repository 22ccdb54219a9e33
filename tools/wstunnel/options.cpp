/*
 * Turns the argument list into a Command, or throws std::invalid_argument at the first thing it
 * cannot accept. parse_command_line picks the mode and gives the remaining arguments to
 * parse_client or parse_server through an ArgReader. Both fill in defaults first, let the
 * arguments overwrite them in a loop, and check what is required or must go together only
 * afterwards, so the order of arguments is free. In the loop, next() yields a name, and value() or
 * no_value() must settle its value before the following next(). Listen addresses, mappings,
 * restrictions and URLs all end in parse_endpoint.
 */
#include "options.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "settings.h"

namespace orvel::wstunnel {
namespace {

// The digit test rules out the signs and spaces that std::stoul would accept, and the length limit
// keeps it from overflowing. "99999" gets as far as the range check, while "00080" is port 80.
// `context` is the full text the port came from, for the message.
std::uint16_t parse_port(const std::string& text, const std::string& context) {
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), ::isdigit))
        throw std::invalid_argument("invalid port '" + text + "' in '" + context + "'");
    const unsigned long value = std::stoul(text);
    if (value == 0 || value > 65535) throw std::invalid_argument("port out of range in '" + context + "'");
    return static_cast<std::uint16_t>(value);
}

// Accepts 1 to max. Six digits are enough for the largest max passed here, 86400; a larger limit
// may need a longer text.
unsigned parse_count(const std::string& text, const std::string& option, unsigned max) {
    if (text.empty() || text.size() > 6 || !std::all_of(text.begin(), text.end(), ::isdigit))
        throw std::invalid_argument("invalid value '" + text + "' for " + option);
    const unsigned long value = std::stoul(text);
    if (value == 0 || value > max) throw std::invalid_argument("value out of range for " + option);
    return static_cast<unsigned>(value);
}

// hardware_concurrency() may return 0 when the count is unknown, which becomes 1; 16 CPUs give 4.
unsigned default_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

// Splits "--name=value" and "--name value" alike; options without a value are flags.
class ArgReader final {
public:
    explicit ArgReader(const std::vector<std::string>& args) : args_(args) {}
    bool done() const { return pos_ >= args_.size(); }

    // Returns the option name (or the positional text) and sets `inline_value`.
    std::string next() {
        // Does not check the end: call it only while done() is false.
        std::string arg = args_[pos_++];
        // Drops a value left over from the previous option, so that it cannot pass to this one.
        inline_value_.reset();
        // Only arguments starting with "--" are split, so a URL containing '=' stays whole. The
        // cut is at the first '=': "--jwt-secret=a=b" has the value "a=b".
        if (arg.rfind("--", 0) == 0) {
            const auto eq = arg.find('=');
            if (eq != std::string::npos) {
                inline_value_ = arg.substr(eq + 1);
                arg.resize(eq);
            }
        }
        return arg;
    }
    // An inline value wins even when empty, so "--name=" gives "" and leaves the next argument
    // alone. Without one the next argument is taken whatever it looks like, even with a leading
    // dash.
    std::string value(const std::string& option) {
        if (inline_value_) return *std::exchange(inline_value_, std::nullopt);
        if (done()) throw std::invalid_argument("option " + option + " needs a value");
        return args_[pos_++];
    }
    // Makes "--log-tunnels=no" an error; otherwise the flag would be switched on despite the "no".
    void no_value(const std::string& option) const {
        if (inline_value_) throw std::invalid_argument("option " + option + " takes no value");
    }

private:
    // A reference, so the vector must outlive the reader, as `rest` in parse_command_line does.
    const std::vector<std::string>& args_;
    std::size_t pos_ = 0;
    std::optional<std::string> inline_value_;
};

// A lone "-" is not an option; it is handled as the URL argument.
bool is_option(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

// The prefix is one segment of the path /P/events, so characters that would end or split that
// segment are refused.
void check_prefix(const std::string& prefix) {
    if (prefix.empty() || prefix.find_first_of("/?# \t\r\n") != std::string::npos)
        throw std::invalid_argument("invalid upgrade path prefix '" + prefix + "'");
}

ClientOptions parse_client(ArgReader& in) {
    ClientOptions o;
    o.upgrade_path_prefix = DEFAULT_UPGRADE_PATH_PREFIX;
    o.jwt_secret = DEFAULT_JWT_SECRET;
    o.ping_interval = DEFAULT_PING_INTERVAL;
    o.threads = default_threads();
    o.pool_size = DEFAULT_POOL_SIZE;
    o.pool_idle = DEFAULT_POOL_IDLE;
    bool have_listen = false;
    bool have_url = false;
    while (!in.done()) {
        const std::string arg = in.next();
        if (arg == "-L" || arg == "--local-to-remote") {
            // There is room for one listen address, so a second -L would silently replace the
            // first. Most other options may repeat, and the last one counts.
            if (have_listen) throw std::invalid_argument("only one -L listener is supported");
            const std::string spec = in.value(arg);
            const std::string scheme = "socks5://";
            // rfind with position 0 can match only at the start, which makes it a prefix test.
            if (spec.rfind(scheme, 0) != 0)
                throw std::invalid_argument("unsupported listener '" + spec + "' (only socks5://HOST:PORT)");
            o.socks5_listen = parse_endpoint(spec.substr(scheme.size()));
            have_listen = true;
        } else if (arg == "-P" || arg == "--http-upgrade-path-prefix") {
            o.upgrade_path_prefix = in.value(arg);
            check_prefix(o.upgrade_path_prefix);
        } else if (arg == "--tls-verify-certificate") {
            in.no_value(arg);
            o.verify_certificate = true;
        } else if (arg == "--jwt-secret") {
            o.jwt_secret = in.value(arg);
        } else if (arg == "--ping-interval") {
            o.ping_interval = std::chrono::seconds(parse_count(in.value(arg), arg, 86400));
        } else if (arg == "--threads") {
            o.threads = parse_count(in.value(arg), arg, 64);
        } else if (arg == "--pool") {
            const std::string value = in.value(arg);
            // parse_count refuses 0, but here 0 is a valid choice that turns the pool off. Only
            // the exact text "0" counts; "00" is an error.
            o.pool_size = value == "0" ? 0 : parse_count(value, arg, 16);
        } else if (arg == "--pool-idle") {
            o.pool_idle = std::chrono::seconds(parse_count(in.value(arg), arg, 3600));
        } else if (arg == "--log-tunnels") {
            in.no_value(arg);
            o.log_tunnels = true;
        } else if (is_option(arg)) {
            throw std::invalid_argument("unknown client option '" + arg + "'");
        } else {
            if (have_url) throw std::invalid_argument("unexpected argument '" + arg + "'");
            o.server = parse_ws_url(arg);
            have_url = true;
        }
    }
    if (!have_listen) throw std::invalid_argument("client needs -L socks5://HOST:PORT");
    if (!have_url) throw std::invalid_argument("client needs the server URL (ws:// or wss://)");
    return o;
}

// Splits at the first '=': "db:5432=localhost:15432" maps db:5432 to localhost:15432. Both sides
// need a port. The form "--map=db:5432=localhost:15432" works too, since ArgReader has already cut
// off the option at its own '='.
TargetMapping parse_mapping(const std::string& spec) {
    const auto eq = spec.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("invalid --map '" + spec + "' (NAME:PORT=HOST:PORT)");
    return {parse_endpoint(spec.substr(0, eq)), parse_endpoint(spec.substr(eq + 1))};
}

ServerOptions parse_server(ArgReader& in) {
    ServerOptions o;
    o.upgrade_path_prefix = DEFAULT_UPGRADE_PATH_PREFIX;
    o.jwt_secret = DEFAULT_JWT_SECRET;
    o.connect_timeout = DEFAULT_CONNECT_TIMEOUT;
    o.threads = default_threads();
    bool have_url = false;
    while (!in.done()) {
        const std::string arg = in.next();
        if (arg == "--tls-certificate") {
            o.tls_certificate = in.value(arg);
        } else if (arg == "--tls-private-key") {
            o.tls_private_key = in.value(arg);
        } else if (arg == "--map") {
            // Mappings and restrictions add up in the order given, unlike the options that
            // overwrite a single value.
            o.mappings.push_back(parse_mapping(in.value(arg)));
        } else if (arg == "--restrict-to") {
            o.restrict_to.push_back(parse_endpoint(in.value(arg)));
        } else if (arg == "-P" || arg == "--http-upgrade-path-prefix") {
            o.upgrade_path_prefix = in.value(arg);
            check_prefix(o.upgrade_path_prefix);
        } else if (arg == "--jwt-secret") {
            o.jwt_secret = in.value(arg);
        } else if (arg == "--connect-timeout") {
            o.connect_timeout = std::chrono::seconds(parse_count(in.value(arg), arg, 3600));
        } else if (arg == "--threads") {
            o.threads = parse_count(in.value(arg), arg, 64);
        } else if (is_option(arg)) {
            throw std::invalid_argument("unknown server option '" + arg + "'");
        } else {
            if (have_url) throw std::invalid_argument("unexpected argument '" + arg + "'");
            o.listen = parse_ws_url(arg);
            have_url = true;
        }
    }
    if (!have_url) throw std::invalid_argument("server needs the URL to listen on (ws:// or wss://)");
    // True when exactly one of the two is set. Once this has passed, the checks below need to look
    // at the certificate alone.
    if (o.tls_certificate.empty() != o.tls_private_key.empty())
        throw std::invalid_argument("--tls-certificate and --tls-private-key go together");
    if (o.listen.tls && o.tls_certificate.empty())
        throw std::invalid_argument("a wss:// server needs --tls-certificate and --tls-private-key");
    // Ignoring the files would leave a server without TLS although its command line suggests
    // otherwise.
    if (!o.listen.tls && !o.tls_certificate.empty())
        throw std::invalid_argument("TLS files given for a ws:// server (use wss://)");
    return o;
}

}  // namespace

// Accepts HOST:PORT and, for IPv6, [ADDRESS]:PORT; the port is required. The brackets are not
// kept: "[::1]:443" gives host "::1" and port 443, and url_host puts them back for display.
Endpoint parse_endpoint(const std::string& text) {
    Endpoint e;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        // The bracket must be followed directly by a colon, so "[::1]" is refused here. "[::1]:"
        // passes with an empty port, which parse_port refuses.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw std::invalid_argument("invalid address '" + text + "' (HOST:PORT)");
        e.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // Exactly one colon is allowed: in "::1:443" it would be unclear where the address ends,
        // so IPv6 needs brackets.
        if (colon == std::string::npos || text.find(':') != colon)
            throw std::invalid_argument("invalid address '" + text + "' (HOST:PORT)");
        e.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Covers both forms: ":80" and "[]:80" arrive here with an empty host.
    if (e.host.empty() || e.host.find_first_of("/ \t\r\n") != std::string::npos)
        throw std::invalid_argument("invalid host in '" + text + "'");
    e.port = parse_port(port, text);
    return e;
}

// Only an IPv6 address can contain a colon, as parse_endpoint refuses it in an unbracketed host.
std::string url_host(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

WsUrl parse_ws_url(const std::string& text) {
    WsUrl url;
    std::string rest;
    if (text.rfind("wss://", 0) == 0) {
        url.tls = true;
        rest = text.substr(6);
    } else if (text.rfind("ws://", 0) == 0) {
        rest = text.substr(5);
    } else {
        throw std::invalid_argument("invalid URL '" + text + "' (ws:// or wss://)");
    }
    const auto end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    if (authority.find('@') != std::string::npos) throw std::invalid_argument("credentials in URL are not supported");
    // Colons inside the brackets belong to the address, so there only "]:" shows a port: "[::1]"
    // has none, "[::1]:8080" has one.
    const bool has_port = !authority.empty() && authority[0] == '[' ? authority.find("]:") != std::string::npos
                                                                    : authority.find(':') != std::string::npos;
    // Added before parsing because parse_endpoint insists on a port. An empty authority becomes
    // ":443" or ":80" and fails there for its empty host.
    if (!has_port) authority += url.tls ? ":443" : ":80";
    url.endpoint = parse_endpoint(authority);
    return url;
}

// The help cases return cmd untouched, so they rely on the kind a new Command starts with.
Command parse_command_line(const std::vector<std::string>& args) {
    Command cmd;
    if (args.empty()) throw std::invalid_argument("missing command (client or server); see --help");
    const std::string& first = args[0];
    if (first == "-h" || first == "--help" || first == "help") return cmd;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // Looks through all arguments before any is parsed, so --help works even beside an invalid
    // option or without the required ones.
    for (const auto& a : rest) {
        if (a == "-h" || a == "--help") return cmd;
    }
    ArgReader in(rest);
    if (first == "client") {
        cmd.kind = Command::Kind::client;
        cmd.client = parse_client(in);
    } else if (first == "server") {
        cmd.kind = Command::Kind::server;
        cmd.server = parse_server(in);
    } else {
        throw std::invalid_argument("unknown command '" + first + "' (client or server)");
    }
    return cmd;
}

std::string usage_text() {
    // The defaults are written out by hand here: a change to a default constant or an option needs
    // the same change in this text.
    return R"(Usage:
  wstunnel client -L socks5://HOST:PORT [options] ws[s]://SERVER[:PORT]
  wstunnel server [options] ws[s]://LISTEN_HOST[:PORT]

Client options:
  -L socks5://HOST:PORT            local SOCKS5 listener (no authentication, CONNECT)
  -P, --http-upgrade-path-prefix P upgrade path /P/events (default v1)
  --tls-verify-certificate         verify the server's certificate and name
  --jwt-secret KEY                 HMAC key of the upgrade token
  --ping-interval SECONDS          keep-alive ping period (default 30)
  --threads N                      I/O threads
  --pool N                         connections kept ready for new tunnels (default 3, 0: none)
  --pool-idle SECONDS              a ready connection unused this long closes (default 20)
  --log-tunnels                    log every tunnel opened and how it was connected

Server options:
  --tls-certificate PEM            certificate chain (wss)
  --tls-private-key PEM            private key (wss)
  --map NAME:PORT=HOST:PORT        send requests for NAME:PORT to HOST:PORT (repeatable)
  --restrict-to HOST:PORT          allow only these requested targets (repeatable)
  -P, --http-upgrade-path-prefix P accept upgrades on /P/events only (default v1)
  --jwt-secret KEY                 HMAC key the upgrade token must be signed with
  --connect-timeout SECONDS        limit for reaching a target (default 10)
  --threads N                      I/O threads
)";
}

}  // namespace orvel::wstunnel
