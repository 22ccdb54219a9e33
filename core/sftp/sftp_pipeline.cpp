// The transfer engine: SFTP requests written on the session's channel and their replies read
// from it, bypassing libssh's sftp layer (which waits for each write and copies each read
// reply twice). Files move several at a time, each a small state machine driven by its
// replies; what the caller sees (progress, warnings, results) still comes file by file, in
// the order of the items.
#include "core/sftp/sftp_pipeline.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "core/process/interrupt_cleanup.h"
#include "core/sftp/sftp_internal.h"

namespace orvel::sftp_detail {
namespace fs = std::filesystem;

namespace {

// OpenSSH's sftp-server shortens reads above 255 KiB and refuses writes above 256 KiB.
constexpr std::uint32_t DOWNLOAD_CHUNK = 64 * 1024;
constexpr std::uint32_t UPLOAD_CHUNK = 64 * 1024;
// Bytes requested or sent but not yet answered, over all files: this is what a cancel waits for.
// A download needs more than libssh's usual channel window of 1.25 MB on its way to keep the
// tunnel busy (measured: 8 MiB about 1.3 times as fast as 2 MiB); an upload is held to the
// server's window anyway.
constexpr std::uint64_t DOWNLOAD_BYTES_IN_FLIGHT = 8 * 1024 * 1024;
constexpr std::uint64_t UPLOAD_BYTES_IN_FLIGHT = 2 * 1024 * 1024;
// How much room a download's requests wait for before they are topped up.
constexpr std::uint64_t DOWNLOAD_REFILL = 1024 * 1024;
// The receive window asked of libssh for downloads.
constexpr std::uint32_t DOWNLOAD_WINDOW = 8 * 1024 * 1024;
// Files under way at once. Only one large download at a time (see below).
constexpr std::size_t FILES_IN_FLIGHT = 16;
// A download up to this size is kept in memory until its turn and written out then; a larger
// one goes to its temporary file as it arrives. Only one temporary file exists at any time,
// which the Ctrl-C clean-up can name.
constexpr std::uint64_t SMALL_FILE = 256 * 1024;
// Blocks received but not yet on disk: the disk writes them while the next ones arrive.
constexpr std::size_t DOWNLOAD_BLOCKS_QUEUED = 8;
// Gathered requests go out once they reach this size.
constexpr std::size_t SEND_BATCH = 64 * 1024;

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

// One report per BUFFER_SIZE bytes moved, and one for the last partial block. Reports are kept
// until the file's turn to be shown comes.
class ProgressReporter final {
public:
    ProgressReporter(std::string filename, std::uint64_t total, bool wanted)
        : filename_(std::move(filename)), total_(total), wanted_(wanted), start_(std::chrono::steady_clock::now()) {}

    void add(std::uint64_t bytes) {
        done_ += bytes;
        while (wanted_ && done_ - reported_ >= SFTPClient::BUFFER_SIZE) {
            reported_ += SFTPClient::BUFFER_SIZE;
            emit();
        }
    }
    void finish() {
        if (wanted_ && done_ > reported_) {
            reported_ = done_;
            emit();
        }
    }
    void flush(const ProgressCallback& callback) {
        for (const TransferProgress& p : reports_) callback(p);
        reports_.clear();
    }

private:
    void emit() {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
        reports_.push_back(TransferProgress::make(filename_, reported_, total_, elapsed.count()));
    }

