/*
 * Asks a web address for the newest version number, compares it with the running one, and finds
 * the local update guide. check_for_update drives the first part: it normalizes the current
 * version, fetches the body through libcurl, normalizes that too and compares the two part by
 * part. A TLS failure on an https address gets a second try through the curl program. Inside,
 * failures travel as exceptions; check_for_update turns them into the error field of its result,
 * which format_update_message puts into words. The search for the guide is separate and uses no
 * network.
 */
#include "core/update/version_check.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/app/build_info.h"
#include "core/process/run.h"
#include "core/text/strings.h"
#include "core/tunnel/tunnel_probe.h"

namespace orvel {

namespace {

// The version file is one short line; anything much larger is not one.
constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// The digits-and-dots part of "  v5.1.2\n", or none. Scanned by hand: a recursive regex engine
/// can exhaust the stack on a long body from the server.
std::optional<std::string> version_part(const std::string& text) {
    // For "  v5.1.2\n" the blanks and the v move i to 3, the loop stops at 8, and the newline
    // takes i to 9, the length; the result is the five characters from 3 on.
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && is_blank(text[i])) ++i;
    if (i < n && (text[i] == 'v' || text[i] == 'V')) ++i;
    const std::size_t start = i;
    for (;;) {
        const std::size_t digits = i;
        while (i < n && is_digit(text[i])) ++i;
        // Each round must take at least one digit, so an empty text, ".5", "5." and "5..1" all
        // give none.
        if (i == digits) return std::nullopt;
        if (i < n && text[i] == '.') {
            ++i;
            continue;
        }
        break;
    }
    const std::size_t end = i;
    while (i < n && is_blank(text[i])) ++i;
    // Only blanks may follow the number: "5.1.2-beta" gives none rather than 5.1.2.
    if (i != n) return std::nullopt;
    return text.substr(start, end - start);
}

/// "007" -> "7", "0" -> "0".
std::string without_leading_zeros(const std::string& digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

// Parts stay strings, so a number of any length can be compared without overflow. A malformed
// version throws std::invalid_argument from normalize_version.
std::vector<std::string> version_parts(const std::string& version) {
    std::vector<std::string> parts;
    std::istringstream in(normalize_version(version));
    for (std::string part; std::getline(in, part, '.');) parts.push_back(without_leading_zeros(part));
    return parts;
}

// Relies on both sides having no leading zeros: then the longer number is the larger, as with "10"
// and "9", and for equal lengths the character order is the numeric order.
int compare_numbers(const std::string& left, const std::string& right) {
    if (left.size() != right.size()) return left.size() < right.size() ? -1 : 1;
    const int order = left.compare(right);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

void init_curl_once() {
    static std::once_flag once;
    // Concurrent first calls wait here until the one initialization is done, which must happen
    // before a handle is created.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
    std::string text;
    bool too_large = false;
};

extern "C" std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t n = size * count;
    // Checked before appending, so text stays within the limit: exactly 65536 bytes pass, one more
    // does not. Returning 0 for a non-empty chunk makes libcurl abort with a write error, and
    // too_large keeps the real reason for fetch_body.
    if (body->text.size() + n > MAX_BODY_BYTES) {
        body->too_large = true;
        return 0;
    }
    body->text.append(data, n);
    return n;
}

// Decides which exception fetch_body throws: a TlsError lets fetch_latest_version try the curl
// program, while other failures end the fetch.
bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return true;
        default:
            return false;
    }
}

/// Runs the transfer, looking at `cancelled` at least every CANCEL_POLL (the desktop's worker
/// must end at once when its window closes).
CURLcode perform(CURL* h, const CancelCheck& cancelled) {
    if (!cancelled) return curl_easy_perform(h);
    const std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi(curl_multi_init(), curl_multi_cleanup);
    if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode code = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            code = CURLE_RECV_ERROR;
            break;
        }
        if (running == 0) {
            int left = 0;
            // CURLM_OK above says only that the multi handle worked; whether the transfer itself
            // succeeded is found in its DONE message.
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
                if (message->msg == CURLMSG_DONE) code = message->data.result;
            break;
        }
        // Looked at after the finished test, so a transfer that has just completed keeps its
        // result even if a cancel arrives.
        if (cancelled()) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(CANCEL_POLL.count()), nullptr);
    }
    // Every way out of the loop passes here: the easy handle belongs to the caller and must be
    // detached before either handle is cleaned up.
    curl_multi_remove_handle(multi.get(), h);
    return code;
}

