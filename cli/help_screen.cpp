/*
 * Prints the program's own help page: title, usage, commands by group, options, examples,
 * requirements and pointers to more help. print_custom_help walks through the page from top to
 * bottom, while Screen supplies the indentation, most of the colours and the blank lines, with its
 * line method as the one way out for text. The wording is written by hand and not taken from the
 * parser, so a command or option that changes must be changed here too.
 */
#include "cli/help_screen.h"

#include <cstdio>
#include <initializer_list>
#include <string>

#include "cli/console_reporter.h"
#include "core/app/console.h"
#include "core/app/lab_settings.h"

namespace orvel::cli {
namespace {

// Only printed under REQUIREMENTS; nothing here opens it.
constexpr const char* kGitForWindowsDownload = "https://git-scm.com/download/win";
// Shared by the rules and the centred title so that they stay aligned; the other lines are not cut
// or wrapped to it.
constexpr int kWidth = 80;

// Ends with a reset, so the colour stops at the text. The reset clears everything, so painted text
// cannot be nested: the outer colour would be lost after the inner piece.
std::string paint(const char* colour, const std::string& text) { return colour + text + Colors::NC; }

std::string rule() {
    std::string line;
    // The character takes three bytes in UTF-8, so the line is built by appending a string 80
    // times, giving 240 bytes but 80 columns; std::string(n, c) can repeat only a single char.
    for (int i = 0; i < kWidth; ++i) line += "═";
    return paint(Colors::BLUE, line);
}

/// The layout rules of the screen.
class Screen final {
public:
    // Called without text it prints an empty line, the gap between blocks.
    void line(const std::string& text = "") { print_line(text); }

    // Written out instead of using paint, which takes one colour; the single reset ends both cyan
    // and bold.
    void heading(const std::string& name) { line(std::string(Colors::CYAN) + Colors::BOLD + name + Colors::NC); }

    /// A command: its words in green, required placeholders in yellow, optional parts in magenta,
    /// then the explanation indented by six blanks and an empty line.
    void entry(const std::string& words, std::initializer_list<const char*> required,
               std::initializer_list<const char*> optional, std::initializer_list<std::string> explanation) {
        // Required parts come before optional ones: the `rename` entry prints as "  rename <SKU>
        // [--new-sku NEW] [--name NAME]".
        std::string syntax = "  " + paint(Colors::GREEN, words);
        for (const char* part : required) syntax += " " + paint(Colors::YELLOW, part);
        // Each part gets one blank in front, and an empty list adds nothing; several brackets
        // inside one string are printed as they stand.
        for (const char* part : optional) syntax += " " + paint(Colors::MAGENTA, part);
        line(syntax);
        for (const auto& text : explanation) line("      " + text);
        line();
    }

    /// An option of the top level: the option in magenta, then the explanation as for a command.
    void option(const std::string& names, const std::string& explanation) {
        line("  " + paint(Colors::MAGENTA, names));
        line("      " + explanation);
        line();
    }