    std::string filename_;
    std::uint64_t total_;
    bool wanted_;
    std::chrono::steady_clock::time_point start_;
    std::uint64_t done_ = 0;
    std::uint64_t reported_ = 0;
    std::vector<TransferProgress> reports_;
};

// Writes downloaded blocks on a thread of its own, so that the network is read while the disk
// takes the blocks before. The first local failure is thrown by the next take() or finish().
class BackgroundWriter final {
public:
    BackgroundWriter(int fd, const fs::path& path, std::size_t block_size)
        : fd_(fd), path_(path), block_size_(block_size), thread_([this] { run(); }) {}
    ~BackgroundWriter() {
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
        if (free_.empty() && allocated_ < DOWNLOAD_BLOCKS_QUEUED) {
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

std::errc errc_of_status(std::uint32_t status) {
    if (status == SSH_FX_NO_SUCH_FILE || status == SSH_FX_NO_SUCH_PATH) return std::errc::no_such_file_or_directory;
    if (status == SSH_FX_PERMISSION_DENIED) return std::errc::permission_denied;
    return std::errc::io_error;
}

std::exception_ptr status_error(std::uint32_t status, const std::string& message, const std::string& what) {
    return std::make_exception_ptr(
        SFTPError(errc_of_status(status), (message.empty() ? "SFTP failure" : message) + ": " + what));
}

std::uint32_t get_u32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

class Packet final {
public:
    void start(unsigned char type, std::uint32_t id) {
        bytes_.resize(4);
        bytes_.push_back(type);
        u32(id);
    }
    void u32(std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<unsigned char>(v >> shift));
    }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v >> 32));
        u32(static_cast<std::uint32_t>(v));
    }
    void str(const std::string& s) {
        u32(static_cast<std::uint32_t>(s.size()));
        bytes_.insert(bytes_.end(), s.begin(), s.end());
    }
    /// Room for `n` bytes at the end, to be filled in place; shrink() gives back what was not used.
    unsigned char* reserve_tail(std::size_t n) {
        bytes_.resize(bytes_.size() + n);
        return bytes_.data() + bytes_.size() - n;
    }
    void shrink(std::size_t unused) { bytes_.resize(bytes_.size() - unused); }
    void patch_u32(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
    }
    std::size_t size() const { return bytes_.size(); }
    /// The packet with its length filled in.
    const std::vector<unsigned char>& finish() {
        patch_u32(0, static_cast<std::uint32_t>(bytes_.size() - 4));
        return bytes_;
    }

private:
    std::vector<unsigned char> bytes_;
};

enum class Op { open, stat, read, write, close, mkdir, remove, replace };

struct Job;

struct Request {
    Job* job;
    Op op;
    std::uint64_t offset = 0;
    std::uint32_t len = 0;
};

struct Job {
    std::size_t index = 0;
    PipeItem* item = nullptr;
    enum class State { opening, transferring, closing, removing, done } state = State::opening;
    bool is_file = false;
    bool started_told = false;
    std::exception_ptr error;
    std::size_t outstanding = 0;  // requests of this job without a reply
    std::string handle;
    bool has_handle = false;
    bool opened = false;  // an upload's OPEN created or emptied its target
    std::unique_ptr<ProgressReporter> reporter;

    // Downloads.
    bool large = false;
    std::uint64_t next = 0;
    std::uint64_t known_end = 0;
    bool end_seen = false;
    std::string content;  // a small file, until its turn
    std::unique_ptr<PartFile> part;
    std::unique_ptr<BackgroundWriter> disk;

    // Uploads.
    int fd = -1;
    struct stat st {};
    std::uint64_t limit = 0;
    std::uint64_t sent = 0;
    bool local_end = false;
    bool stat_answered = false;
    bool remote_is_dir = false;
    bool open_answered = false;
    std::uint32_t open_status = SSH_FX_OK;
    std::string open_message;
    bool retargeted = false;
    std::string target;  // the remote file an upload writes
    bool close_sent = false;
    std::uint32_t write_status = SSH_FX_OK;
    std::string write_message;

    ~Job() {
        if (fd >= 0) ::close(fd);
    }
};

class Runner final {
public:
    Runner(sftp_session sftp, std::chrono::milliseconds timeout, std::vector<PipeItem>& items, const PipeEvents& events)
        : sftp_(sftp), timeout_ms_(static_cast<int>(timeout.count())), items_(items), events_(events) {}

    int run(const CancelCheck& cancelled) {
        cancelled_ = cancelled;
        try {
            for (;;) {
                emit_ready();
                if (head_ == items_.size()) return files_done_;
                start_jobs();
                issue_requests();
                if (requests_.empty()) continue;  // a job finished without the network
                flush();
                if (!await_reply(cancelled)) throw TransferCancelled(files_done_);
                receive_one();
            }
        } catch (...) {
            if (!broken_) drain();
            throw;
        }
    }

private:
    // ---- Ordering: results reach the caller item by item.

