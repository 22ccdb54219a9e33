// The command-line parser of `orvel`.
//
// HOW TO ADD A COMMAND
//   1. Write cli/commands/<name>.cpp with one function that registers the command and its handler:
//
//        namespace orvel::cli {
//        void add_status_command(Parser& parser) {
//            auto sku = std::make_shared<std::optional<std::string>>();  // the handler keeps the values alive
//            CLI::App& cmd = parser.add_command("status", "Show SOCKS5 proxy status",
//                                               [sku](const CLI::App&) { return SOCKS5Manager::status(*sku); });
//            cmd.add_option("--sku", *sku, "Show status for specific SKU only");
//        }
//        }  // namespace orvel::cli
//
//      Bind options to variables (typed: a bad integer is then a usage error, exit 2). The handler
//      also gets its CLI::App for `remaining()` or `count()`. A group: `auto& g = parser.add_group(...)`
//      then `parser.add_command(g, "connect", ...)`; a group given alone prints its help and gives 1
//      unless add_group gets its own handler. Pass Guard::off for a command that must run outside
//      main's interrupt and error guard (check-update, self-check); `parser.describe(cmd, ...)` gives a
//      command's -h a longer description and an epilog.
//   2. Add the file to cli/CMakeLists.txt.
//   3. Declare the function above create_parser() and call it there, keeping the commands in this order:
//      connect, disconnect, status, list, cleanup, reset, refresh, check-update, self-check, rename,
//      socks5, test, ssh, rdp, rdp-disconnect, sshuttle, sftp, openvpn (alias vpn).
#include "cli/parser.h"

#include <algorithm>
#include <iostream>
#include <string_view>

#include "core/app/constants.h"

namespace orvel::cli {

namespace {

std::string description() {
    return std::string(R"(Orvel Lab Bridge (ORVEL): websocket tunnels, SOCKS5 proxies and remote connections
to training lab environments.

Two ways of working:
  One classroom:    orvel connect URL
                    The tunnel listens on 127.0.0.1:1080; reach lab hosts by their full
                    names, e.g. ssh trainee@)") +
           LAB_WORKSTATION_HOST + R"(
  Many classrooms:  orvel connect --sku SKU URL, once per classroom
                    Each classroom gets its own local port from 1080 to 1099 and its
                    workstation is reached as workstation-<SKU>

Host names come from the SKU: every connection is recorded in ~/.orvel/config (included
from ~/.ssh/config) as "Host workstation-<SKU>" and "Host *-<SKU> *.<SKU>", each going
through that classroom's proxy, so plain ssh, scp and sftp work too. SKUs are lower-case.

Examples:
  orvel connect "https://lab-.../lab?token=..."
  orvel connect --sku QX150 "https://lab-.../lab?token=..."
  orvel status
  orvel list
  orvel test
  orvel ssh trainee@workstation-qx150
  orvel disconnect --sku QX150

Recovery after the computer slept (the classroom shows INACTIVE):
  orvel list
  orvel disconnect --sku QX150      (or: orvel cleanup)
  orvel connect --sku QX150 "https://lab-.../lab?token=...")";
}

}  // namespace

// Command registrations, one per file in cli/commands/: declare each here, call it in create_parser().
void add_connect_command(Parser& parser);
void add_disconnect_command(Parser& parser);
void add_status_command(Parser& parser);
void add_list_command(Parser& parser);
void add_cleanup_command(Parser& parser);
void add_reset_command(Parser& parser);
void add_refresh_command(Parser& parser);
void add_check_update_command(Parser& parser);
void add_self_check_command(Parser& parser);
void add_rename_command(Parser& parser);
void add_socks5_group(Parser& parser);
void add_test_command(Parser& parser);
void add_ssh_command(Parser& parser);
void add_rdp_command(Parser& parser);
void add_rdp_disconnect_command(Parser& parser);
void add_sshuttle_command(Parser& parser);
void add_sftp_command(Parser& parser);
void setup_openvpn_parser(Parser& parser);

std::unique_ptr<Parser> create_parser() {
    auto parser = std::make_unique<Parser>();
    add_connect_command(*parser);
    add_disconnect_command(*parser);
    add_status_command(*parser);
    add_list_command(*parser);
    add_cleanup_command(*parser);
    add_reset_command(*parser);
    add_refresh_command(*parser);
    add_check_update_command(*parser);
    add_self_check_command(*parser);
    add_rename_command(*parser);
    add_socks5_group(*parser);
    add_test_command(*parser);
    add_ssh_command(*parser);
    add_rdp_command(*parser);
    add_rdp_disconnect_command(*parser);
    add_sshuttle_command(*parser);
    add_sftp_command(*parser);
    setup_openvpn_parser(*parser);
    return parser;
}

// --- the parser ---

/// CLI11's formatter, with the longer descriptions that `describe` registers.
class Parser::Formatter final : public CLI::Formatter {
public:
    std::map<const CLI::App*, std::string> descriptions;

    std::string make_description(const CLI::App* app) const override {
        const auto it = descriptions.find(app);
        if (it == descriptions.end()) return CLI::Formatter::make_description(app);
        return it->second + "\n\n";
    }
};

