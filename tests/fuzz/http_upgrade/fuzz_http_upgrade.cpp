// The WebSocket handshake's HTTP side: any bytes are either parsed or refused with
// std::invalid_argument, never anything else; what the writers produce parses back to what they
// were given; the bearer token is found in any protocol list that holds one.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "http_upgrade.h"

namespace {

namespace ws = orvel::wstunnel;
using orvel::fuzz::check;
using orvel::fuzz::fail;

/// The fuzzer's bytes cut down to the characters `allowed` holds (and never empty).
std::string made_of(FuzzedDataProvider& in, const std::string& allowed, std::size_t max) {
    std::string out;
    // The result may be much shorter than `max`, because bytes outside `allowed` are dropped and
    // not replaced.
    for (const char c : in.ConsumeRandomLengthString(max)) {
        if (allowed.find(c) != std::string::npos) out += c;
    }
    // Falls back to the first allowed character, so `allowed` must not be empty. With ALNUM in
    // front, input without a usable byte gives "a".
    return out.empty() ? std::string(1, allowed[0]) : out;
}

const std::string ALNUM = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

void parse_anything(const std::string& block) {
    // Each parser has its own try, so a refusal by the first does not skip the second.
    // std::invalid_argument derives from std::exception, so its handler has to come first.
    try {
        ws::parse_upgrade_request(block);
    } catch (const std::invalid_argument&) {
    } catch (const std::exception& e) {
        fail(std::string("request parser threw something else: ") + e.what());
    }
    try {
        ws::parse_upgrade_response(block);
    } catch (const std::invalid_argument&) {
    } catch (const std::exception& e) {
        fail(std::string("response parser threw something else: ") + e.what());
    }
    if (const auto token = ws::bearer_token(block)) {
        check(token->find(',') == std::string::npos, "a bearer token spans a comma");
        // The token must stand in the input directly behind its prefix, which rules out text put
        // together from separate pieces.
        check(block.find("authorization.bearer." + *token) != std::string::npos, "a bearer token from nowhere");
    }
}

void round_trips(FuzzedDataProvider& in) {
    const std::string path = "/" + made_of(in, ALNUM + "-._~/%?=&", 60);
    const std::string host = made_of(in, ALNUM + ".-:[]", 40);
    const std::string key = made_of(in, ALNUM + "+/=", 30);
    // The alphabet has no comma or blank, so the token stays a single item of the protocol list.
    const std::string token = made_of(in, ALNUM + "-_.", 200);
    // Here even std::invalid_argument is a failure, unlike in parse_anything: the input comes from
    // our own writers.
    try {
        const auto request = ws::parse_upgrade_request(ws::format_upgrade_request(path, host, key, token));
        check(request.method == "GET" && request.target == path && request.websocket_upgrade &&
                  request.version == "13" && request.key == key,
              "a written request reads back differently");
        check(ws::bearer_token(request.protocol) == token, "the token does not come back from the request");

        const std::string accept = made_of(in, ALNUM + "+/=", 30);
        const auto answer = ws::parse_upgrade_response(ws::format_switching_protocols(accept));
        check(answer.status == 101 && answer.accept == accept && answer.protocol == "v1",
              "a written answer reads back differently");

        const std::string reason = in.ConsumeRandomLengthString(100);
        const std::string refusal = ws::format_bad_request(reason);
        // Cuts after the first blank line, the 4 being the length of its "\r\n\r\n", so the parser
        // gets the header alone. A reason of 10 bytes must then announce a content length of 11.
        const auto refused = ws::parse_upgrade_response(refusal.substr(0, refusal.find("\r\n\r\n") + 4));
        check(refused.status == 400 && refused.content_length == reason.size() + 1, "a written refusal reads wrong");
    } catch (const std::exception& e) {
        fail(std::string("a written handshake does not parse: ") + e.what());
    }

    // Items around the token: blanks and other protocols do not hide it.
    const std::string before = in.ConsumeBool() ? "v1, " : "";
    const std::string after = in.ConsumeBool() ? " ,\tx" : "";
    // With both extras and the token "abc" the list reads "v1,  authorization.bearer.abc ,\tx", so
    // blanks and a tab around the commas must not end up in the token.
    check(ws::bearer_token(before + " authorization.bearer." + token + after) == token, "the token was not found");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The same bytes serve twice: first whole as raw text, then as the source of choices for the
    // written messages.
    parse_anything(std::string(reinterpret_cast<const char*>(data), size));
    FuzzedDataProvider in(data, size);
    round_trips(in);
    return 0;
}