    void emit_ready() {
        while (head_ < items_.size()) {
            if (active_.empty() || active_.front()->index != head_) return;  // not started yet
            Job& job = *active_.front();
            if (job.is_file && !job.started_told) {
                job.started_told = true;
                if (events_.started) events_.started(job.index);
            }
            if (job.reporter && events_.progress) job.reporter->flush(events_.progress);
            if (job.state != Job::State::done) return;
            if (!job.error) finalize(job);
            if (job.error) {
                if (!events_.failed) std::rethrow_exception(job.error);
                try {
                    std::rethrow_exception(job.error);
                } catch (const std::exception& e) {
                    events_.failed(job.index, e);
                }
            } else if (job.item->kind == PipeItem::Kind::warning) {
                if (events_.warning) events_.warning(job.item->text);
            } else if (job.is_file) {
                ++files_done_;
                if (events_.finished) events_.finished(job.index);
            }
            active_.pop_front();
            ++head_;
            // Between two files, as a walk one file at a time would: the next one counts as not begun.
            if (is_cancelled(cancelled_) && head_ < items_.size()) {
                keep_head_ = false;
                throw TransferCancelled(files_done_);
            }
        }
    }

    // Puts a download in place; a small one is written out only now, in its turn.
    void finalize(Job& job) {
        if (job.item->kind != PipeItem::Kind::download) return;
        try {
            if (!job.large) {
                job.part = std::make_unique<PartFile>(job.item->local);
                write_all_at(job.part->fd(), job.content.data(), job.content.size(), 0, job.item->local);
            }
            job.part->commit();
        } catch (...) {
            job.error = std::current_exception();
        }
        job.part.reset();
    }

    // ---- Starting items.

    void start_jobs() {
        while (next_start_ < items_.size() && active_.size() < FILES_IN_FLIGHT) {
            // A directory must stand before the files after it are opened.
            if (!active_.empty() && active_.back()->item->kind == PipeItem::Kind::remote_dir &&
                active_.back()->state != Job::State::done) {
                return;
            }
            PipeItem& item = items_[next_start_];
            if (item.kind == PipeItem::Kind::download && item.size > SMALL_FILE && next_start_ != head_) return;
            auto job = std::make_unique<Job>();
            job->index = next_start_;
            job->item = &item;
            ++next_start_;
            try {
                start(*job);
            } catch (...) {
                if (broken_) throw;
                job->error = std::current_exception();
                job->state = Job::State::done;
            }
            active_.push_back(std::move(job));
        }
    }

    void start(Job& job) {
        const PipeItem& item = *job.item;
        job.is_file = item.kind == PipeItem::Kind::download || item.kind == PipeItem::Kind::upload;
        if (item.error) {  // a file that failed before it could begin, or a failure met while listing
            job.error = item.error;
            job.state = Job::State::done;
            return;
        }
        switch (item.kind) {
            case PipeItem::Kind::warning:
                job.state = Job::State::done;
                return;
            case PipeItem::Kind::failure:
                job.state = Job::State::done;
                return;
            case PipeItem::Kind::local_dir:
                job.state = Job::State::done;
                fs::create_directories(item.local);
                return;
            case PipeItem::Kind::remote_dir:
                send_path(job, SSH_FXP_STAT, Op::stat, item.remote);
                return;
            case PipeItem::Kind::replace:
                send_replace(job);
                return;
            case PipeItem::Kind::download:
                downloading_ = true;
                job.is_file = true;
                job.large = item.size > SMALL_FILE;
                job.known_end = item.size;
                job.reporter = std::make_unique<ProgressReporter>(item.name, item.size, bool(events_.progress));
                if (job.large) {
                    job.part = std::make_unique<PartFile>(item.local);
                    job.disk = std::make_unique<BackgroundWriter>(job.part->fd(), item.local, DOWNLOAD_CHUNK);
                }
                send_open(job, item.remote, SSH_FXF_READ);
                return;
            case PipeItem::Kind::upload:
                job.is_file = true;
                start_upload(job);
                return;
        }
    }

