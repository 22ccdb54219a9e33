#pragma once
#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/process/process_table.h"

// The two Linux readers behind listening_tcp_sockets, apart so that the benchmark can set
// one against the other. Linux only.
namespace orvel::process::linux_table {

enum class ReadError { none, access_denied, failed };

/// LISTEN sockets of both families through one netlink SOCK_DIAG_BY_FAMILY dump each;
/// none when the kernel will not answer (no sock_diag, seccomp, ...).
std::optional<std::vector<ListeningSocket>> listening_from_netlink();

/// LISTEN sockets from /proc/net/tcp and /proc/net/tcp6 (slow: the kernel walks every
/// socket). A missing tcp6 (IPv6 off) is no error. `error` says why nothing came back.
std::optional<std::vector<ListeningSocket>> listening_from_proc(ReadError* error = nullptr);

/// Every process holding each of these socket inodes (a listener inherited across fork has
/// several), found through the /proc/<pid>/fd links that we may read.
std::map<unsigned long, std::vector<pid_t>> socket_owners(const std::set<unsigned long>& inodes);

}  // namespace orvel::process::linux_table
