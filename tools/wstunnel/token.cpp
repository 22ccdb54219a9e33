#include "token.h"

#if !defined(_WIN32)
#include <sys/random.h>
#endif

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace orvel::wstunnel {
namespace {

constexpr const char* WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Digests are fetched once. The one-shot HMAC() and SHA1() look theirs up by name on every call,
// under the library's locks, which on a new tunnel's path (caches cold) cost tens of microseconds.
const EVP_MD* sha256() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

const EVP_MD* sha1() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

struct DigestContextFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

DigestContext new_digest_context() {
    DigestContext c(EVP_MD_CTX_new());
    if (!c) throw std::runtime_error("out of memory for a digest");
    return c;
}

// HMAC-SHA256 (RFC 2104) with the key absorbed once: a call copies the two prepared states.
class KeyedHmac final {
public:
    explicit KeyedHmac(std::string_view key) : key_(key) {
        std::array<unsigned char, BLOCK> block{};
        if (key.size() > BLOCK) {
            unsigned int n = 0;
            if (!EVP_Digest(key.data(), key.size(), block.data(), &n, sha256(), nullptr))
                throw std::runtime_error("HMAC-SHA256 failed");
        } else {
            std::copy(key.begin(), key.end(), block.begin());
        }
        prepare(*inner_, block, 0x36);
        prepare(*outer_, block, 0x5c);
        OPENSSL_cleanse(block.data(), block.size());
    }
    KeyedHmac(const KeyedHmac&) = delete;
    KeyedHmac& operator=(const KeyedHmac&) = delete;
    ~KeyedHmac() { OPENSSL_cleanse(key_.data(), key_.size()); }

    bool has_key(std::string_view key) const {
        return key.size() == key_.size() && CRYPTO_memcmp(key.data(), key_.data(), key.size()) == 0;
    }

    std::string sign(std::string_view data) {
        unsigned char inner[EVP_MAX_MD_SIZE];
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int inner_size = 0;
        unsigned int size = 0;
        const bool ok = EVP_MD_CTX_copy_ex(work_.get(), inner_.get()) &&
                        EVP_DigestUpdate(work_.get(), data.data(), data.size()) &&
                        EVP_DigestFinal_ex(work_.get(), inner, &inner_size) &&
                        EVP_MD_CTX_copy_ex(work_.get(), outer_.get()) &&
                        EVP_DigestUpdate(work_.get(), inner, inner_size) && EVP_DigestFinal_ex(work_.get(), out, &size);
        if (!ok) throw std::runtime_error("HMAC-SHA256 failed");
        return std::string(reinterpret_cast<const char*>(out), size);
    }

private:
    static constexpr std::size_t BLOCK = 64;

    static void prepare(EVP_MD_CTX& context, const std::array<unsigned char, BLOCK>& key, unsigned char pad) {
        std::array<unsigned char, BLOCK> padded;
        for (std::size_t i = 0; i < BLOCK; ++i) padded[i] = key[i] ^ pad;
        const bool ok = EVP_DigestInit_ex(&context, sha256(), nullptr) &&
                        EVP_DigestUpdate(&context, padded.data(), padded.size());
        OPENSSL_cleanse(padded.data(), padded.size());
        if (!ok) throw std::runtime_error("HMAC-SHA256 failed");
    }

    std::string key_;
    DigestContext inner_ = new_digest_context();
    DigestContext outer_ = new_digest_context();
    DigestContext work_ = new_digest_context();
};

// One prepared key per thread: a digest context is not shared between threads, and each end
// signs with the one secret it was started with.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    thread_local std::unique_ptr<KeyedHmac> prepared;
    if (!prepared || !prepared->has_key(key)) prepared = std::make_unique<KeyedHmac>(key);
    return prepared->sign(data);
}

// Straight from the system's generator where it has one: the library's costs several times as
// much per call, and every tunnel draws twice on its way to its first byte.
std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
#if defined(_WIN32)
    const bool ok = RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) == 1;
#else
    const bool ok = n <= 256 && ::getentropy(out.data(), n) == 0;
#endif
    if (!ok) throw std::runtime_error("no random bytes");
    return out;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

/// The member `name` of `value` when `value` is an object that has it, else null.
const nlohmann::json* member(const nlohmann::json& value, const char* name) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

}  // namespace