    void start_upload(Job& job) {
        const PipeItem& item = *job.item;
        if (!fs::exists(item.local)) {
            throw SFTPError(std::errc::no_such_file_or_directory, "Local file not found: " + item.local.string());
        }
        job.fd = ::open(item.local.c_str(), O_RDONLY | O_CLOEXEC);
        if (job.fd < 0) throw_errno(item.local.string());
        if (::fstat(job.fd, &job.st) != 0) throw_errno(item.local.string());
        // Only the size taken at the start is read: a file that keeps growing (a log) would never
        // end. A pipe or device has no size; it is read to its end.
        job.limit = S_ISREG(job.st.st_mode) ? static_cast<std::uint64_t>(job.st.st_size)
                                            : std::numeric_limits<std::uint64_t>::max();
        job.local_end = job.limit == 0;
        job.reporter = std::make_unique<ProgressReporter>(
            item.local.filename().string(), static_cast<std::uint64_t>(job.st.st_size), bool(events_.progress));
        // Both at once: when the target is a directory, the open fails harmlessly and the file
        // is opened inside it.
        send_path(job, SSH_FXP_STAT, Op::stat, item.remote);
        send_open(job, item.remote, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC);
    }

    // ---- Requests.

    std::uint32_t next_id() { return ++sftp_->id_counter; }

    // Requests are gathered and go out together, before the next wait for a reply: one SSH
    // packet for many small requests instead of one each.
    void send(Packet& packet) {
        const std::vector<unsigned char>& bytes = packet.finish();
        if (bytes.size() >= SEND_BATCH) {  // a write of data goes out as it is, without a copy
            flush();
            write_channel(bytes.data(), bytes.size());
            return;
        }
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        if (out_.size() >= SEND_BATCH) flush();
    }

    void flush() {
        if (out_.empty()) return;
        write_channel(out_.data(), out_.size());
        out_.clear();
    }

    void write_channel(const unsigned char* data, std::size_t size) {
        if (ssh_channel_write(sftp_->channel, data, static_cast<std::uint32_t>(size)) != static_cast<int>(size)) {
            broken_ = true;
            throw SFTPError(std::errc::io_error, std::string("Transfer failed: ") + ssh_get_error(sftp_->session));
        }
    }

    void track(std::uint32_t id, Job& job, Op op, std::uint64_t offset = 0, std::uint32_t len = 0) {
        requests_[id] = Request{&job, op, offset, len};
        ++job.outstanding;
        if (op == Op::read || op == Op::write) bytes_in_flight_ += len;
    }

    void send_path(Job& job, unsigned char type, Op op, const std::string& path) {
        const std::uint32_t id = next_id();
        packet_.start(type, id);
        packet_.str(path);
        if (type == SSH_FXP_MKDIR) {
            packet_.u32(SSH_FILEXFER_ATTR_PERMISSIONS);
            packet_.u32(0755);
        }
        send(packet_);
        track(id, job, op);
    }

    void send_replace(Job& job) {
        const std::uint32_t id = next_id();
        packet_.start(SSH_FXP_EXTENDED, id);
        packet_.str("posix-rename@openssh.com");
        packet_.str(job.item->remote);
        packet_.str(job.item->new_remote);
        send(packet_);
        track(id, job, Op::replace);
    }

    void send_open(Job& job, const std::string& path, std::uint32_t flags) {
        const std::uint32_t id = next_id();
        packet_.start(SSH_FXP_OPEN, id);
        packet_.str(path);
        packet_.u32(flags);
        if (flags & SSH_FXF_CREAT) {
            packet_.u32(SSH_FILEXFER_ATTR_PERMISSIONS);
            packet_.u32(0666);
        } else {
            packet_.u32(0);
        }
        send(packet_);
        track(id, job, Op::open);
    }

    void send_close(Job& job) {
        const std::uint32_t id = next_id();
        packet_.start(SSH_FXP_CLOSE, id);
        packet_.str(job.handle);
        send(packet_);
        track(id, job, Op::close);
        job.has_handle = false;
        job.close_sent = true;
        job.state = Job::State::closing;
    }

    void send_read(Job& job, std::uint64_t offset, std::uint32_t len) {
        const std::uint32_t id = next_id();
        packet_.start(SSH_FXP_READ, id);
        packet_.str(job.handle);
        packet_.u64(offset);
        packet_.u32(len);
        send(packet_);
        track(id, job, Op::read, offset, len);
    }

    bool budget_left() const {
        return bytes_in_flight_ < (downloading_ ? DOWNLOAD_BYTES_IN_FLIGHT : UPLOAD_BYTES_IN_FLIGHT);
    }

