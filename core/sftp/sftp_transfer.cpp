// SFTPClient: file and directory transfers. Both directions keep many requests in flight so
// that a transfer through a tunnel is not bound by the round-trip time.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/app/console.h"
#include "core/process/interrupt_cleanup.h"
#include "core/sftp/sftp_client.h"
#include "core/sftp/sftp_internal.h"

namespace orvel {
namespace fs = std::filesystem;
using sftp_detail::expand_local;
using sftp_detail::join_remote;
using sftp_detail::remote_basename;
using sftp_detail::safe_local_name;

namespace {

// OpenSSH's sftp-server shortens reads above 255 KiB and refuses writes above 256 KiB.
constexpr std::uint32_t DOWNLOAD_CHUNK = 64 * 1024;
constexpr std::size_t DOWNLOAD_IN_FLIGHT = 32;
constexpr std::uint32_t UPLOAD_CHUNK = 64 * 1024;
constexpr std::size_t UPLOAD_IN_FLIGHT = 32;
// Blocks received but not yet on disk: the disk writes them while the next ones arrive.
constexpr std::size_t DOWNLOAD_BLOCKS_QUEUED = 8;

// One report per BUFFER_SIZE bytes moved, and one for the last partial block.
class ProgressReporter final {
public:
    ProgressReporter(std::string filename, std::uint64_t total, const ProgressCallback& callback)
        : filename_(std::move(filename)),
          total_(total),
          callback_(callback),
          start_(std::chrono::steady_clock::now()) {}

    void add(std::uint64_t bytes) {
        done_ += bytes;
        while (callback_ && done_ - reported_ >= SFTPClient::BUFFER_SIZE) {
            reported_ += SFTPClient::BUFFER_SIZE;
            emit();
        }
    }
    void finish() {
        if (callback_ && done_ > reported_) {
            reported_ = done_;
            emit();
        }
    }

private:
    void emit() {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
        callback_(TransferProgress::make(filename_, reported_, total_, elapsed.count()));
    }

    std::string filename_;
    std::uint64_t total_;
    const ProgressCallback& callback_;
    std::chrono::steady_clock::time_point start_;
    std::uint64_t done_ = 0;
    std::uint64_t reported_ = 0;
};

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void write_all_at(int fd, const char* data, std::size_t n, std::uint64_t offset, const fs::path& path) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            throw_errno(path.string());
        }
        data += w;
        n -= static_cast<std::size_t>(w);
        offset += static_cast<std::uint64_t>(w);
    }
}

// Writes downloaded blocks on a thread of its own, so that the network is read while the disk
// takes the blocks before. The first local failure is thrown by the next take() or finish().
class BackgroundWriter final {
public:
    /// A file expected to fit one block is written at once, without a thread.
    BackgroundWriter(int fd, const fs::path& path, std::size_t block_size, bool threaded)
        : fd_(fd), path_(path), block_size_(block_size) {
        if (threaded) thread_ = std::thread([this] { run(); });
    }
    ~BackgroundWriter() {
        if (!thread_.joinable()) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    /// An empty block to receive into; waits while every block is queued for the disk.
    std::vector<char> take() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (free_.empty() && allocated_ < (thread_.joinable() ? DOWNLOAD_BLOCKS_QUEUED : 1)) {
            ++allocated_;
            return std::vector<char>(block_size_);
        }
        changed_.wait(lock, [this] { return !free_.empty() || error_; });
        if (error_) std::rethrow_exception(error_);
        std::vector<char> block = std::move(free_.back());
        free_.pop_back();
        return block;
    }
    /// Queues the first `size` bytes of `block` for `offset`; size 0 only hands the block back.
    void put(std::vector<char> block, std::size_t size, std::uint64_t offset) {
        if (!thread_.joinable()) {
            write_all_at(fd_, block.data(), size, offset, path_);
            free_.push_back(std::move(block));
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (size == 0)
                free_.push_back(std::move(block));
            else
                queued_.push_back({std::move(block), size, offset});
        }
        changed_.notify_all();
    }
    /// Waits until every queued block is written.
    void finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return (queued_.empty() && !busy_) || error_; });
        if (error_) std::rethrow_exception(error_);
    }