std::string base64_encode(std::string_view data, bool url_alphabet) {
    const char* alphabet = url_alphabet ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const std::uint32_t v =
            (std::uint8_t(data[i]) << 16) | (std::uint8_t(data[i + 1]) << 8) | std::uint8_t(data[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint8_t(data[i]) << 16;
        if (rest == 2) v |= std::uint8_t(data[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
        if (!url_alphabet) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const int v = base64_value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::string sign_token(std::string_view header_json, std::string_view claims_json, const std::string& secret) {
    const std::string signing_input = base64_encode(header_json, true) + "." + base64_encode(claims_json, true);
    return signing_input + "." + base64_encode(hmac_sha256(secret, signing_input), true);
}

std::string make_upgrade_token(const std::string& host, std::uint16_t port, const std::string& secret) {
    nlohmann::ordered_json claims;
    claims["id"] = random_uuid();
    claims["p"] = {{"Tcp", {{"proxy_protocol", false}}}};
    claims["r"] = host;
    claims["rp"] = port;
    // A SOCKS5 client may ask for any bytes as a name: bytes that are not UTF-8 are replaced (such a
    // name resolves nowhere) rather than thrown out of the tunnel's event loop.
    const std::string claims_text = claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return sign_token(R"({"alg":"HS256","typ":"JWT"})", claims_text, secret);
}

TunnelTarget verify_upgrade_token(std::string_view token, const std::string& secret) {
    const auto dot1 = token.find('.');
    const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
        throw std::invalid_argument("malformed token");
    const auto header = base64_decode(token.substr(0, dot1));
    const auto claims_text = base64_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
    const auto signature = base64_decode(token.substr(dot2 + 1));
    if (!header || !claims_text || !signature) throw std::invalid_argument("malformed token");

    // Every member is looked up and its type tested before it is read: the peer chooses the
    // JSON, and a typed accessor on the wrong type would throw something other than a refusal.
    const auto head = nlohmann::json::parse(*header, nullptr, false);
    const nlohmann::json* alg = member(head, "alg");
    if (!alg || !alg->is_string() || alg->get_ref<const std::string&>() != "HS256")
        throw std::invalid_argument("token algorithm not HS256");
    const std::string expected = hmac_sha256(secret, token.substr(0, dot2));
    if (signature->size() != expected.size() || CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
        throw std::invalid_argument("bad token signature");

    const auto claims = nlohmann::json::parse(*claims_text, nullptr, false);
    if (!claims.is_object()) throw std::invalid_argument("malformed token claims");
    const nlohmann::json* p = member(claims, "p");
    const nlohmann::json* tcp = p ? member(*p, "Tcp") : nullptr;
    if (!tcp || !tcp->is_object()) throw std::invalid_argument("only TCP tunnels");
    const nlohmann::json* r = member(claims, "r");
    const nlohmann::json* rp = member(claims, "rp");
    const nlohmann::json* id = member(claims, "id");
    if (id && !id->is_string()) throw std::invalid_argument("malformed token claims");
    if (!r || !r->is_string() || !rp || !rp->is_number_unsigned())
        throw std::invalid_argument("token names no valid target");
    const auto& host = r->get_ref<const std::string&>();
    const auto port = rp->get<std::uint64_t>();
    // A name cut short at a NUL would be resolved as some other name than the one checked.
    if (host.empty() || host.find('\0') != std::string::npos || port == 0 || port > 65535)
        throw std::invalid_argument("token names no valid target");
    TunnelTarget target;
    target.host = host;
    target.port = static_cast<std::uint16_t>(port);
    if (id) target.id = id->get_ref<const std::string&>();
    return target;
}

std::string websocket_accept(std::string_view key) {
    const std::string input = std::string(key) + WEBSOCKET_GUID;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!EVP_Digest(input.data(), input.size(), digest, &size, sha1(), nullptr))
        throw std::runtime_error("SHA-1 failed");
    return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size), false);
}

std::string random_websocket_key() { return base64_encode(random_bytes(16), false); }

std::string random_uuid() {
    std::string b = random_bytes(16);
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[(std::uint8_t(b[i]) >> 4) & 15];
        out += hex[std::uint8_t(b[i]) & 15];
    }
    return out;
}

}  // namespace orvel::wstunnel