    // Sends what each file may send now, the earliest file first.
    void issue_requests() {
        // A download tops its requests up by the megabyte: they leave together, in one SSH packet.
        if (downloading_ && !requests_.empty() && bytes_in_flight_ + DOWNLOAD_REFILL > DOWNLOAD_BYTES_IN_FLIGHT) return;
        for (const auto& owned : active_) {
            Job& job = *owned;
            if (job.state != Job::State::transferring) continue;
            if (job.item->kind == PipeItem::Kind::download) {
                issue_reads(job);
            } else {
                issue_writes(job);
            }
            if (!budget_left()) return;
        }
    }

    // Requests go out to the known size, sized to it, plus one at the end that should find the
    // end of the file: a small file then takes a single round trip. A file that turns out
    // longer keeps them coming, and the end of file stops them.
    void issue_reads(Job& job) {
        // A file listed as small that turns out larger is held in memory only up to SMALL_FILE:
        // beyond that it waits for its turn, then goes on into its temporary file.
        if (!job.large && job.known_end > SMALL_FILE && !job.end_seen) {
            if (job.index != head_) return;
            spill_to_disk(job);
        }
        while (!job.error && !job.end_seen && job.next <= job.known_end && budget_left()) {
            const std::uint64_t left = job.known_end - job.next;
            const std::uint32_t len =
                left == 0 ? DOWNLOAD_CHUNK : static_cast<std::uint32_t>(std::min<std::uint64_t>(left, DOWNLOAD_CHUNK));
            send_read(job, job.next, len);
            job.next += len;
            if (left == 0) break;  // the probe for the end; the next ones follow its answer
        }
        if (job.outstanding == 0 && (job.error || job.end_seen)) finish_download(job);
    }

    // Only the head may have a temporary file, so there is never more than one.
    void spill_to_disk(Job& job) {
        try {
            job.part = std::make_unique<PartFile>(job.item->local);
            write_all_at(job.part->fd(), job.content.data(), job.content.size(), 0, job.item->local);
            job.disk = std::make_unique<BackgroundWriter>(job.part->fd(), job.item->local, DOWNLOAD_CHUNK);
        } catch (...) {
            job.error = std::current_exception();
        }
        std::string().swap(job.content);
        job.large = true;
    }

    void finish_download(Job& job) {
        try {
            if (!job.error && job.disk) job.disk->finish();
        } catch (...) {
            job.error = std::current_exception();
        }
        if (!job.error) job.reporter->finish();
        send_close(job);
    }

    void issue_writes(Job& job) {
        while (!job.error && !job.local_end && job.write_status == SSH_FX_OK && budget_left()) {
            const std::uint32_t id = next_id();
            packet_.start(SSH_FXP_WRITE, id);
            packet_.str(job.handle);
            packet_.u64(job.sent);
            const std::size_t len_at = packet_.size();
            packet_.u32(0);
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(UPLOAD_CHUNK, job.limit - job.sent));
            unsigned char* data = packet_.reserve_tail(want);
            std::size_t filled = 0;
            try {
                while (filled < want) {
                    const ssize_t n = ::read(job.fd, data + filled, want - filled);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw_errno(job.item->local.string());
                    if (n == 0) break;
                    filled += static_cast<std::size_t>(n);
                }
            } catch (...) {
                job.error = std::current_exception();
                break;
            }
            packet_.shrink(want - filled);
            if (filled < want || job.sent + filled == job.limit) job.local_end = true;
            if (filled == 0) break;
            packet_.patch_u32(len_at, static_cast<std::uint32_t>(filled));
            send(packet_);
            track(id, job, Op::write, job.sent, static_cast<std::uint32_t>(filled));
            job.sent += filled;
        }
        // The close follows the last write at once: the server answers a handle's requests in order.
        if (job.local_end || job.error || job.write_status != SSH_FX_OK) send_close(job);
    }

    // ---- Replies.

    // Waits until the channel has something to read, looking at `cancelled` at least every
    // CANCEL_POLL; false when cancelled first. Without a check the read that follows blocks.
    bool await_reply(const CancelCheck& cancelled) {
        if (!cancelled) return true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
        for (;;) {
            if (cancelled()) return false;
            if (ssh_channel_poll_timeout(sftp_->channel, static_cast<int>(CANCEL_POLL.count()), 0) != 0) return true;
            if (std::chrono::steady_clock::now() >= end) return true;
        }
    }