private:
    struct Job {
        std::vector<char> block;
        std::size_t size;
        std::uint64_t offset;
    };

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stop_ || !queued_.empty(); });
            if (stop_) return;
            Job job = std::move(queued_.front());
            queued_.pop_front();
            busy_ = true;
            lock.unlock();
            std::exception_ptr failure;
            try {
                write_all_at(fd_, job.block.data(), job.size, job.offset, path_);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            busy_ = false;
            free_.push_back(std::move(job.block));
            if (failure && !error_) error_ = failure;
            changed_.notify_all();
        }
    }

    const int fd_;
    const fs::path path_;
    const std::size_t block_size_;
    std::size_t allocated_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<char>> free_;
    std::deque<Job> queued_;
    std::exception_ptr error_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// The download's temporary file beside its target. It replaces the target only on commit();
// otherwise it is removed, so a failed download leaves an existing file untouched.
class PartFile final {
public:
    explicit PartFile(const fs::path& target) : target_(target) {
        std::random_device rng;
        const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        const process::InterruptsHeld held;  // a Ctrl-C while the file appears waits until it is named
        for (int attempt = 0; fd_ < 0; ++attempt) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "%08x", rng());
            // Beside the target, so the rename stays on one file system; short enough for any name.
            path_ = dir / ("." + target.filename().string().substr(0, 200) + ".orvel-" + suffix);
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0 && (errno != EEXIST || attempt > 100)) throw_errno(path_.string());
        }
        removed_on_interrupt_.name(path_.c_str());
    }
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(path_.c_str());
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }

    void commit() {
        struct stat old {};
        if (::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd_, old.st_mode & 07777);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw_errno(target_.string());
        if (::rename(path_.c_str(), target_.c_str()) != 0) throw_errno(target_.string());
        committed_ = true;
        removed_on_interrupt_.release();
    }

private:
    fs::path target_;
    fs::path path_;
    int fd_ = -1;
    bool committed_ = false;
    process::RemoveOnInterrupt removed_on_interrupt_;
};

// Waits until the session's channel has something to read, looking at `cancelled` at least every
// CANCEL_POLL; false when cancelled first. Without a check there is nothing to wait for: the read
// that follows blocks as usual. After `limit` without data the read that follows reports it.
bool await_channel(sftp_session sftp, const CancelCheck& cancelled, std::chrono::milliseconds limit) {
    if (!cancelled) return true;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (cancelled()) return false;
        if (ssh_channel_poll_timeout(sftp->channel, static_cast<int>(CANCEL_POLL.count()), 0) != 0) return true;
        if (std::chrono::steady_clock::now() >= end) return true;
    }
}

// Whether the reply to request `id` has already been read and queued by libssh.
bool reply_queued(sftp_session sftp, std::uint32_t id) {
    for (sftp_request_queue q = sftp->queue; q; q = q->next) {
        if (q->message && q->message->id == id) return true;
    }
    return false;
}

std::errc errc_of_status(std::uint32_t status) {
    if (status == SSH_FX_NO_SUCH_FILE || status == SSH_FX_NO_SUCH_PATH) return std::errc::no_such_file_or_directory;
    if (status == SSH_FX_PERMISSION_DENIED) return std::errc::permission_denied;
    return std::errc::io_error;
}

std::uint32_t get_u32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

// libssh 0.10's sftp_write waits for each reply, which bounds an upload by the round-trip
// time. This writer sends SSH_FXP_WRITE requests for an open handle itself and reads their
// status replies from the session's channel. No other request may be outstanding meanwhile.
class PipelinedWriter final {
public:
    PipelinedWriter(sftp_session sftp, sftp_file file, int timeout_ms)
        : sftp_(sftp), file_(file), timeout_ms_(timeout_ms) {}

    std::size_t outstanding() const { return pending_.size(); }
    bool broken() const { return broken_; }