/// One GET of `url` through libcurl, certificates checked against the system's trust store.
std::string fetch_body(const std::string& url, int timeout, const CancelCheck& cancelled) {
    init_curl_once();
    const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw NetworkError("could not start an HTTP request");
    char error[CURL_ERROR_SIZE] = {};
    Body body;
    // Zero would switch off the low-speed check and give libcurl's long default for connecting, so
    // one second is the least.
    const long seconds = std::max(timeout, 1);
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_USERAGENT, VERSION_CHECK_USER_AGENT);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // The address may come from the environment: only web addresses, never file:// or others.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The connect (TLS handshake included) and every wait for data are bounded, not the whole.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, seconds);
    // Less than one byte per second for the whole period ends the transfer. With a timeout of 10,
    // a ten-second stall fails, while a slow but steady answer may take longer than 10 seconds in
    // all.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // the desktop runs this on a worker thread
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

    const CURLcode code = perform(h, cancelled);
    if (code == CURLE_ABORTED_BY_CALLBACK) throw NetworkError("cancelled");
    if (code != CURLE_OK) {
        // Must come before the general text, which would speak only of a failed write.
        if (body.too_large) throw NetworkError("the version file is larger than expected");
        const std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
        if (is_tls_failure(code) || text.find("CERTIFICATE_VERIFY_FAILED") != std::string::npos) throw TlsError(text);
        throw NetworkError(text);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // libcurl counts a 404 as a successful transfer here, so without this test the error page
    // would be parsed as a version.
    if (status >= 400) throw NetworkError("HTTP error " + std::to_string(status));
    return body.text;
}

std::optional<std::filesystem::path> own_executable_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

}  // namespace

std::string get_version_check_url() {
    const char* value = std::getenv("ORVEL_VERSION_CHECK_URL");
    // A variable that is set but empty gives an empty address, not the default;
    // fetch_latest_version reports that as an error.
    return value ? std::string(value) : DEFAULT_VERSION_CHECK_URL;
}

std::string normalize_version(const std::string& version) {
    const auto part = version_part(version);
    if (!part) throw std::invalid_argument("invalid version string: " + quoted_form(version));
    return *part;
}

std::vector<unsigned long long> version_tuple(const std::string& version) {
    std::vector<unsigned long long> numbers;
    // std::stoull throws std::out_of_range for a part too large for the type; compare_versions has
    // no such limit.
    for (const std::string& part : version_parts(version)) numbers.push_back(std::stoull(part));
    return numbers;
}

int compare_versions(const std::string& left, const std::string& right) {
    std::vector<std::string> a = version_parts(left);
    std::vector<std::string> b = version_parts(right);
    const std::size_t n = std::max(a.size(), b.size());
    // Missing parts count as zero, so "5.1" equals "5.1.0". For "5.10" against "5.9" the first
    // parts tie and the second decides by length, giving 1.
    a.resize(n, "0");
    b.resize(n, "0");
    for (std::size_t i = 0; i < n; ++i) {
        const int order = compare_numbers(a[i], b[i]);
        if (order != 0) return order;
    }
    return 0;
}

bool is_newer_version(const std::string& latest, const std::string& current) {
    return compare_versions(latest, current) == 1;
}

std::string _fetch_version_body_with_curl(const std::string& url, int timeout, const CancelCheck& cancelled) {
    // curl takes "--max-time 0" as no limit at all: the time-out is at least a second, as for the
    // first request. curl's --max-time bounds the run; the outer limit only guards against a hang.
    const int seconds = std::max(timeout, 1);
    // The extra minute lets curl reach its own limit first and report it in its own words.
    const auto limit = std::chrono::seconds(seconds + 60);
    process::RunOptions options;
    options.cancelled = cancelled;
    const process::RunResult result =
        process::run({"curl", "-fsSL", "--max-time", std::to_string(seconds), url},
                     std::chrono::duration_cast<std::chrono::milliseconds>(limit), options);
    if (!result.started) throw NetworkError("curl could not be started");
    // With -f, curl also exits with a failure code on an HTTP error status, so an error page is
    // not returned as a body.
    if (result.exit_code != 0) {
        // -s keeps curl quiet on success, so the captured text is its error message here.
        const std::string message = text::trim(result.output);
        throw NetworkError(message.empty() ? "curl exited with code " + std::to_string(result.exit_code) : message);
    }
    return result.output;
}

