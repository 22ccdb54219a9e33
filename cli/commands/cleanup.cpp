/*
 * Registers two recovery commands that both run SOCKS5Manager::cleanup and return its result as
 * the exit code. They differ in what follows: reset also prints how to reconnect, but only when
 * cleanup gave 0. Both append the same list of effects to their help, so that list has to stay
 * true for both.
 */
#include "cli/parser.h"
#include "core/app/console.h"
#include "core/tunnel/socks5_manager.h"

namespace orvel::cli {

namespace {

// Joined to the first help line of both commands, which ends in a newline for that reason. A
// change in what cleanup kills or clears has to be repeated here.
const char* const kKills = R"(It kills and clears, without asking:
  - every wstunnel process
  - SSH tunnels through the local proxy (127.0.0.1:1080 or a ProxyCommand)
  - wstunnel PID files
  - whatever listens on ports 1080 and 3389
  - every connection entry in ~/.orvel/config, and the active connection)";

}  // namespace

void add_cleanup_command(Parser& parser) {
    CLI::App& cmd = parser.add_command("cleanup", "Clean up stale connections (kill processes + clear SSH config)",
                                       [](const CLI::App&) { return SOCKS5Manager::cleanup(); });
    parser.describe(
        cmd, std::string("Aggressive recovery for when a disconnect never ran (sleep, closed lid, crash).\n") + kKills,
        R"(Examples:
  orvel cleanup
  orvel connect --sku QX150 "https://lab-.../lab?token=..."

After sleep (the classroom shows INACTIVE):
  orvel list
  orvel cleanup
  orvel connect --sku QX150 "https://lab-.../lab?token=...")");
}

void add_reset_command(Parser& parser) {
    CLI::App& cmd = parser.add_command("reset", "Reset connection (cleanup + clear SSH config, ready to reconnect)",
                                       [](const CLI::App&) {
                                           const int result = SOCKS5Manager::cleanup();
                                           // After a failed cleanup the hint is left out, so
                                           // nobody is told that the reset is complete; the
                                           // failing code is still returned.
                                           if (result == 0) {
                                               print_line();
                                               print_info("Connection reset complete. You can now reconnect:");
                                               print_info("  orvel connect <lab-url>");
                                           }
                                           return result;
                                       });
    parser.describe(cmd, std::string("The same as 'orvel cleanup', followed by instructions to reconnect.\n") + kKills,
                    R"(Examples:
  orvel reset
  orvel connect "https://lab-.../lab?token=..."
  orvel connect --sku QX150 "https://lab-.../lab?token=...")");
}

}  // namespace orvel::cli