Parser::Parser() : formatter_(std::make_shared<Formatter>()), root_(std::make_unique<CLI::App>()) {
    CLI::App& app = *root_;
    app.name("orvel");
    // Set before any sub-command exists: sub-commands copy the formatter when they are made.
    app.formatter(formatter_);
    app.set_help_flag();
    help_flag_ = app.add_flag("-h,--help", "Show this help message");
    app.require_subcommand(0, 1);
    describe(app, description(), std::string("Documentation: ") + DOCUMENTATION_URL);
}

CLI::App& Parser::attach(CLI::App& parent, const std::string& name, const std::string& help, Handler handler,
                         Guard guard) {
    CLI::App* command = parent.add_subcommand(name, help);
    command->set_help_flag("-h,--help", "Show this help message and exit");
    command->footer("");  // CLI11 hands the top-level epilog down otherwise
    command->require_subcommand(0, 1);
    entries_[command] = Entry{std::move(handler), guard};
    return *command;
}

CLI::App& Parser::add_command(const std::string& name, const std::string& help, Handler handler, Guard guard) {
    return attach(*root_, name, help, std::move(handler), guard);
}

CLI::App& Parser::add_command(CLI::App& group, const std::string& name, const std::string& help, Handler handler,
                              Guard guard) {
    return attach(group, name, help, std::move(handler), guard);
}

CLI::App& Parser::add_group(const std::string& name, const std::string& help, Handler bare, Guard guard) {
    if (!bare) {
        bare = [](const CLI::App& group) {
            print_generated_help(group);
            return 1;
        };
    }
    return attach(*root_, name, help, std::move(bare), guard);
}

void Parser::describe(CLI::App& command, const std::string& description, const std::string& epilog) {
    formatter_->descriptions[&command] = description;
    command.footer(epilog);
}

void Parser::parse(std::vector<std::string> args) {
    // CLI11 takes the arguments last first.
    std::reverse(args.begin(), args.end());
    root_->parse(args);
}

void Parser::mark_secret(CLI::Option& option) { secrets_.push_back(&option); }

namespace {

bool given(std::string_view text, const CLI::results_t& values) {
    return std::find(values.begin(), values.end(), text) != values.end();
}

void blank_out(char* text) {
    for (; *text; ++text) *text = '*';
}

/// Blanks, in `argv`, the `values` given to the option with the `shorts` and `longs` names, in
/// each form the parser takes: "-p V", "-pV", "-lpV", "-lp V", "--password V", "--password=V".
void blank_option_values(int argc, char** argv, const std::vector<std::string>& shorts,
                         const std::vector<std::string>& longs, const CLI::results_t& values) {
    const auto blank_next = [&](int& i) {
        if (i + 1 < argc && given(argv[i + 1], values)) blank_out(argv[++i]);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") break;
        if (arg.rfind("--", 0) == 0) {
            for (const std::string& name : longs) {
                const std::string flag = "--" + name;
                if (arg == flag) {
                    blank_next(i);
                    break;
                }
                if (arg.rfind(flag + "=", 0) == 0 && given(arg.substr(flag.size() + 1), values)) {
                    blank_out(argv[i] + flag.size() + 1);
                    break;
                }
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            // Short flags may share one "-"; the first one that takes a value takes the rest.
            for (std::size_t k = 1; k < arg.size(); ++k) {
                if (std::find(shorts.begin(), shorts.end(), std::string(1, arg[k])) == shorts.end()) continue;
                const std::string_view rest = arg.substr(k + 1);
                if (rest.empty()) {
                    blank_next(i);
                } else if (given(rest, values)) {
                    blank_out(argv[i] + k + 1);
                }
                break;
            }
        }
    }
}

}  // namespace

void Parser::hide_secrets(int argc, char** argv) const {
    for (const CLI::Option* option : secrets_) {
        if (option->count() == 0) continue;
        blank_option_values(argc, argv, option->get_snames(), option->get_lnames(), option->results());
    }
}

bool Parser::help_requested() const { return help_flag_->count() > 0; }

const CLI::App& Parser::deepest() const {
    const CLI::App* app = root_.get();
    for (auto chosen = app->get_subcommands(); !chosen.empty(); chosen = app->get_subcommands()) app = chosen.front();
    return *app;
}

Parser::Selected Parser::selected() const {
    const CLI::App& app = deepest();
    const auto it = entries_.find(&app);
    if (it == entries_.end()) return Selected{nullptr, nullptr, Guard::on};
    return Selected{&app, &it->second.handler, it->second.guard};
}

namespace {

/// "orvel socks5 connect": the words that name `command` on the command line.
std::string full_name(const CLI::App& command) {
    std::string name = command.get_name();
    for (const CLI::App* up = command.get_parent(); up; up = up->get_parent()) name = up->get_name() + " " + name;
    return name;
}

}  // namespace

std::string Parser::usage(const CLI::App& command) const {
    std::string line = formatter_->make_usage(&command, full_name(command));
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

void print_generated_help(const CLI::App& command) {
    std::cout << command.get_formatter()->make_help(&command, full_name(command), CLI::AppFormatMode::Normal)
              << std::flush;
}

}  // namespace orvel::cli
