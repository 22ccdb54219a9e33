#pragma once
#include <optional>
#include <string>

// Whether the SSH/SFTP library works inside this build. The library is linked in, yet it can
// still fail at run time (its crypto back end refusing to start): SFTP features and the
// self-check obey these flags instead of failing half-way through a transfer.

namespace orvel {

struct SshLibraryStatus {
    bool SSH_LIBRARY_AVAILABLE = false;             ///< the library could be initialised
    std::optional<std::string> SSH_LIBRARY_ERROR;   ///< why not, when it could not
    bool SFTP_AVAILABLE = false;                    ///< the library and our SFTP client are usable
};

/// Determined once, on the first call; read-only afterwards.
const SshLibraryStatus& ssh_library_status();

/// The library's own version text ("0.10.4/openssl/zlib"), or "?" when it reports none.
std::string ssh_library_version();

}  // namespace orvel
