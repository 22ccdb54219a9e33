/*
 * Maps the outcome of a disconnect to exit codes, first for each stop and then for the whole run.
 */
#include "core/tunnel/disconnect_result.h"

namespace orvel {

int TunnelStop::exit_code() const {
    switch (outcome) {
        case StopOutcome::not_found:
        case StopOutcome::denied:
        case StopOutcome::failed:
            return 1;
        case StopOutcome::cancelled:
            return 130;
        default:
            return 0;
    }
}

int DisconnectResult::exit_code() const {
    if (error) return 1;
    int code = 0;
    for (const auto& stop : stops) {
        // A later success does not clear an earlier failure: codes 1 and 0 give 1, while 1 and 130
        // give 130.
        if (stop.exit_code() != 0) code = stop.exit_code();
    }
    return code;
}

}  // namespace orvel
