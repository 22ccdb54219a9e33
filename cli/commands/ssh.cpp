#include <memory>
#include <string>
#include <vector>

#include "cli/parser.h"
#include "core/app/constants.h"
#include "core/sessions/ssh_manager.h"

namespace orvel::cli {

void add_ssh_command(Parser& parser) {
    struct Values {
        std::string target;
        int port = DEFAULT_SSH_PORT;
        std::vector<std::string> extra_args;
    };
    auto values = std::make_shared<Values>();
    CLI::App& cmd = parser.add_command("ssh", "SSH through SOCKS5 proxy", [values](const CLI::App&) {
        return SSHManager::connect(values->target, values->port, values->extra_args);
    });
    cmd.add_option("--port", values->port, "SSH port (default: 22)");
    cmd.add_option("target", values->target, "SSH target (user@host or host)")->required();
    cmd.add_option("args", values->extra_args, "Additional SSH arguments");
    // Everything after the target goes to ssh as it stands: its options, "--", even -h and --port.
    cmd.positionals_at_end();
}

}  // namespace orvel::cli
