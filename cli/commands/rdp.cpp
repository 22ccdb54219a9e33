/*
 * Registers the commands that open and close an RDP tunnel. Both work through RDPManager and hand
 * it the same console callbacks for its questions. The connect handler adds follow-up lines for
 * some outcomes, while the exit code comes from the result itself.
 */
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "cli/parser.h"
#include "cli/prompts.h"
#include "core/app/console.h"
#include "core/app/constants.h"
#include "core/rdp/rdp_manager.h"
#include "core/text/strings.h"

namespace orvel::cli {
namespace {

RDPQuestions console_questions() {
    RDPQuestions questions;
    questions.yes_no = ask_yes_no;
    // The answer is lower-cased here, so "Y" and "y" reach the manager as the same text.
    questions.answer = [](const std::string& prompt) { return text::to_lower(ask_line(prompt)); };
    return questions;
}

}  // namespace

void add_rdp_command(Parser& parser) {
    // These initial values are what the handler passes on for any option left out.
    struct Values {
        std::string target = DEFAULT_RDP_TARGET;
        std::string user = DEFAULT_LAB_USER;
        int local_port = DEFAULT_LOCAL_RDP_PORT;
        int remote_port = DEFAULT_RDP_PORT;
        bool no_launch = false;
    };
    auto values = std::make_shared<Values>();
    CLI::App& cmd = parser.add_command("rdp", "RDP through SOCKS5 proxy", [values](const CLI::App&) {
        // The flag is negative and the argument positive, so without --no-launch this passes true.
        const auto result = RDPManager::connect(values->target, values->user, values->local_port, values->remote_port,
                                                !values->no_launch, true, console_questions());
        if (result.failure == RDPForwardFailure::port_busy) {
            print_info(fmt::format("Use a different port: orvel rdp {} --local-port <port>", values->target));
        } else if (result.failure == RDPForwardFailure::none) {
            print_info("To close tunnel:");
            // Takes the port from the result and not from the option, so the printed command names
            // the port the manager reported.
            print_line(fmt::format("  • Run: orvel rdp-disconnect {}", result.local_port));
        }
        return result.exit_code();
    });
    cmd.add_option("target", values->target, fmt::format("Target hostname (default: {})", DEFAULT_RDP_TARGET));
    cmd.add_option("-u,--user", values->user, "SSH user for tunnel (default: trainee)");
    cmd.add_option("--local-port", values->local_port, "Local RDP port (default: 3389)");
    cmd.add_option("--remote-port", values->remote_port, "Remote RDP port (default: 3389)");
    cmd.add_flag("--no-launch", values->no_launch, "Do not auto-launch RDP client");
}

void add_rdp_disconnect_command(Parser& parser) {
    // Without a port the empty optional goes to the manager, which then has its question callbacks
    // to fall back on.
    auto port = std::make_shared<std::optional<int>>();
    CLI::App& cmd = parser.add_command("rdp-disconnect", "Disconnect RDP tunnel", [port](const CLI::App&) {
        return RDPManager::disconnect(*port, console_questions());
    });
    cmd.add_option("port", *port, "Specific port to disconnect (optional)");
}

}  // namespace orvel::cli