    // Prints the lines as given, with no colours and no alignment of their own; the closing empty
    // line separates them from the next example.
    void examples(const std::string& title, std::initializer_list<std::string> lines) {
        line("  " + paint(Colors::YELLOW, title));
        for (const auto& text : lines) line("     " + text);
        line();
    }
};

}  // namespace

void print_custom_help() {
    // A std::string, so that literals can be joined to it with + in the entries and examples
    // below.
    const std::string workstation = LAB_WORKSTATION_HOST;
    // The quotes belong to the printed example: unquoted, the ? in the address is a wildcard to
    // the shell.
    const std::string lab_page = std::string("\"https://lab-xxx") + LAB_PLATFORM_HOST_SUFFIX + "/lab?token=xxx\"";
    Screen s;

    s.line();
    s.line(rule());
    // The title is centred before the colour codes are joined on, because center would count them
    // as columns: 24 characters in 80 leave 28 blanks on each side.
    s.line(std::string(Colors::BLUE) + Colors::BOLD + center("Orvel Lab Bridge (ORVEL)", kWidth) + Colors::NC);
    s.line(rule());
    s.line();

    s.heading("DESCRIPTION");
    s.line("  A comprehensive utility for managing websocket tunnels, SOCKS5 proxies,");
    s.line("  and remote connections to Zelvane training lab environments.");
    s.line();

    s.heading("USAGE");
    s.line("  " + paint(Colors::GREEN, "orvel") + " " + paint(Colors::YELLOW, "<command>") + " " +
           paint(Colors::MAGENTA, "[options]"));
    s.line();

    s.heading("CORE COMMANDS");
    s.entry("connect", {}, {"[--sku SKU] [--name NAME] [URL]"},
            {"Connect to SOCKS5 proxy server (prompts for URL if not provided)"});
    s.entry("disconnect", {}, {"[--sku SKU]"}, {"Disconnect and remove SSH config entries (active and stale)"});
    s.entry("status", {}, {}, {"Show connection status summary"});
    s.entry("list", {}, {}, {"Detailed list of all tracked connections (SKU, port, PID, status)"});
    s.entry("rename", {"<SKU>"}, {"[--new-sku NEW] [--name NAME]"},
            {"Change a connection's SKU and/or friendly name (updates SSH hostnames)"});
    s.entry("refresh", {}, {}, {"Regenerate SSH config files from current settings.conf (no reconnect needed)"});
    s.entry("cleanup", {}, {}, {"Kill leftover processes and clear ~/.orvel/config (use after sleep/lid-close)"});
    s.entry("reset", {}, {}, {"Same as cleanup, then ready to reconnect"});
    s.entry("test", {}, {}, {"Run comprehensive connection tests (wstunnel, SOCKS5, connectivity)"});
    s.entry("check-update", {}, {}, {"Check whether a newer ORVEL client version is available"});
    s.entry("self-check", {}, {"[--sftp]"},
            {"Smoke-test loading of the SFTP stack and the SOCKS proxy helper (ncat or connect.exe)",
             "--sftp: test the SFTP stack only and skip the proxy-helper check"});

    s.heading("REMOTE ACCESS COMMANDS");
    s.entry("ssh", {"<user@host>"}, {"[--port PORT]"}, {"SSH to remote host through SOCKS5 proxy"});
    // Two explanation strings give two indented lines; the second is put together at run time, so
    // it follows LAB_WORKSTATION_HOST.
    s.entry("rdp", {}, {"[hostname]", "[--local-port PORT] [--remote-port PORT]"},
            {"Create RDP tunnel through SOCKS5 proxy (auto-launches RDP client)", "Default hostname: " + workstation});
    s.entry("rdp-disconnect", {}, {"[PORT]"}, {"Disconnect RDP tunnel (interactive if port not specified)"});
    // The addresses are literal text here and in the option descriptions and prompts of
    // `sshuttle`; changing SSHUTTLE_DNS_UTILITY or SSHUTTLE_DNS_BASTION does not update them.
    s.entry("sshuttle", {}, {"[--zqp] [--dns utility|bastion] [-i]"},
            {"SSHuttle VPN through SOCKS5 proxy (routes traffic through lab)",
             "--zqp: Include Tessiro subnet (192.168.50.0/16)",
             "--dns: DNS server (utility=172.25.250.220 [default], bastion=172.25.250.254)",
             "-i: Interactive mode with prompts"});

    s.heading("FILE TRANSFER COMMANDS");
    s.entry("sftp ls", {"<user@host:/path>"}, {"[-l]"}, {"List remote directory contents"});
    s.entry("sftp get", {"<user@host:/remote/path>"}, {"[local_path] [-r]"},
            {"Download file or directory from remote host"});
    s.entry("sftp put", {"<local_path>", "<user@host:/remote/path>"}, {"[-r]"},
            {"Upload file or directory to remote host"});

    s.heading("OPENVPN VPN COMMANDS");
    s.entry("openvpn download", {}, {"[--hostname HOST] [-u USER] [-p PASS] [-o OUTPUT]"},
            {"Download OpenVPN configuration from workstation (auto-detects DNS)"});
    s.entry("openvpn connect", {}, {"[-c CONFIG]"},
            {"Connect to OpenVPN VPN (Linux/macOS only; Windows: use OpenVPN GUI)"});
    s.entry("openvpn disconnect", {}, {}, {"Disconnect from OpenVPN VPN (Linux/macOS only)"});
    s.entry("openvpn status", {}, {}, {"Show OpenVPN connection status"});
    s.entry("openvpn test", {}, {}, {"Test OpenVPN VPN connectivity"});
    s.entry("openvpn info", {}, {}, {"Show OpenVPN information and installation guide"});
    // The domain comes from VPN_DOMAIN, so this line follows the setting.
    s.entry("openvpn dns start", {}, {}, {std::string("Configure DNS to route *.") + VPN_DOMAIN + " through the VPN"});
    s.entry("openvpn dns stop", {}, {}, {"Restore DNS to original settings"});
    s.entry("openvpn dns install", {}, {}, {"Install DNS helper scripts to /usr/local/bin for standalone use"});
    // Painted piece by piece, since each reset would end an outer colour; a note does not go
    // through entry, so it needs its own empty line afterwards.
    s.line("  " + paint(Colors::BLUE, "Note:") + " You can use " + paint(Colors::GREEN, "vpn") + " as a shortcut for " +
           paint(Colors::GREEN, "openvpn"));
    s.line();

    s.heading("LEGACY COMMANDS");
    // Names the three subcommands that add_socks5_group registers; a new one there has to be added
    // here by hand.
    s.entry("socks5", {"<connect|status|disconnect>"}, {"[options]"},
            {"Manage SOCKS5 proxy (v1.0.0 format, still supported)"});

    s.heading("OPTIONS");
    s.option("-h, --help", "Show this help message and exit");
    s.option("--version", "Show program version and exit");

    s.heading("EXAMPLES");
    s.examples("1. Quick Start:", {"orvel connect", "orvel test", "orvel disconnect"});
    s.examples("2. Connect with URL:", {"orvel connect " + lab_page});
    s.examples("3. SSH through proxy:", {"orvel ssh trainee@" + workstation});
    s.examples("4. RDP through proxy:", {"orvel rdp " + workstation});
    s.examples("5. Custom ports:",
               {"orvel connect wss://server:8888/socks5 --port 1081", "orvel rdp server --local-port 3390"});
    // The blanks before each # are typed in to line the remarks up, since examples aligns nothing;
    // a longer command means adjusting the other lines too.
    s.examples("6. SSHuttle VPN:", {"orvel sshuttle                      # Default (utility DNS)",
                                    "orvel sshuttle --zqp                # Include Tessiro subnet",
                                    "orvel sshuttle --dns bastion        # Use bastion DNS (older courses)",
                                    "orvel sshuttle -i                   # Interactive mode"});
    // The put line has the local path first, matching the order in which add_sftp_command adds the
    // positionals.
    s.examples("7. SFTP File Transfer:", {"orvel sftp ls trainee@" + workstation + ":/home/trainee",
                                          "orvel sftp get trainee@" + workstation + ":/home/trainee/file.txt ./",
                                          "orvel sftp put ./localfile.txt trainee@" + workstation + ":/home/trainee/",
                                          "orvel sftp get trainee@" + workstation + ":/home/trainee/dir/ ./local/ -r"});
    s.examples("8. OpenVPN VPN:", {"orvel openvpn download              # Download config (auto-detects DNS)",
                                   "orvel openvpn connect               # Connect to VPN (Linux/macOS)",
                                   "orvel openvpn status                # Check VPN status",
                                   "orvel openvpn test                  # Test VPN connectivity",
                                   "orvel openvpn disconnect            # Disconnect VPN"});
    s.examples("9. OpenVPN DNS:", {"orvel openvpn dns start             # Configure DNS for lab access",
                                   "orvel openvpn dns stop              # Restore original DNS settings",
                                   "orvel openvpn dns install           # Install scripts to /usr/local/bin"});
    s.examples("10. Stale connection after sleep / lid-close:",
               {"orvel list                          # shows INACTIVE",
                "orvel disconnect --sku QX150        # preferred when you know the SKU",
                "# or: orvel cleanup                 # kill leftovers + clear SSH config",
                "orvel connect --sku QX150 \"https://lab-.../lab?token=...\""});

    s.heading("REQUIREMENTS");
    // Both platform blocks are printed on each system; there is no check of the platform here.
    s.line("  " + paint(Colors::YELLOW, "Windows (SSH through SOCKS5):"));
    s.line("    Install ONE SOCKS proxy helper before using SSH:");
    s.line("      1) Git for Windows — provides connect.exe  (recommended)");
    // The std::string is needed because two C strings cannot be joined with +.
    s.line(std::string("         ") + kGitForWindowsDownload);
    s.line("      2) Nmap — provides ncat.exe");
    s.line("         winget install Nmap.Nmap");
    s.line("    Verify:  " + paint(Colors::GREEN, "orvel self-check"));
    s.line("    Symptom without helper: CreateProcessW failed error:2");
    s.line();
    s.line("  " + paint(Colors::YELLOW, "macOS / Linux:"));
    s.line("    OpenSSH client + netcat (nc / nmap-ncat) — usually pre-installed");
    s.line("    Tovanel/VOSK:  sudo dnf install nmap-ncat openssh-clients");
    s.line();

    s.heading("CAPABILITIES");
    // The loop takes its element type from the list, so each item must be a C string; mixing in a
    // std::string would not compile.
    for (const char* capability :
         {"WebSocket tunnel management (wstunnel)", "SOCKS5 proxy connections", "SSH through SOCKS5 with ProxyCommand",
          "RDP through SOCKS5 with auto-launch", "SSHuttle VPN with DNS forwarding",
          "OpenVPN VPN with automatic DNS detection", "CLI DNS configuration for OpenVPN (start/stop/install)",
          "SFTP file transfer with progress display", "Integrated connection testing",
          "Cross-platform support (Windows, macOS, Linux)"}) {
        s.line("  " + paint(Colors::GREEN, "✓") + " " + capability);
    }
    s.line();

    s.heading("DOCUMENTATION");
    s.line("  " + paint(Colors::BLUE, "User Guide:") + " Docs/ORVEL_v5.1.1_Instructor_Guide.md");
    s.line("  " + paint(Colors::BLUE, "Installation:") + " Docs/ORVEL_Installation_Guide.md");
    s.line("  " + paint(Colors::BLUE, "Quick Setup:") + " Docs/ORVEL_Instructor_Quick_Setup.md");
    s.line();

    s.heading("MORE HELP");
    s.line("  For command-specific help:");
    s.line("    orvel " + paint(Colors::GREEN, "<command>") + " " + paint(Colors::MAGENTA, "--help"));
    s.line();
    s.line("  Examples:");
    for (const char* example : {"orvel connect --help", "orvel ssh --help", "orvel rdp --help", "orvel openvpn --help",
                                "orvel sftp --help"}) {
        s.line(std::string("    ") + example);
    }
    s.line();
    s.line("  For more information and documentation, visit:");
    s.line("    " + paint(Colors::BLUE, DOCUMENTATION_URL));
    s.line();

    s.line(rule());
    s.line();
    // Lines may still wait in the stdio buffer, above all when the output is a pipe or a file;
    // this hands them over before the caller goes on.
    std::fflush(stdout);
}

}  // namespace orvel::cli
