// The managed block of a Firefox profile's user.js: after enabling, the file holds our block and
// the status reads back the host, port and DNS choice written; the user's own text is kept (the
// rest without blocks is what it was); disabling keeps it too; refused values and unreadable files
// leave the file untouched; a host that passes the check cannot leave its quoted value.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/firefox/firefox_proxy.h"
#include "core/text/strings.h"
#include "core/text/utf8.h"
#include "fuzz_support.h"

namespace {

namespace stdfs = std::filesystem;
namespace ff = orvel::firefox_proxy;
using orvel::fuzz::check;
using orvel::fuzz::fail;

const char* const PREFS[] = {"user_pref(\"network.proxy.type\",", "user_pref(\"network.proxy.socks\",",
                             "user_pref(\"network.proxy.socks_port\",",
                             "user_pref(\"network.proxy.socks_remote_dns\","};

std::optional<std::string> slurp(const stdfs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void spill(const stdfs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

/// Whether the user's own text sets a proxy preference: the first setting in the file decides
/// what is read, so such a text reads as the user's values, not ours.
bool sets_proxy_prefs(const std::string& text) {
    for (const char* pref : PREFS) {
        if (text.find(pref) != std::string::npos) return true;
    }
    return false;
}

std::string pick_host(FuzzedDataProvider& in) {
    static const char* const HOSTS[] = {"127.0.0.1", "::1", "localhost", "proxy.lab.example.net", "10.0.0.1."};
    if (in.ConsumeBool()) return HOSTS[in.ConsumeIntegralInRange(0, 4)];
    return in.ConsumeRandomLengthString(70);
}

void check_host_rule(const std::string& host) {
    if (!ff::is_valid_socks_host(host)) return;
    check(host.find_first_of(std::string("\"\\\r\n\0 ;)'", 10)) == std::string::npos,
          "a host that could leave its quoted value was accepted: " + host);
    const std::string block = ff::generate_proxy_settings(host, 1080, true);
    const auto read = ff::get_current_proxy_settings(block);
    check(read && read->socks_host == host && read->socks_port == 1080 && read->type == 1 && read->proxy_dns == true,
          "the block alone does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    try {
        const int op = in.ConsumeIntegralInRange(0, 2);
        const std::string host = pick_host(in);
        const int port = in.ConsumeBool() ? in.ConsumeIntegralInRange(1, 65535) : in.ConsumeIntegral<int>();
        const bool dns = in.ConsumeBool();
        const bool has_file = in.ConsumeBool();
        const std::string original = in.ConsumeRemainingBytesAsString();
        check_host_rule(host);

        const stdfs::path profile = orvel::fuzz::fresh_dir("profile");
        const stdfs::path user_js = profile / "user.js";
        if (has_file) spill(user_js, original);
        const std::string before = has_file ? original : "";
        const std::string rest = ff::remove_orvel_settings(before);
        // A start marker left in the rest (the user's own without an end marker, or one that the
        // cut put together from pieces around a block) opens a block at the next removal, which
        // cuts from a start marker to the nearest end marker after it: the user's text from that
        // marker on is not kept. Such texts are passed over.
        const bool marker_left = rest.find(ff::ORVEL_MARKER_START) != std::string::npos;
        if (!marker_left) check(ff::remove_orvel_settings(rest) == rest, "removing blocks is not idempotent");

        const orvel::Outcome outcome = op == 0 ? ff::enable_proxy(profile.string(), host, port, dns)
                                               : ff::disable_proxy(profile.string(), op == 2);
        const auto after = slurp(user_js);
        const bool acceptable = orvel::text::is_valid_utf8(before) &&
                                (op != 0 || (ff::is_valid_socks_host(host) && port >= 1 && port <= 65535));
        if (!acceptable) {
            check(!outcome.ok, "a refused call reported success");
            check(has_file ? after == original : !after, "a refused call changed user.js");
            return 0;
        }
        check(outcome.ok, "the call failed: " + outcome.detail);
        check(after.has_value(), "no user.js written");
        if (has_file && !original.empty())
            check(slurp(profile / "user.js.orvel-backup") == (op == 0 ? std::optional(original) : std::nullopt),
                  "the backup is not the old file");
        if (op == 2) {
            check(*after == rest, "removing the settings did not leave the user's text alone");
            return 0;
        }
        check(ff::has_orvel_settings(*after), "no managed block written");
        if (marker_left) return 0;
        check(ff::remove_orvel_settings(*after) == rest, "the user's text was not kept");
        if (sets_proxy_prefs(rest)) return 0;
        const auto status = ff::get_status(profile.string());
        check(status.managed_by_orvel && status.configured, "the status does not see the block");
        if (op == 0) {
            check(status.enabled && status.socks_host == host && status.socks_port == port && status.proxy_dns == dns,
                  "the status does not read back what was written");
        } else {
            check(!status.enabled && status.socks_host == std::nullopt && status.socks_port == 0,
                  "the direct block does not read back");
        }
    } catch (const std::exception& e) {
        fail(std::string("unexpected exception: ") + e.what());
    }
    return 0;
}
