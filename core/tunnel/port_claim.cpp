#include "core/tunnel/port_claim.h"

#include <fcntl.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/file.h>
#endif

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/app/console.h"
#include "core/fs/atomic_file.h"
#include "core/process/process_table.h"
#include "core/registry/config_text.h"
#include "core/registry/registry_lock.h"
#include "core/registry/registry_write_error.h"
#include "core/text/strings.h"
#include "core/tunnel/tunnel_process.h"
#include "core/tunnel/wstunnel.h"

namespace orvel {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t CLAIM_LIMIT = 4096;  // far above the two lines a claim holds

stdfs::path claims_dir(const stdfs::path& config_dir) { return config_dir / "pending"; }

std::optional<int> decimal(const std::string& text) {
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoi(text);
}

/// The PID on the claim's "tunnel <pid>" line, if its connect got that far.
std::optional<pid_t> named_tunnel(const std::string& claim) {
    const std::string key = "tunnel ";
    for (const auto& line : config_text::split_lines_keep_ends(claim)) {
        const std::string body = text::trim(line);
        if (!text::starts_with(body, key)) continue;
        if (const auto pid = decimal(body.substr(key.size())); pid && *pid > 0) return static_cast<pid_t>(*pid);
    }
    return std::nullopt;
}

/// A PID written down earlier may since belong to another program, or to another classroom's
/// tunnel: only a wstunnel serving the claimed port is the claim's.
bool is_tunnel_for(pid_t pid, int port) {
    if (!is_wstunnel_process(pid)) return false;
    const auto args = process::command_line(pid);
    return args && std::find(args->begin(), args->end(), socks5_listen_argument(port)) != args->end();
}

/// The tunnel an abandoned claim left running: the one it names, or, when its connect died
/// between the start and naming it, the wstunnel that serves the port. Never a recorded one.
std::optional<pid_t> abandoned_tunnel(const std::string& claim, int port, const std::vector<pid_t>& recorded) {
    const auto usable = [&](pid_t pid) {
        return std::find(recorded.begin(), recorded.end(), pid) == recorded.end() && is_tunnel_for(pid, port);
    };
    if (const auto pid = named_tunnel(claim)) return usable(*pid) ? pid : std::nullopt;
    for (const auto& proc : process::list_processes()) {
        if (usable(proc.pid)) return proc.pid;
    }
    return std::nullopt;
}

/// Whether the claim's connect still runs: it holds the file's lock for as long as it does.
bool owner_alive(int fd) {
#ifndef _WIN32
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;
    return true;  // held, or not to be judged: never stop what might still be someone's
#else
    (void)fd;
    return true;
#endif
}

void settle_abandoned(const stdfs::path& file, int port, const std::vector<pid_t>& recorded,
                      const CancelCheck& cancelled) {
    const std::string claim = fs::read_small_file(file, CLAIM_LIMIT).value_or("");
    if (const auto tunnel = abandoned_tunnel(claim, port, recorded)) {
        print_warn("Stopping the tunnel of a connect that ended before recording it (port " + std::to_string(port) +
                   ", PID " + std::to_string(*tunnel) + ")");
        stop_unrecorded_tunnel(*tunnel, cancelled);
    }
    // On a registry that may not be written the claim stays; its free lock marks it again next time.
    ::unlink(file.c_str());
}

}  // namespace

PortClaim::PortClaim(const stdfs::path& config_dir, int port) : file_(claims_dir(config_dir) / std::to_string(port)) {
    write_or_throw(file_, [&] {
        fs::create_private_directories(file_.parent_path());
        fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category());
        try {
#ifndef _WIN32
            // A new file under the registry lock: no one else can hold it yet, so this does not wait.
            if (::flock(fd_, LOCK_EX) != 0) throw std::system_error(errno, std::generic_category());
#endif
            fs::append_to_file(file_, "creator " + std::to_string(::getpid()) + "\n");
        } catch (...) {
            release();
            throw;
        }
    });
}

PortClaim::~PortClaim() { release(); }

void PortClaim::name_tunnel(pid_t pid) {
    write_or_throw(file_, [&] { fs::append_to_file(file_, "tunnel " + std::to_string(pid) + "\n"); });
}

void PortClaim::release() {
    if (fd_ < 0) return;
    // Removed before the lock goes, so that no one ever finds the claim with its lock free.
    ::unlink(file_.c_str());
    ::close(fd_);
    fd_ = -1;
}

std::set<int> settle_port_claims(const ConnectionManager& registry, const CancelCheck& cancelled) {
    std::set<int> claimed;
    try {
        const RegistryLock lock(registry.config_dir());
        std::vector<std::pair<stdfs::path, int>> claims;
        std::error_code ec;
        for (stdfs::directory_iterator it(claims_dir(registry.config_dir()), ec), end; !ec && it != end;
             it.increment(ec)) {
            if (const auto port = decimal(it->path().filename().string())) claims.emplace_back(it->path(), *port);
        }
        if (claims.empty()) return claimed;
        std::vector<pid_t> recorded;
        for (const auto& record : registry.list_connections()) {
            if (record.pid) recorded.push_back(*record.pid);
        }
        for (const auto& [file, port] : claims) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            if (owner_alive(fd)) {
                claimed.insert(port);
            } else {
                settle_abandoned(file, port, recorded, cancelled);
            }
            ::close(fd);
        }
    } catch (const std::exception&) {
        // A registry or process table that cannot be read leaves the claims for the next look.
    }
    return claimed;
}

}  // namespace orvel
