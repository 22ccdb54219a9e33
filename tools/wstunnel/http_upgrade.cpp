// The only translation unit that includes Beast: its parser is thorough, and slow to compile.
#include "http_upgrade.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <stdexcept>

namespace orvel::wstunnel {
namespace http = boost::beast::http;
namespace {

// Takes the whole header block in a single put, so an incomplete block is an error here and not a
// reason to wait for more. Both parse functions go through it and read the parser only after it
// returns, when the header is known to be complete.
template <class Parser>
void feed(Parser& parser, std::string_view block) {
    // Has to come before put: the parser's own default limit is smaller, and a longer block that
    // MAX_HEADER_BLOCK allows would be refused.
    parser.header_limit(MAX_HEADER_BLOCK);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(block.data(), block.size()), ec);
    // need_more only means that the block ended early; it passes here so that the next check
    // reports it as incomplete, not malformed.
    if (ec && ec != http::error::need_more) throw std::invalid_argument("malformed HTTP header: " + ec.message());
    if (!parser.is_header_done()) throw std::invalid_argument("incomplete HTTP header");
}

// Compares item by item and without regard to case, because Connection is a list: "keep-alive,
// Upgrade" contains the token "upgrade", though the whole strings differ.
bool has_token(std::string_view list, std::string_view token) {
    for (const auto& item : http::token_list(boost::beast::string_view(list.data(), list.size()))) {
        if (boost::beast::iequals(item, boost::beast::string_view(token.data(), token.size()))) return true;
    }
    return false;
}

// Takes the first field of that name. An absent field and an empty one both give "", so callers
// cannot tell them apart.
std::string field(const http::fields& fields, http::field name) {
    const auto it = fields.find(name);
    return it == fields.end() ? std::string() : std::string(it->value());
}

}  // namespace

// Throws only for a block that does not parse or has another HTTP version. A wrong method, a
// missing key or absent upgrade headers are returned as found, for the caller to judge.
UpgradeRequest parse_upgrade_request(std::string_view block) {
    http::request_parser<http::empty_body> parser;
    feed(parser, block);
    const auto& req = parser.get();
    // Beast gives the version as major * 10 + minor, so HTTP/1.0 would be 10.
    if (req.version() != 11) throw std::invalid_argument("not HTTP/1.1");
    UpgradeRequest out;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    out.websocket_upgrade = boost::beast::iequals(field(req, http::field::upgrade), "websocket") &&
                            has_token(field(req, http::field::connection), "upgrade");
    out.version = field(req, http::field::sec_websocket_version);
    out.key = field(req, http::field::sec_websocket_key);
    out.protocol = field(req, http::field::sec_websocket_protocol);
    // A missing Content-Length counts as 0. Transfer-Encoding counts by its mere presence, as it
    // announces no length.
    out.has_body = req.count(http::field::transfer_encoding) > 0 || parser.content_length().value_or(0) > 0;
    return out;
}

// A status other than 101 does not throw: the caller gets it together with content_length, which
// stays 0 when the answer names no length.
UpgradeResponse parse_upgrade_response(std::string_view block) {
    http::response_parser<http::empty_body> parser;
    feed(parser, block);
    const auto& res = parser.get();
    UpgradeResponse out;
    out.status = static_cast<int>(res.result_int());
    out.accept = field(res, http::field::sec_websocket_accept);
    out.protocol = field(res, http::field::sec_websocket_protocol);
    if (const auto length = parser.content_length()) out.content_length = static_cast<std::size_t>(*length);
    return out;
}

// The first item with the prefix wins, compared case-sensitively. For "v1,
// authorization.bearer.abc" the first round looks at "v1", the second starts after the comma,
// trims the space and returns "abc". A prefix with nothing behind it gives an empty token, not
// nullopt.
std::optional<std::string> bearer_token(std::string_view protocol_value) {
    constexpr std::string_view prefix = "authorization.bearer.";
    std::size_t pos = 0;
    // pos may equal the size, after a trailing comma or for an empty value; that round sees one
    // empty item. The last round sets pos to size + 1, which ends the loop.
    while (pos <= protocol_value.size()) {
        auto end = protocol_value.find(',', pos);
        if (end == std::string_view::npos) end = protocol_value.size();
        std::string_view item = protocol_value.substr(pos, end - pos);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.substr(0, prefix.size()) == prefix) return std::string(item.substr(prefix.size()));
        pos = end + 1;
    }
    return std::nullopt;
}

// The arguments go in verbatim, so none may contain a line break, and path must bring its leading
// slash. The token travels as a second offered subprotocol, in the form bearer_token looks for.
std::string format_upgrade_request(const std::string& path, const std::string& host_header, const std::string& key,
                                   const std::string& token) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host_header +
           "\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key +
           "\r\nSec-WebSocket-Protocol: v1, authorization.bearer." + token + "\r\n\r\n";
}

// Selects only v1 from the offered subprotocols, so the token is not sent back.
std::string format_switching_protocols(const std::string& accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: " +
           accept + "\r\nSec-WebSocket-Protocol: v1\r\n\r\n";
}

std::string format_bad_request(std::string_view reason) {
    // The 1 added is the newline after the reason: a reason of 5 characters gives Content-Length
    // 6.
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(reason.size() + 1) + "\r\nConnection: close\r\n\r\n" + std::string(reason) + "\n";
}

}  // namespace orvel::wstunnel