    // libssh opens the channel's window only as far as a read asks for, else to 1.25 MB when it
    // runs low. Asking for a whole window now and then keeps enough on its way; what libssh holds
    // already comes along and is read from here first.
    void widen_window() {
        if (pending_at_ < pending_size_) return;
        if (!pending_) pending_.reset(new unsigned char[DOWNLOAD_WINDOW]);  // untouched pages cost nothing
        // Nothing to wait for (a time-out of 0): it only takes what libssh holds already.
        const int got = ssh_channel_read_timeout(sftp_->channel, pending_.get(), DOWNLOAD_WINDOW, 0, 0);
        if (got < 0) {
            broken_ = true;
            throw SFTPError(std::errc::io_error, std::string("Transfer failed: ") + ssh_get_error(sftp_->session));
        }
        pending_at_ = 0;
        pending_size_ = static_cast<std::size_t>(got);
        consumed_ = 0;
    }

    void read_exact(void* buf, std::size_t n) {
        auto* p = static_cast<unsigned char*>(buf);
        consumed_ += n;
        if (pending_at_ < pending_size_) {
            const std::size_t take = std::min(n, pending_size_ - pending_at_);
            std::memcpy(p, pending_.get() + pending_at_, take);
            pending_at_ += take;
            p += take;
            n -= take;
        }
        while (n > 0) {
            const int got = ssh_channel_read_timeout(sftp_->channel, p, static_cast<std::uint32_t>(n), 0, timeout_ms_);
            if (got <= 0) {
                broken_ = true;
                const bool closed = got == 0 && ssh_channel_is_eof(sftp_->channel);
                const std::string reason = got < 0  ? ssh_get_error(sftp_->session)
                                           : closed ? "connection closed by the server"
                                                    : "timed out waiting for the server";
                throw SFTPError(std::errc::io_error, "Transfer failed: " + reason);
            }
            p += got;
            n -= static_cast<std::size_t>(got);
        }
    }

    [[noreturn]] void protocol_error() {
        broken_ = true;
        throw SFTPError(std::errc::io_error, "Unexpected reply from the SFTP server");
    }

    void receive_one() {
        flush();  // whatever the reply we wait for may depend on
        if (downloading_ && consumed_ >= DOWNLOAD_WINDOW / 4) widen_window();
        unsigned char head[9];
        read_exact(head, sizeof head);
        const std::uint32_t len = get_u32(head);
        const unsigned char type = head[4];
        const std::uint32_t id = get_u32(head + 5);
        if (len < 5 || len > 256 * 1024 + 64) protocol_error();
        const auto it = requests_.find(id);
        if (it == requests_.end()) protocol_error();
        const Request request = it->second;
        requests_.erase(it);
        Job& job = *request.job;
        --job.outstanding;
        if (request.op == Op::read || request.op == Op::write) bytes_in_flight_ -= request.len;

        if (type == SSH_FXP_DATA) {
            if (request.op != Op::read || len < 9) protocol_error();
            unsigned char size[4];
            read_exact(size, sizeof size);
            const std::uint32_t n = get_u32(size);
            if (n != len - 9 || n > request.len) protocol_error();
            on_data(job, request, n);
            return;
        }
        body_.resize(len - 5);
        read_exact(body_.data(), body_.size());
        if (type == SSH_FXP_STATUS) {
            if (body_.size() < 4) protocol_error();
            const std::uint32_t status = get_u32(body_.data());
            std::string message;
            if (body_.size() >= 8) {
                const std::uint32_t text_len = get_u32(body_.data() + 4);
                if (text_len <= body_.size() - 8)
                    message.assign(reinterpret_cast<const char*>(body_.data() + 8), text_len);
            }
            on_status(job, request, status, message);
        } else if (type == SSH_FXP_HANDLE && request.op == Op::open) {
            if (body_.size() < 4 || get_u32(body_.data()) > body_.size() - 4) protocol_error();
            on_handle(job, std::string(reinterpret_cast<const char*>(body_.data() + 4), get_u32(body_.data())));
        } else if (type == SSH_FXP_ATTRS && request.op == Op::stat) {
            on_attrs(job);
        } else {
            protocol_error();
        }
    }