    void send(std::uint64_t offset, const char* data, std::uint32_t n) {
        const std::uint32_t id = ++sftp_->id_counter;
        const std::uint32_t handle_len = static_cast<std::uint32_t>(ssh_string_len(file_->handle));
        packet_.clear();
        put_u32(packet_, 1 + 4 + 4 + handle_len + 8 + 4 + n);
        packet_.push_back(SSH_FXP_WRITE);
        put_u32(packet_, id);
        put_u32(packet_, handle_len);
        const auto* handle = static_cast<const unsigned char*>(ssh_string_data(file_->handle));
        packet_.insert(packet_.end(), handle, handle + handle_len);
        put_u32(packet_, static_cast<std::uint32_t>(offset >> 32));
        put_u32(packet_, static_cast<std::uint32_t>(offset));
        put_u32(packet_, n);
        packet_.insert(packet_.end(), data, data + n);
        if (ssh_channel_write(sftp_->channel, packet_.data(), static_cast<std::uint32_t>(packet_.size())) !=
            static_cast<int>(packet_.size())) {
            broken_ = true;
            throw SFTPError(std::errc::io_error, std::string("Write failed: ") + ssh_get_error(sftp_->session));
        }
        pending_.push_back({id, n});
    }

    /// Waits for the oldest reply. Returns the bytes it acknowledged; a failure status of the
    /// server is kept in `status` and its text in `message`. Throws TransferCancelled when
    /// `cancelled` answers true before the reply begins.
    std::uint32_t receive(std::uint32_t& status, std::string& message, const CancelCheck& cancelled = {}) {
        if (!await_channel(sftp_, cancelled, std::chrono::milliseconds(timeout_ms_))) throw TransferCancelled();
        unsigned char head[4];
        read_exact(head, sizeof head);
        const std::uint32_t len = get_u32(head);
        if (len < 13 || len > 256 * 1024) protocol_error();
        body_.resize(len);
        read_exact(body_.data(), len);
        if (body_[0] != SSH_FXP_STATUS) protocol_error();
        const std::uint32_t id = get_u32(&body_[1]);
        const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.id == id; });
        if (it == pending_.end()) protocol_error();
        const std::uint32_t bytes = it->len;
        pending_.erase(it);
        status = get_u32(&body_[5]);
        const std::uint32_t text_len = get_u32(&body_[9]);
        message.clear();
        if (text_len <= len - 13) message.assign(reinterpret_cast<const char*>(&body_[13]), text_len);
        return bytes;
    }

private:
    struct Pending {
        std::uint32_t id;
        std::uint32_t len;
    };

    [[noreturn]] void protocol_error() {
        broken_ = true;
        throw SFTPError(std::errc::io_error, "Unexpected reply from the SFTP server");
    }

    void read_exact(unsigned char* buf, std::size_t n) {
        while (n > 0) {
            const int got =
                ssh_channel_read_timeout(sftp_->channel, buf, static_cast<std::uint32_t>(n), 0, timeout_ms_);
            if (got <= 0) {
                broken_ = true;
                const bool closed = got == 0 && ssh_channel_is_eof(sftp_->channel);
                const std::string reason = got < 0  ? ssh_get_error(sftp_->session)
                                           : closed ? "connection closed by the server"
                                                    : "timed out waiting for the server";
                throw SFTPError(std::errc::io_error, "Write failed: " + reason);
            }
            buf += got;
            n -= static_cast<std::size_t>(got);
        }
    }

    sftp_session sftp_;
    sftp_file file_;
    int timeout_ms_;
    std::deque<Pending> pending_;
    std::vector<unsigned char> packet_;
    std::vector<unsigned char> body_;
    bool broken_ = false;
};

}  // namespace

