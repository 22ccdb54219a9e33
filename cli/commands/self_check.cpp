/*
 * Registers `self-check` with the parser; its action passes the --sftp flag to cmd_self_check and
 * returns what that gives.
 */
#include "cli/self_check.h"

#include <memory>

#include "cli/parser.h"

namespace orvel::cli {

void add_self_check_command(Parser& parser) {
    // Shared so that the flag outlives this function: parsing writes into it later, and the
    // action, which holds a copy of the pointer, reads it afterwards.
    auto sftp_only = std::make_shared<bool>(false);
    CLI::App& cmd = parser.add_command(
        "self-check", "Smoke test: verify that the SFTP stack loads inside this program",
        [sftp_only](const CLI::App&) { return cmd_self_check(*sftp_only); }, Guard::off);
    cmd.add_flag("--sftp", *sftp_only, "Verify only the SFTP stack and the encryption libraries it needs");
    parser.describe(cmd,
                    "Verifies that the critical components load inside this program: the SSH/SFTP library with "
                    "its crypto\nlibrary, the OpenVPN configuration download, the SOCKS client and the ssh "
                    "ProxyCommand helper.\nRun it after each build.",
                    R"(Examples:
  orvel self-check
  orvel self-check --sftp
  ./dist/orvel-macos-x86_64 self-check --sftp      (a built macOS Intel program))");
}

}  // namespace orvel::cli
