#pragma once
#include <sys/types.h>

#include <filesystem>
#include <set>

#include "core/app/cancel.h"
#include "core/registry/connection_manager.h"

// A connect's claim on its port, from the choice of the port until its classroom is recorded or
// the connect gives up: the file ~/.orvel/pending/<port>, naming the connect's process and, once
// started, its tunnel. The connect holds a lock on the file for as long as it runs, so a claim
// whose lock is free belongs to a connect that died (kill -9, a crash) and can be told apart
// without trusting a PID that may have been reused.
//
// Two connects at once thereby never choose the same port, and a tunnel whose connect died
// before recording it is not lost: the next connect, disconnect or listing stops it.
namespace orvel {

class PortClaim final {
public:
    /// Claims `port` for this process. Call with the registry lock held, for a port that neither
    /// the registry nor settle_port_claims lists. Throws RegistryWriteError.
    PortClaim(const std::filesystem::path& config_dir, int port);
    /// Gives the claim up, unless it was released.
    ~PortClaim();
    PortClaim(const PortClaim&) = delete;
    PortClaim& operator=(const PortClaim&) = delete;

    /// Names the tunnel started for the claim, for whoever finds the claim abandoned. Throws
    /// RegistryWriteError.
    void name_tunnel(pid_t pid);
    /// The classroom is recorded: the registry holds the port from now on.
    void release();

private:
    std::filesystem::path file_;
    int fd_ = -1;
};

/// The ports claimed by connects still under way. Claims whose connect died are settled on the
/// way: their tunnel is stopped (only a process that is still a wstunnel serving that port) and
/// the claim is removed where the registry may be written. Takes the registry lock; creates
/// nothing and never throws.
std::set<int> settle_port_claims(const ConnectionManager& registry, const CancelCheck& cancelled = {});

}  // namespace orvel
