/*
 * Concurrent first callers wait in call_once until the one ssh_init() has finished, so each gets a
 * reference to the completed static state.
 */
#include "core/sftp/ssh_library.h"

#include <libssh/libssh.h>

#include <mutex>

namespace orvel {

const SSHLibraryState& ssh_library() {
    static std::once_flag once;
    static SSHLibraryState state;
    std::call_once(once, [] {
        if (ssh_init() == SSH_OK) {
            state.available = true;
        } else {
            state.error = "libssh could not be initialised";
        }
    });
    return state;
}

}  // namespace orvel