    void on_data(Job& job, const Request& request, std::uint32_t n) {
        if (stopping_ || job.error) {
            scratch_.resize(n);
            read_exact(scratch_.data(), n);
        } else if (job.disk) {
            std::vector<char> block;
            try {
                block = job.disk->take();
            } catch (...) {
                job.error = std::current_exception();
                scratch_.resize(n);
                read_exact(scratch_.data(), n);
                after_reply(job);
                return;
            }
            read_exact(block.data(), n);
            job.disk->put(std::move(block), n, request.offset);
        } else {
            if (job.content.size() < request.offset + n) job.content.resize(request.offset + n);
            read_exact(&job.content[request.offset], n);
        }
        if (!stopping_ && !job.error) {
            job.known_end = std::max(job.known_end, request.offset + n);
            // A short answer: the rest of the range is asked for again.
            if (n < request.len) send_read(job, request.offset + n, request.len - n);
            job.reporter->add(n);
        }
        after_reply(job);
    }

    void on_status(Job& job, const Request& request, std::uint32_t status, const std::string& message) {
        const PipeItem& item = *job.item;
        switch (request.op) {
            case Op::read:
                if (status == SSH_FX_EOF)
                    job.end_seen = true;
                else if (!job.error)
                    job.error = status_error(status, message, item.remote);
                break;
            case Op::write:
                if (status != SSH_FX_OK && job.write_status == SSH_FX_OK) {
                    job.write_status = status;
                    job.write_message = message.empty() ? "Failure" : message;
                    job.error = std::make_exception_ptr(
                        SFTPError(errc_of_status(status), job.write_message + ": " + target(job)));
                }
                if (status == SSH_FX_OK && !job.error) job.reporter->add(request.len);
                break;
            case Op::open:
                job.open_answered = true;
                job.open_status = status;
                job.open_message = message;
                break;
            case Op::stat:
                job.stat_answered = true;
                if (item.kind == PipeItem::Kind::remote_dir && !stopping_)
                    send_path(job, SSH_FXP_MKDIR, Op::mkdir, item.remote);
                break;
            case Op::mkdir:
                if (status != SSH_FX_OK) job.error = status_error(status, message, item.remote);
                job.state = Job::State::done;
                break;
            case Op::close:
                if (status != SSH_FX_OK && !job.error && item.kind == PipeItem::Kind::upload)
                    job.error = status_error(status, message, target(job));
                break;
            case Op::remove:
                break;
            case Op::replace:
                if (status != SSH_FX_OK) job.error = status_error(status, message, item.remote);
                job.state = Job::State::done;
                break;
        }
        after_reply(job);
    }

    void on_handle(Job& job, std::string handle) {
        job.open_answered = true;
        job.opened = true;
        job.open_status = SSH_FX_OK;
        if (stopping_ || job.error || job.remote_is_dir) {
            // Not wanted (any more): given straight back.
            job.handle = std::move(handle);
            send_close(job);
            return;
        }
        job.handle = std::move(handle);
        job.has_handle = true;
        after_reply(job);
    }

    void on_attrs(Job& job) {
        job.stat_answered = true;
        std::uint32_t flags = body_.size() >= 4 ? get_u32(body_.data()) : 0;
        std::size_t at = 4;
        if (flags & SSH_FILEXFER_ATTR_SIZE) at += 8;
        if (flags & SSH_FILEXFER_ATTR_UIDGID) at += 8;
        if ((flags & SSH_FILEXFER_ATTR_PERMISSIONS) && at + 4 <= body_.size()) {
            job.remote_is_dir = S_ISDIR(get_u32(body_.data() + at));
        }
        if (job.item->kind == PipeItem::Kind::remote_dir) job.state = Job::State::done;
        after_reply(job);
    }

    static const std::string& target(const Job& job) { return job.retargeted ? job.target : job.item->remote; }

