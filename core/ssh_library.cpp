/*
 * Tries out libssh by initialising it, then creating and freeing one session, and keeps the
 * outcome for later callers. The version query is separate and does not run that probe.
 */
#include "ssh_library.h"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

namespace orvel {

namespace {

SshLibraryStatus probe() {
    SshLibraryStatus status;
    if (ssh_init() != SSH_OK) {
        status.SSH_LIBRARY_ERROR = "the SSH library failed to initialise its crypto back end";
        return status;
    }
    // A session object exercises the allocator and the crypto set-up a real connection needs.
    ssh_session session = ssh_new();
    if (!session) {
        status.SSH_LIBRARY_ERROR = "the SSH library could not create a session";
        return status;
    }
    ssh_free(session);
    status.SSH_LIBRARY_AVAILABLE = true;
    status.SFTP_AVAILABLE = true;
    return status;
}

}  // namespace

const SshLibraryStatus& ssh_library_status() {
    // The static's initialiser runs probe() once, even when several threads make the first call
    // together.
    static const SshLibraryStatus status = probe();
    return status;
}

std::string ssh_library_version() {
    const char* version = ssh_version(0);
    return version && *version ? version : "?";
}

}  // namespace orvel
