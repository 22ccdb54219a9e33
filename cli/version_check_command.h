#pragma once
#include "core/update/version_check.h"

namespace orvel::cli {

/// `orvel check-update`: 0 for either answer, 1 when the check failed.
int cmd_check_update(int timeout = DEFAULT_TIMEOUT_SECONDS);

}  // namespace orvel::cli
