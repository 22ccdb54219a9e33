#include <memory>
#include <string>

#include "constants.h"
#include "parser.h"
#include "ssh_manager.h"

namespace orvel::cli {

void add_ssh_command(Parser& parser) {
    struct Values {
        std::string target;
        int port = DEFAULT_SSH_PORT;
    };
    auto values = std::make_shared<Values>();
    CLI::App& cmd = parser.add_command("ssh", "SSH through SOCKS5 proxy", [values](const CLI::App& command) {
        return SSHManager::connect(values->target, values->port, command.remaining());
    });
    cmd.add_option("--port", values->port, "SSH port (default: 22)");
    cmd.add_option("target", values->target, "SSH target (user@host or host)")->required();
    // Everything after the target, options included, goes to ssh as it stands.
    cmd.prefix_command();
    cmd.footer("Additional SSH arguments may follow the target.");
}

}  // namespace orvel::cli
