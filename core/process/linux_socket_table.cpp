#include "core/process/linux_socket_table.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/process/process_table_text.h"

namespace orvel::process::linux_table {

namespace {

class Fd final {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

constexpr unsigned kTcpListenState = 10;  // TCP_LISTEN in the kernel's tcp_states.h

bool dump_family(int fd, unsigned char family, std::vector<ListeningSocket>& out) {
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } request{};
    request.nlh.nlmsg_len = sizeof request;
    request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.nlh.nlmsg_seq = family;
    request.req.sdiag_family = family;
    request.req.sdiag_protocol = IPPROTO_TCP;
    request.req.idiag_states = 1u << kTcpListenState;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return false;

    alignas(nlmsghdr) char buf[32768];
    while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        int len = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (msg->idiag_state != kTcpListenState) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (!::inet_ntop(msg->idiag_family, msg->id.idiag_src, text, sizeof text)) continue;
            ListeningSocket s;
            s.address = text;
            s.port = ntohs(msg->id.idiag_sport);
            s.inode = msg->idiag_inode;
            out.push_back(std::move(s));
        }
    }
}

/// The whole of a /proc file (seq files report size 0, so read until the end).
std::optional<std::string> read_proc_file(const char* path, int& error) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        error = errno;
        return std::nullopt;
    }
    std::string text;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

bool is_rights_error(int e) { return e == EACCES || e == EPERM; }

/// Both tables are read in chunks and resume by position, so a socket that opens or closes
/// meanwhile can make a neighbour come twice; a socket's inode names it once.
void drop_repeats(std::vector<ListeningSocket>& sockets) {
    std::set<unsigned long> seen;
    std::vector<ListeningSocket> unique;
    unique.reserve(sockets.size());
    for (auto& s : sockets)
        if (s.inode == 0 || seen.insert(s.inode).second) unique.push_back(std::move(s));
    sockets = std::move(unique);
}

}  // namespace

std::optional<std::vector<ListeningSocket>> listening_from_netlink() {
    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return std::nullopt;
    std::vector<ListeningSocket> sockets;
    if (!dump_family(fd.get(), AF_INET, sockets)) return std::nullopt;
    // A kernel without IPv6 answers the second dump with an error; IPv4 alone is the truth then.
    std::vector<ListeningSocket> v6;
    if (dump_family(fd.get(), AF_INET6, v6)) sockets.insert(sockets.end(), v6.begin(), v6.end());
    drop_repeats(sockets);
    return sockets;
}

std::optional<std::vector<ListeningSocket>> listening_from_proc(ReadError* error) {
    if (error) *error = ReadError::none;
    int e = 0;
    const auto v4 = read_proc_file("/proc/net/tcp", e);
    if (!v4) {
        if (error) *error = is_rights_error(e) ? ReadError::access_denied : ReadError::failed;
        return std::nullopt;
    }
    auto sockets = text::parse_proc_net_tcp(*v4);
    if (const auto v6 = read_proc_file("/proc/net/tcp6", e)) {
        auto more = text::parse_proc_net_tcp(*v6);
        sockets.insert(sockets.end(), more.begin(), more.end());
    } else if (e != ENOENT) {
        // Half a table would report IPv6 listeners as free ports.
        if (error) *error = is_rights_error(e) ? ReadError::access_denied : ReadError::failed;
        return std::nullopt;
    }
    drop_repeats(sockets);
    return sockets;
}

std::map<unsigned long, std::vector<pid_t>> socket_owners(const std::set<unsigned long>& inodes) {
    std::map<unsigned long, std::vector<pid_t>> owners;
    if (inodes.empty()) return owners;
    DIR* proc = ::opendir("/proc");
    if (!proc) return owners;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = ::opendir(fd_dir.c_str());
        if (!fds) continue;  // gone, or not ours to look into
        while (const dirent* fd_entry = ::readdir(fds)) {
            if (fd_entry->d_name[0] == '.') continue;
            char target[64];
            const ssize_t n = ::readlinkat(::dirfd(fds), fd_entry->d_name, target, sizeof target - 1);
            if (n <= 8 || std::strncmp(target, "socket:[", 8) != 0) continue;
            target[n] = '\0';
            const unsigned long inode = std::strtoul(target + 8, nullptr, 10);
            if (!inodes.count(inode)) continue;
            auto& holders = owners[inode];
            // One process may hold the same socket under several descriptors.
            if (holders.empty() || holders.back() != static_cast<pid_t>(pid))
                holders.push_back(static_cast<pid_t>(pid));
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return owners;
}

}  // namespace orvel::process::linux_table
