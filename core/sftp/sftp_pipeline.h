#pragma once
// The transfer engine of the SFTP client; not part of its interface. It speaks the SFTP
// requests of a transfer on the session's channel itself, so that many files and many blocks
// are on their way at once, and reads each reply straight into its destination.
#include <libssh/sftp.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/sftp/sftp_client.h"

namespace orvel::sftp_detail {

/// One step of a transfer, run in the order of the list.
struct PipeItem {
    enum class Kind {
        download,    ///< `remote` into the local file `local`; `size` as the listing gave it
        upload,      ///< the local file `local` to `remote` (into it, when that is a directory)
        local_dir,   ///< creates the local directory `local`
        remote_dir,  ///< creates the remote directory `remote` unless something is there
        warning,     ///< `text` to the warning callback
        failure,     ///< `error`, reached in its turn
        replace,     ///< renames `remote` to `new_remote` over any file there (posix-rename@openssh.com)
    };
    /// Set on a download or upload: the file fails with it in its turn, without being begun.
    Kind kind = Kind::download;
    std::string remote;
    std::filesystem::path local;
    std::uint64_t size = 0;
    std::string name;  ///< the name progress reports show
    std::string text;
    std::string new_remote;    ///< where a `replace` puts `remote`
    std::exception_ptr error;  ///< see above; for `failure` what it is
};

/// What a run tells its caller, always in the order of the items and on the calling thread.
struct PipeEvents {
    ProgressCallback progress;
    WarningCallback warning;
    std::function<void(std::size_t index)> started;
    std::function<void(std::size_t index)> finished;
    /// When set, a failed item is reported here and the run goes on; otherwise the first
    /// failure ends the run.
    std::function<void(std::size_t index, const std::exception& error)> failed;
};

class TransferPipeline final {
public:
    TransferPipeline(sftp_session sftp, std::chrono::milliseconds timeout) : sftp_(sftp), timeout_(timeout) {}

    /// Runs the items, several files at a time; returns how many files completed. Throws the
    /// first failure (unless `events.failed` takes them), or TransferCancelled with the files
    /// completed before it. Either way the replies already on their way are collected first, so
    /// that the session stays usable; a broken connection ends the run at once.
    int run(std::vector<PipeItem>& items, const PipeEvents& events, const CancelCheck& cancelled);

private:
    sftp_session sftp_;
    std::chrono::milliseconds timeout_;
};

}  // namespace orvel::sftp_detail