void SFTPClient::download(const std::string& remote_path, const fs::path& local_path,
                          const ProgressCallback& progress_callback, const CancelCheck& cancelled) {
    _check_connected();
    if (is_cancelled(cancelled)) throw TransferCancelled();
    const RemoteFile info = stat(remote_path);
    fs::path target = expand_local(local_path);
    if (fs::is_directory(target)) target /= remote_basename(remote_path);
    fs::create_directories(target.parent_path().empty() ? fs::path(".") : target.parent_path());
    PartFile part(target);
    _fetch_into(remote_path, part.fd(), target, info.size, remote_basename(remote_path), progress_callback, cancelled);
    part.commit();
}

void SFTPClient::_fetch_into(const std::string& remote_path, int fd, const fs::path& local_path, std::uint64_t size,
                             const std::string& filename, const ProgressCallback& progress_callback,
                             const CancelCheck& cancelled) {
    sftp_file file = sftp_open(sftp_, remote_path.c_str(), O_RDONLY, 0);
    if (!file) _throw_sftp_error(remote_path);

    struct Request {
        std::uint32_t id;
        std::uint64_t offset;
        std::uint32_t len;
    };
    std::deque<Request> in_flight;
    // Requests go out until one beyond the known size; a file that turns out longer keeps them
    // coming, and the end of file stops them.
    std::uint64_t next = 0;
    std::uint64_t known_end = size;
    bool end_seen = false;
    ProgressReporter reporter(filename, size, progress_callback);
    std::vector<char> buf(DOWNLOAD_CHUNK);  // for the replies a failed transfer still collects
    BackgroundWriter disk(fd, local_path, DOWNLOAD_CHUNK, size > DOWNLOAD_CHUNK);
    const auto request = [&](std::uint64_t offset, std::uint32_t len) {
        // Each request names its own offset: libssh's implicit one goes wrong on short reads.
        sftp_seek64(file, offset);
        const int id = sftp_async_read_begin(file, len);
        if (id < 0) _throw_sftp_error(remote_path);
        in_flight.push_back({static_cast<std::uint32_t>(id), offset, len});
    };

    try {
        for (;;) {
            while (!end_seen && in_flight.size() < DOWNLOAD_IN_FLIGHT && next <= known_end) {
                request(next, DOWNLOAD_CHUNK);
                next += DOWNLOAD_CHUNK;
            }
            if (in_flight.empty()) break;
            const Request r = in_flight.front();
            std::vector<char> block = disk.take();
            if (!reply_queued(sftp_, r.id) && !await_channel(sftp_, cancelled, timeout_)) throw TransferCancelled();
            in_flight.pop_front();
            file->eof = 0;  // libssh answers every read after the first end of file with 0 unasked
            const int n = sftp_async_read(file, block.data(), r.len, r.id);
            disk.put(std::move(block), n > 0 ? static_cast<std::size_t>(n) : 0, r.offset);
            if (n < 0) _throw_sftp_error(remote_path);
            if (n == 0) {
                end_seen = true;
                continue;
            }
            known_end = std::max(known_end, r.offset + static_cast<std::uint64_t>(n));
            if (static_cast<std::uint32_t>(n) < r.len) request(r.offset + n, r.len - static_cast<std::uint32_t>(n));
            reporter.add(static_cast<std::uint64_t>(n));
        }
        disk.finish();
        reporter.finish();
    } catch (...) {
        // Collect the answers still on their way, so the session stays usable.
        if (ssh_is_connected(session_) && ssh_channel_is_open(sftp_->channel)) {
            for (const Request& r : in_flight) {
                file->eof = 0;
                if (sftp_async_read(file, buf.data(), r.len, r.id) < 0 && !ssh_is_connected(session_)) break;
            }
        }
        sftp_close(file);
        throw;
    }
    sftp_close(file);
}

