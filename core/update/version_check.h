#pragma once
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app/cancel.h"
#include "core/app/lab_settings.h"

// The update check: the published client version, fetched over HTTPS, compared with ours.

namespace orvel {

inline const std::string DEFAULT_VERSION_CHECK_URL =
    std::string("https://") + VERSION_CHECK_HOST + "/repository/ws-vyp/binary/orvel_ver";
inline constexpr int DEFAULT_TIMEOUT_SECONDS = 10;
inline const std::string BINARY_REPO_BROWSE_URL =
    std::string("https://") + BINARY_REPO_HOST + "/service/rest/repository/browse/ws-vyp/binary/";
inline const std::string UPGRADE_INFO_URL = BINARY_REPO_BROWSE_URL;
inline constexpr const char* UPDATE_GUIDE_FILENAME = "Updating_ORVEL.md";
inline constexpr const char* VERSION_CHECK_USER_AGENT = "ORVEL-version-check/1.0";

/// A failed request: no connection, a time-out, an HTTP error status, a TLS failure.
class NetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The failed request was a TLS failure (handshake or certificate).
class TlsError final : public NetworkError {
public:
    using NetworkError::NetworkError;
};

struct UpdateCheckResult {
    std::string current_version;
    std::optional<std::string> latest_version;
    bool update_available = false;
    std::optional<std::string> error;
    std::string upgrade_url;
    std::string version_check_url;
};

/// ORVEL_VERSION_CHECK_URL when set (even empty), else DEFAULT_VERSION_CHECK_URL.
std::string get_version_check_url();

/// "v5.2.0\n" -> "5.2.0". Throws std::invalid_argument "invalid version string: '<text>'".
std::string normalize_version(const std::string& version);
/// The dot-separated numbers. Throws std::invalid_argument for an invalid text and
/// std::out_of_range for a number beyond 64 bits.
std::vector<unsigned long long> version_tuple(const std::string& version);
/// -1, 0 or 1; the shorter version is padded with zeros, numbers of any length compare.
int compare_versions(const std::string& left, const std::string& right);
bool is_newer_version(const std::string& latest, const std::string& current);

/// The normalised published version. Throws NetworkError (also "cancelled" once `cancelled`
/// answers true, which is asked at least every CANCEL_POLL) or std::invalid_argument.
std::string fetch_latest_version(const std::optional<std::string>& url = std::nullopt,
                                 int timeout = DEFAULT_TIMEOUT_SECONDS, const CancelCheck& cancelled = {});
/// The body as the `curl` program fetches it. Throws NetworkError.
std::string _fetch_version_body_with_curl(const std::string& url, int timeout, const CancelCheck& cancelled = {});

/// Never throws: every failure ends up in `error` (a cancelled check's is "cancelled").
UpdateCheckResult check_for_update(const std::string& current_version,
                                   const std::optional<std::string>& url = std::nullopt,
                                   int timeout = DEFAULT_TIMEOUT_SECONDS, const CancelCheck& cancelled = {});

/// The places the update guide is looked for; see find_update_guide_path.
struct UpdateGuideSearch {
    bool packaged = false;
    std::optional<std::filesystem::path> unpack_dir;  ///< packaged builds that unpack themselves
    std::filesystem::path executable_dir;
    std::filesystem::path code_parent_dir;  ///< where a build from the sources keeps its Docs folder
    std::filesystem::path working_dir;
};
UpdateGuideSearch default_update_guide_search();
std::optional<std::filesystem::path> find_update_guide_path(const UpdateGuideSearch& search);
std::optional<std::filesystem::path> find_update_guide_path();
/// The guide's text. Throws std::runtime_error "Updating_ORVEL.md not found. Browse binaries at: <url>".
std::string load_update_guide_text();

std::string format_update_message(const UpdateCheckResult& result);

}  // namespace orvel
