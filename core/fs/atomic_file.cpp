#include "core/fs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace orvel::fs {
namespace {

[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

void write_all(int fd, const std::string& content, const std::filesystem::path& path) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write", path);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

/// Writes the content of a new file, gives it its mode and closes it; closes it on failure too.
void fill_and_close(int fd, const std::string& content, std::filesystem::perms mode,
                    const std::filesystem::path& path) {
    try {
        write_all(fd, content, path);
        if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) throw_errno("cannot set the mode of", path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) throw_errno("cannot write", path);
}

}  // namespace

namespace {

// Where a rewrite of `path` really lands: a link (or a chain of them) is followed to its last
// target, which need not exist yet; anything else is the path itself.
std::filesystem::path resolve_links(const std::filesystem::path& path) {
    std::filesystem::path p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::error_code ec;
        const std::filesystem::path next = std::filesystem::read_symlink(p, ec);
        if (ec) throw std::system_error(ec, "cannot follow the link " + p.string());
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    throw std::system_error(ELOOP, std::generic_category(), "cannot replace " + path.string());
}

// A directory that refuses new files (read-only, not ours, another mount) can still hold a
// writable file: dotfile managers link configs into such places.
bool directory_refuses_new_files(int err) {
    return err == EXDEV || err == EACCES || err == EPERM || err == EROFS || err == EBUSY;
}

// The fall-back when no temporary file can stand beside the target: the old file is overwritten
// and then cut to the new length, which keeps its blocks (no new room needed for what fits).
void rewrite_in_place(const std::filesystem::path& target, const std::string& content, mode_t bits,
                      const std::filesystem::path& shown) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, bits);
    if (fd < 0) throw_errno("cannot replace", shown);
    try {
        write_all(fd, content, shown);
        if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) throw_errno("cannot write", shown);
        struct stat st {};
        if (::fstat(fd, &st) != 0) throw_errno("cannot check", shown);
        if ((st.st_mode & 07777) != bits && ::fchmod(fd, bits) != 0) throw_errno("cannot set the mode of", shown);
        if (::fsync(fd) != 0) throw_errno("cannot flush", shown);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) throw_errno("cannot write", shown);
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, const std::string& content,
                           std::optional<std::filesystem::perms> mode) {
    // Through a link the target is rewritten and the link stays; the temporary file goes beside
    // the target, so the rename never crosses file systems.
    const std::filesystem::path target = resolve_links(path);
    mode_t bits = 0600;
    struct stat st {};
    if (mode) {
        bits = static_cast<mode_t>(*mode);
    } else if (::stat(target.c_str(), &st) == 0) {
        bits = st.st_mode & 07777;
    }

    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        if (directory_refuses_new_files(errno)) return rewrite_in_place(target, content, bits, path);
        throw_errno("cannot create a temporary file beside", path);
    }
    try {
        write_all(fd, content, path);
        if (::fchmod(fd, bits) != 0) throw_errno("cannot set the mode of", path);
        if (::fsync(fd) != 0) throw_errno("cannot flush", path);
        if (::close(fd) != 0) {
            ::unlink(tmpl.c_str());
            throw_errno("cannot close", path);
        }
    } catch (...) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        throw;
    }
    if (::rename(tmpl.c_str(), target.c_str()) != 0) {
        const int saved = errno;
        ::unlink(tmpl.c_str());
        if (directory_refuses_new_files(saved)) return rewrite_in_place(target, content, bits, path);
        errno = saved;
        throw_errno("cannot replace", path);
    }
}

void append_to_file(const std::filesystem::path& path, const std::string& content, std::filesystem::perms mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) throw_errno("cannot open", path);
    // A write that runs out of room part-way (a full disk) would leave a torn last line, after
    // which a reader such as OpenSSH refuses the whole file: cut the file back to where it was.
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        throw_errno("cannot check", path);
    }
    try {
        write_all(fd, content, path);
    } catch (...) {
        [[maybe_unused]] const int cut = ::ftruncate(fd, before.st_size);
        ::close(fd);
        throw;
    }
    // Some file systems (NFS) report a failed write only when the file is closed.
    if (::close(fd) != 0) {
        const int saved = errno;
        [[maybe_unused]] const int cut = ::truncate(path.c_str(), before.st_size);
        errno = saved;
        throw_errno("cannot write", path);
    }
}

std::string read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot open", path);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            ::close(fd);
            errno = saved;
            throw_errno("cannot read", path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
    // Non-blocking, so that opening a FIFO returns at once; fstat then turns it away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= limit) {
        std::string text;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) out = std::move(text);
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
            if (text.size() > limit) break;  // grew since fstat
        }
    }
    ::close(fd);
    return out;
}

void write_new_private_file(const std::filesystem::path& path, const std::string& content,
                            std::filesystem::perms mode) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno("cannot replace", path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno("cannot create", path);
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0) throw_errno("cannot check", path);
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            throw std::system_error(EPERM, std::generic_category(), "not a file of ours: " + path.string());
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    fill_and_close(fd, content, mode, path);
}

std::filesystem::path write_fresh_temp_file(const std::string& suffix, const std::string& content,
                                            std::filesystem::perms mode) {
    std::string path = (std::filesystem::temp_directory_path() / ("orvel_XXXXXX" + suffix)).string();
    const int fd = ::mkstemps(path.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw_errno("cannot create a file in", std::filesystem::temp_directory_path());
    fill_and_close(fd, content, mode, path);
    return path;
}

void create_private_directories(const std::filesystem::path& dir, std::filesystem::perms mode) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return;
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        std::filesystem::create_directories(dir.parent_path());
    }
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) throw_errno("cannot create", dir);
    // mkdir applies the umask; make the mode exact without ever having been wider.
    if (::chmod(dir.c_str(), static_cast<mode_t>(mode)) != 0) throw_errno("cannot set the mode of", dir);
}

}  // namespace orvel::fs