    // Moves a file's state on once a reply has been taken in.
    void after_reply(Job& job) {
        if (stopping_) {
            if (job.outstanding == 0) {
                if (job.has_handle)
                    send_close(job);
                else
                    job.state = Job::State::done;
            }
            return;
        }
        switch (job.state) {
            case Job::State::opening:
                if (job.item->kind == PipeItem::Kind::download) {
                    if (!job.open_answered) return;
                    if (job.open_status != SSH_FX_OK) {
                        job.error = status_error(job.open_status, job.open_message, job.item->remote);
                        job.state = Job::State::done;
                    } else {
                        job.state = Job::State::transferring;
                    }
                    return;
                }
                if (job.item->kind != PipeItem::Kind::upload || !job.stat_answered || !job.open_answered ||
                    job.outstanding > 0) {
                    return;
                }
                if (job.remote_is_dir && !job.retargeted) {
                    job.target = join_remote(job.item->remote, job.item->local.filename().string());
                    job.retargeted = true;
                    job.open_answered = false;
                    job.remote_is_dir = false;
                    send_open(job, job.target, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC);
                    return;
                }
                if (job.open_status != SSH_FX_OK) {
                    job.error = status_error(job.open_status, job.open_message, target(job));
                    job.state = Job::State::done;
                    return;
                }
                job.state = Job::State::transferring;
                return;
            case Job::State::transferring:
                return;  // issue_requests() moves it on
            case Job::State::closing:
                if (job.outstanding > 0) return;
                if (job.item->kind == PipeItem::Kind::upload && !job.error) check_upload_size(job);
                if (job.state == Job::State::closing) job.state = Job::State::done;
                return;
            case Job::State::removing:
                if (job.outstanding == 0) job.state = Job::State::done;
                return;
            case Job::State::done:
                return;
        }
    }

    // A file that shrank or grew while it was read arrived as neither its old nor its new
    // content: the copy must not pass for a good one.
    void check_upload_size(Job& job) {
        job.reporter->finish();
        if (!S_ISREG(job.st.st_mode)) return;
        struct stat now {};
        const bool fstat_ok = ::fstat(job.fd, &now) == 0;
        if (fstat_ok && job.sent == static_cast<std::uint64_t>(job.st.st_size) && now.st_size == job.st.st_size) return;
        job.error = std::make_exception_ptr(SFTPError(
            std::errc::io_error, "Local file changed size during the upload: " + job.item->local.string() + " (" +
                                     std::to_string(job.st.st_size) + " bytes at the start, " +
                                     std::to_string(fstat_ok ? static_cast<std::uint64_t>(now.st_size) : job.sent) +
                                     " now); the remote copy was removed"));
        send_path(job, SSH_FXP_REMOVE, Op::remove, target(job));
        job.state = Job::State::removing;
    }

    // Collects every reply still on its way and gives back the open handles. Uploads that ran
    // ahead of the file in progress are removed: a walk one file at a time would not have begun
    // them.
    void drain() {
        stopping_ = true;
        try {
            for (const auto& job : active_) {
                if (job->outstanding == 0 && job->has_handle) send_close(*job);
            }
            flush();
            while (!requests_.empty()) receive_one();
            for (const auto& job : active_) {
                if (job->item->kind == PipeItem::Kind::upload && job->opened && (job->index != head_ || !keep_head_))
                    send_path(*job, SSH_FXP_REMOVE, Op::remove, target(*job));
            }
            flush();
            while (!requests_.empty()) receive_one();
        } catch (const std::exception&) {
            // The session is gone; the first failure is the one to report.
        }
    }

    sftp_session sftp_;
    int timeout_ms_;
    std::vector<PipeItem>& items_;
    const PipeEvents& events_;
    std::deque<std::unique_ptr<Job>> active_;
    std::unordered_map<std::uint32_t, Request> requests_;
    std::uint64_t bytes_in_flight_ = 0;
    std::size_t head_ = 0;
    std::size_t next_start_ = 0;
    int files_done_ = 0;
    CancelCheck cancelled_;
    bool downloading_ = false;
    bool keep_head_ = true;  // a stopped upload in progress keeps the part sent
    bool broken_ = false;
    bool stopping_ = false;
    Packet packet_;
    std::vector<unsigned char> body_;
    std::vector<unsigned char> scratch_;
    std::vector<unsigned char> out_;            // requests not yet written to the channel
    std::unique_ptr<unsigned char[]> pending_;  // what widen_window() received
    std::size_t pending_at_ = 0;
    std::size_t pending_size_ = 0;
    std::uint64_t consumed_ = std::numeric_limits<std::uint64_t>::max() / 2;
};

}  // namespace

int TransferPipeline::run(std::vector<PipeItem>& items, const PipeEvents& events, const CancelCheck& cancelled) {
    Runner runner(sftp_, timeout_, items, events);
    return runner.run(cancelled);
}

}  // namespace orvel::sftp_detail
