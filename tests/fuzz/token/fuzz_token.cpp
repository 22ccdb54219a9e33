// The upgrade token: a token of any bytes is verified or refused with std::invalid_argument; a
// correctly signed token is accepted exactly when its header says HS256 and its claims name a TCP
// target (host and port 1-65535), and then gives that target; a made token verifies to what it was
// made for (a name that is not UTF-8 with its bad bytes replaced) and only with its own secret;
// base64 decodes what it encodes.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "core/text/strings.h"
#include "core/text/utf8.h"
#include "fuzz_support.h"
#include "token.h"

namespace {

namespace ws = orvel::wstunnel;
using nlohmann::json;
using orvel::fuzz::check;
using orvel::fuzz::fail;

std::string sign(const std::string& secret, const std::string& input) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
    return std::string(reinterpret_cast<const char*>(out), len);
}

/// What a verifier must find in a correctly signed token, decided from the texts alone.
std::optional<ws::TunnelTarget> expected_target(const std::string& header_text, const std::string& claims_text) {
    const auto head = json::parse(header_text, nullptr, false);
    if (!head.is_object() || !head.contains("alg") || head["alg"] != "HS256") return std::nullopt;
    const auto claims = json::parse(claims_text, nullptr, false);
    if (!claims.is_object() || !claims.contains("p") || !claims["p"].is_object() || !claims["p"].contains("Tcp") ||
        !claims["p"]["Tcp"].is_object())
        return std::nullopt;
    if (claims.contains("id") && !claims["id"].is_string()) return std::nullopt;
    if (!claims.contains("r") || !claims["r"].is_string() || claims["r"].get<std::string>().empty() ||
        claims["r"].get<std::string>().find('\0') != std::string::npos)
        return std::nullopt;
    if (!claims.contains("rp") || !claims["rp"].is_number_unsigned()) return std::nullopt;
    const auto port = claims["rp"].get<std::uint64_t>();
    if (port == 0 || port > 65535) return std::nullopt;
    ws::TunnelTarget target;
    target.host = claims["r"].get<std::string>();
    target.port = static_cast<std::uint16_t>(port);
    if (claims.contains("id") && claims["id"].is_string()) target.id = claims["id"].get<std::string>();
    return target;
}

/// Verifies; none for a refusal, and a finding for anything but std::invalid_argument.
std::optional<ws::TunnelTarget> verify(const std::string& token, const std::string& secret) {
    try {
        return ws::verify_upgrade_token(token, secret);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

void check_signed(FuzzedDataProvider& in) {
    const std::string secret = in.ConsumeRandomLengthString(40);
    const std::string header_text = in.ConsumeRandomLengthString(200);
    const std::string claims_text = in.ConsumeRandomLengthString(400);
    const std::string input = ws::base64_encode(header_text, true) + "." + ws::base64_encode(claims_text, true);
    const std::string token = input + "." + ws::base64_encode(sign(secret, input), true);

    const auto expected = expected_target(header_text, claims_text);
    const auto got = verify(token, secret);
    check(got.has_value() == expected.has_value(),
          std::string(got ? "accepted" : "refused") + " a signed token: " + header_text + " / " + claims_text);
    if (got) {
        check(got->host == expected->host && got->port == expected->port && got->id == expected->id,
              "a signed token gives another target");
        // Any changed byte of the signature part is refused.
        std::string forged = token;
        const std::size_t at = input.size() + 1 + in.ConsumeIntegralInRange<std::size_t>(0, 41);
        forged[at] = forged[at] == 'A' ? 'B' : 'A';
        check(!verify(forged, secret), "a forged signature was accepted");
        check(!verify(token, secret + "x"), "a token was accepted with another secret");
    }
}

void check_made(FuzzedDataProvider& in) {
    const std::string secret = in.ConsumeRandomLengthString(40);
    const std::string host = in.ConsumeRandomLengthString(255);
    const auto port = in.ConsumeIntegralInRange<std::uint16_t>(1, 65535);
    const std::string token = ws::make_upgrade_token(host, port, secret);
    const auto target = verify(token, secret);
    if (host.empty() || host.find('\0') != std::string::npos) {
        check(!target, "a token for an empty or NUL-holding host was accepted");
        return;
    }
    check(target && target->port == port && target->id.size() == 36, "a made token does not verify");
    // A name that is not UTF-8 cannot travel in JSON as it is; its bad bytes arrive replaced.
    if (orvel::text::is_valid_utf8(host))
        check(target->host == host, "a made token carries another host");
    else
        check(target->host.find("\xEF\xBF\xBD") != std::string::npos, "a bad name arrives unmarked");
    check(!verify(token, secret + "!"), "a made token was accepted with another secret");
}

void check_base64(const std::string& bytes) {
    for (const bool url : {false, true}) {
        const std::string text = ws::base64_encode(bytes, url);
        check(ws::base64_decode(text) == bytes, "base64 does not decode what it encoded");
    }
    if (const auto decoded = ws::base64_decode(bytes)) {
        check(ws::base64_decode(ws::base64_encode(*decoded, true)) == decoded, "decoded base64 does not survive");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        check_base64(bytes);
        verify(bytes, "secret");
        FuzzedDataProvider in(data, size);
        if (in.ConsumeBool())
            check_signed(in);
        else
            check_made(in);
    } catch (const std::exception& e) {
        fail(std::string("unexpected exception: ") + e.what());
    }
    return 0;
}
