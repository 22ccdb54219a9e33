#pragma once
#include <string>

// The search-path test for outside programs. The tunnel's health checks that used to stand here
// live in their own headers, included below for the files that still reach them through this one.
#include "core/tunnel/tunnel_log.h"
#include "core/tunnel/tunnel_probe.h"
#include "core/tunnel/tunnel_process.h"

namespace orvel {

/// Whether `command` is on the search path; answers are cached for the life of the process.
bool check_command_exists(const std::string& command);

}  // namespace orvel