void SFTPClient::upload(const fs::path& local_path, const std::string& remote_path,
                        const ProgressCallback& progress_callback, const CancelCheck& cancelled) {
    _check_connected();
    if (is_cancelled(cancelled)) throw TransferCancelled();
    const fs::path local = expand_local(local_path);
    if (!fs::exists(local))
        throw SFTPError(std::errc::no_such_file_or_directory, "Local file not found: " + local.string());
    std::string target = remote_path;
    try {
        if (stat(remote_path).is_dir) target = join_remote(remote_path, local.filename().string());
    } catch (const SFTPError&) {
        // Nothing there yet: the path names the new file itself.
    }
    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(local.string());
    struct stat st {};
    std::uint64_t sent = 0;
    try {
        if (::fstat(fd, &st) != 0) throw_errno(local.string());
        sent = _send_from(fd, local, target, static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode),
                          progress_callback, cancelled);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // A file that shrank or grew while it was read arrived as neither its old nor its new
    // content: the copy must not pass for a good one.
    struct stat now {};
    const bool fstat_ok = ::fstat(fd, &now) == 0;
    ::close(fd);
    if (!S_ISREG(st.st_mode) ||
        (fstat_ok && sent == static_cast<std::uint64_t>(st.st_size) && now.st_size == st.st_size)) {
        return;
    }
    sftp_unlink(sftp_, target.c_str());
    throw SFTPError(std::errc::io_error, "Local file changed size during the upload: " + local.string() + " (" +
                                             std::to_string(st.st_size) + " bytes at the start, " +
                                             std::to_string(fstat_ok ? now.st_size : sent) +
                                             " now); the remote copy was removed");
}

std::uint64_t SFTPClient::_send_from(int fd, const fs::path& local_path, const std::string& remote_path,
                                     std::uint64_t size, bool sized, const ProgressCallback& progress_callback,
                                     const CancelCheck& cancelled) {
    sftp_file file = sftp_open(sftp_, remote_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!file) _throw_sftp_error(remote_path);

    PipelinedWriter writer(sftp_, file, static_cast<int>(timeout_.count()));
    ProgressReporter reporter(local_path.filename().string(), size, progress_callback);
    std::vector<char> buf(UPLOAD_CHUNK);
    std::uint64_t offset = 0;
    // Only the size taken at the start is read: a file that keeps growing (a log) would never end.
    // A pipe or device has no size; it is read to its end.
    const std::uint64_t limit = sized ? size : std::numeric_limits<std::uint64_t>::max();
    bool local_end = limit == 0;
    std::uint32_t failed_status = SSH_FX_OK;
    std::string failed_message;
    try {
        for (;;) {
            while (!local_end && failed_status == SSH_FX_OK && writer.outstanding() < UPLOAD_IN_FLIGHT) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - offset));
                std::size_t filled = 0;
                while (filled < want) {
                    const ssize_t n = ::read(fd, buf.data() + filled, want - filled);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw_errno(local_path.string());
                    if (n == 0) break;
                    filled += static_cast<std::size_t>(n);
                }
                if (filled < want || offset + filled == limit) local_end = true;
                if (filled == 0) break;
                writer.send(offset, buf.data(), static_cast<std::uint32_t>(filled));
                offset += filled;
            }
            if (writer.outstanding() == 0) break;
            std::uint32_t status = SSH_FX_OK;
            std::string message;
            const std::uint32_t acknowledged = writer.receive(status, message, cancelled);
            if (status != SSH_FX_OK && failed_status == SSH_FX_OK) {
                failed_status = status;
                failed_message = message.empty() ? "Failure" : message;
            }
            if (status == SSH_FX_OK && failed_status == SSH_FX_OK) reporter.add(acknowledged);
        }
        if (failed_status != SSH_FX_OK) {
            throw SFTPError(errc_of_status(failed_status), failed_message + ": " + remote_path);
        }
        reporter.finish();
    } catch (...) {
        if (!writer.broken()) {
            try {
                std::uint32_t status;
                std::string message;
                while (writer.outstanding() > 0) writer.receive(status, message);
            } catch (const SFTPError&) {
                // The session is gone; the first failure is the one to report.
            }
        }
        sftp_close(file);
        throw;
    }
    if (sftp_close(file) != SSH_OK) _throw_sftp_error(remote_path);
    return offset;
}