std::string fetch_latest_version(const std::optional<std::string>& url, int timeout, const CancelCheck& cancelled) {
    const std::string address = url && !url->empty() ? *url : get_version_check_url();
    if (address.empty()) throw NetworkError("no version check address (ORVEL_VERSION_CHECK_URL is empty)");
    std::string body;
    try {
        body = fetch_body(address, timeout, cancelled);
    } catch (const TlsError& tls) {
        // A trust store that libcurl cannot use but the curl program can (a corporate proxy's CA,
        // an older system) still gets an answer. curl only sees a web address, never an option.
        const std::string scheme = text::to_lower(address.substr(0, 8));
        if (scheme != "https://") throw;
        try {
            body = _fetch_version_body_with_curl(address, timeout, cancelled);
        } catch (const NetworkError&) {
            // Names the first failure explicitly, because a bare throw here would rethrow the curl
            // program's error instead.
            throw tls;
        }
    }
    return normalize_version(body);
}

UpdateCheckResult check_for_update(const std::string& current_version, const std::optional<std::string>& url,
                                   int timeout, const CancelCheck& cancelled) {
    UpdateCheckResult result;
    // The raw text is stored first, so the result still shows it when normalizing fails.
    result.current_version = current_version;
    result.upgrade_url = UPGRADE_INFO_URL;
    try {
        result.version_check_url = url && !url->empty() ? *url : get_version_check_url();
        // Done before the fetch, so a malformed current version fails without a network request.
        const std::string current = normalize_version(current_version);
        result.current_version = current;
        const std::string latest = fetch_latest_version(result.version_check_url, timeout, cancelled);
        result.latest_version = latest;
        result.update_available = is_newer_version(latest, current);
    } catch (const std::exception& failure) {
        // Keeps the rule that a result with an error carries neither a latest version nor an
        // available update, however far the steps above had come.
        result.latest_version.reset();
        result.update_available = false;
        result.error = failure.what();
    } catch (...) {
        result.latest_version.reset();
        result.update_available = false;
        result.error = "unknown failure";
    }
    return result;
}

UpdateGuideSearch default_update_guide_search() {
    UpdateGuideSearch search;
    search.packaged = is_packaged_build();
    if (const auto dir = own_executable_dir()) search.executable_dir = *dir;
#if defined(ORVEL_RESOURCES_DIR)
    search.code_parent_dir = ORVEL_RESOURCES_DIR;
#endif
    std::error_code ec;
    // On failure this leaves an empty path, which find_update_guide_path skips.
    search.working_dir = std::filesystem::current_path(ec);
    return search;
}

std::optional<std::filesystem::path> find_update_guide_path(const UpdateGuideSearch& search) {
    std::vector<std::filesystem::path> candidates;
    // Order is priority, as the first existing file wins: the unpacked and executable directories
    // for packaged builds, then the code's parent, then the working directory.
    if (search.packaged && search.unpack_dir) {
        candidates.push_back(*search.unpack_dir / "Docs" / UPDATE_GUIDE_FILENAME);
        candidates.push_back(*search.unpack_dir / UPDATE_GUIDE_FILENAME);
    }
    if (search.packaged && !search.executable_dir.empty()) {
        candidates.push_back(search.executable_dir / "Docs" / UPDATE_GUIDE_FILENAME);
        candidates.push_back(search.executable_dir / UPDATE_GUIDE_FILENAME);
    }
    // An empty directory must be skipped: joined with "Docs" it would become a relative path and
    // silently search the working directory.
    if (!search.code_parent_dir.empty()) candidates.push_back(search.code_parent_dir / "Docs" / UPDATE_GUIDE_FILENAME);
    if (!search.working_dir.empty()) candidates.push_back(search.working_dir / "Docs" / UPDATE_GUIDE_FILENAME);
    for (const auto& candidate : candidates) {
        const auto path = candidate.lexically_normal();
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec)) return path;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_update_guide_path() {
    return find_update_guide_path(default_update_guide_search());
}

std::string load_update_guide_text() {
    const auto path = find_update_guide_path();
    if (!path) throw std::runtime_error("Updating_ORVEL.md not found. Browse binaries at: " + BINARY_REPO_BROWSE_URL);
    std::ifstream in(*path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + path->string());
    std::ostringstream text;
    // Inserting an empty file's buffer sets the stream's failbit but throws nothing, so an empty
    // guide gives an empty string.
    text << in.rdbuf();
    return text.str();
}

std::string format_update_message(const UpdateCheckResult& result) {
    // The error comes first, because a failed check also has update_available false and would
    // otherwise read as being up to date.
    if (result.error) return "Could not check for updates: " + *result.error;
    const std::string current = result.current_version.empty() ? "unknown" : result.current_version;
    if (result.update_available && result.latest_version)
        return "Update available: ORVEL " + *result.latest_version + " (you are running " + current + ")";
    return "You are running the latest published ORVEL client (" + current + ").";
}

}  // namespace orvel
