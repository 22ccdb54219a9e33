#pragma once
#include <string>

// The core's error rule, in one place:
//  - An operation that a front end must tell apart (connect, disconnect, the RDP forward, the
//    OpenVPN start and download, the SFTP log-in) returns a structured result naming what failed;
//    the command-line program derives its exit code and texts from it, the desktop chooses its box.
//  - Checks and actions that may fail return an Outcome (below), or a plain exit code where the
//    command-line program's behaviour is all there is to it.
//  - Neither kind throws. Where a function does throw (the registry's invalid values, file errors,
//    the SFTP client), its header says what it throws; nothing else may escape.
namespace orvel {

/// Result of a check or action that fails without throwing: the evidence on success,
/// the reason on failure, in one user-facing text.
struct Outcome {
    bool ok = false;
    std::string detail;
};

}  // namespace orvel