int SFTPClient::download_directory(const std::string& remote_path, const fs::path& local_path,
                                   const ProgressCallback& progress_callback, const WarningCallback& warning_callback,
                                   const CancelCheck& cancelled) {
    _check_connected();
    const WarningCallback warn = warning_callback ? warning_callback : [](const std::string& m) { print_warn(m); };
    return _download_tree(remote_path, expand_local(local_path), progress_callback, warn, cancelled);
}

int SFTPClient::_download_tree(const std::string& remote_path, const fs::path& local_path,
                               const ProgressCallback& progress_callback, const WarningCallback& warning_callback,
                               const CancelCheck& cancelled) {
    if (is_cancelled(cancelled)) throw TransferCancelled();
    fs::create_directories(local_path);
    int count = 0;
    try {
        for (const RemoteFile& entry : listdir(remote_path)) {
            if (is_cancelled(cancelled)) throw TransferCancelled();
            if (!safe_local_name(entry.name)) {
                throw SFTPError(std::errc::invalid_argument,
                                "Refusing unsafe file name from the server: \"" + entry.name + "\" in " + remote_path);
            }
            const std::string remote_item = join_remote(remote_path, entry.name);
            const fs::path local_item = local_path / entry.name;
            if (entry.is_dir) {
                count += _download_tree(remote_item, local_item, progress_callback, warning_callback, cancelled);
                continue;
            }
            if (entry.is_link) {
                try {
                    if (stat(remote_item).is_dir) {
                        warning_callback("Skipping link to a directory: " + remote_item);
                        continue;
                    }
                } catch (const SFTPError& e) {
                    if (e.code() != std::errc::no_such_file_or_directory) throw;
                    warning_callback("Skipping dangling link: " + remote_item);
                    continue;
                }
            }
            download(remote_item, local_item, progress_callback, cancelled);
            ++count;
        }
    } catch (const TransferCancelled& stop) {
        throw TransferCancelled(count + stop.files_done());
    }
    return count;
}

int SFTPClient::upload_directory(const fs::path& local_path, const std::string& remote_path,
                                 const ProgressCallback& progress_callback, const CancelCheck& cancelled) {
    _check_connected();
    const fs::path local = expand_local(local_path);
    if (!fs::is_directory(local)) throw SFTPError(std::errc::not_a_directory, "Not a directory: " + local.string());
    std::vector<std::pair<dev_t, ino_t>> ancestors;
    return _upload_tree(local, remote_path, progress_callback, cancelled, ancestors);
}

int SFTPClient::_upload_tree(const fs::path& local_path, const std::string& remote_path,
                             const ProgressCallback& progress_callback, const CancelCheck& cancelled,
                             std::vector<std::pair<dev_t, ino_t>>& ancestors) {
    if (is_cancelled(cancelled)) throw TransferCancelled();
    // Links to directories are followed; one that leads back into its own ancestry would
    // never end.
    struct stat st {};
    if (::stat(local_path.c_str(), &st) != 0) throw_errno(local_path.string());
    const auto self = std::make_pair(st.st_dev, st.st_ino);
    if (std::find(ancestors.begin(), ancestors.end(), self) != ancestors.end()) {
        throw SFTPError(std::errc::too_many_symbolic_link_levels, "Symbolic link loop: " + local_path.string());
    }
    ancestors.push_back(self);
    makedirs(remote_path);
    int count = 0;
    try {
        for (const fs::directory_entry& entry : fs::directory_iterator(local_path)) {
            if (is_cancelled(cancelled)) throw TransferCancelled();
            const std::string name = entry.path().filename().string();
            const std::string remote_item = join_remote(remote_path, name);
            if (fs::is_directory(entry.path())) {
                count += _upload_tree(entry.path(), remote_item, progress_callback, cancelled, ancestors);
            } else {
                upload(entry.path(), remote_item, progress_callback, cancelled);
                ++count;
            }
        }
    } catch (const TransferCancelled& stop) {
        throw TransferCancelled(count + stop.files_done());
    }
    ancestors.pop_back();
    return count;
}

}  // namespace orvel
