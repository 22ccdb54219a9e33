#pragma once
#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvel::cli {

/// Runs a parsed command and gives the program's exit code. It gets the command's own
/// CLI::App, for what bound variables cannot hold (`remaining()`, `count("--flag")`).
using Handler = std::function<int(const CLI::App& command)>;

/// Whether `main` wraps a command in its interrupt and error guard.
enum class Guard {
    on,   ///< Ctrl-C: "Operation cancelled by user", 130; an escaped exception: "Unexpected error", 1
    off,  ///< interrupts and exceptions reach the process untouched (check-update, self-check)
};

/// The program's argument parser: the CLI11 tree of commands plus each command's handler.
class Parser final {
public:
    Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    /// The top level ("orvel"): its own -h/--help flag, description and epilog.
    CLI::App& root() { return *root_; }
    const CLI::App& root() const { return *root_; }

    /// Adds the command `name` at the top level, answering -h/--help with its generated help.
    CLI::App& add_command(const std::string& name, const std::string& help, Handler handler, Guard guard = Guard::on);
    /// Adds `name` as a sub-command of `group` (from add_group).
    CLI::App& add_command(CLI::App& group, const std::string& name, const std::string& help, Handler handler,
                          Guard guard = Guard::on);
    /// Adds a command group (socks5, sftp). Given without one of its sub-commands it runs `bare`;
    /// without `bare` it prints the group's generated help and gives 1.
    CLI::App& add_group(const std::string& name, const std::string& help, Handler bare = nullptr,
                        Guard guard = Guard::on);

    /// A longer description and an epilog for `command`'s own -h; the parent's list keeps its
    /// one-line help.
    void describe(CLI::App& command, const std::string& description, const std::string& epilog);

    /// Parses `args` (without the program name). Throws CLI::ParseError.
    void parse(std::vector<std::string> args);

    /// Marks `option` as holding a secret (a password): see hide_secrets.
    void mark_secret(CLI::Option& option);
    /// After a parse: overwrites, in the program's own argument memory, the values given to the
    /// secret options, so the process list (/proc/<pid>/cmdline, ps) no longer shows them.
    void hide_secrets(int argc, char** argv) const;

    /// True when the top-level -h/--help flag was given.
    bool help_requested() const;

    struct Selected {
        const CLI::App* command;
        const Handler* handler;
        Guard guard;
    };
    /// After a parse: the innermost command named on the line; command is null when none was.
    Selected selected() const;

    /// The innermost command the (possibly failed) parse reached; the top level when none.
    const CLI::App& deepest() const;
    /// "Usage: ..." line of `command`, as its generated help shows it.
    std::string usage(const CLI::App& command) const;

private:
    struct Entry {
        Handler handler;
        Guard guard;
    };
    CLI::App& attach(CLI::App& parent, const std::string& name, const std::string& help, Handler handler, Guard guard);

    class Formatter;
    std::shared_ptr<Formatter> formatter_;
    std::unique_ptr<CLI::App> root_;
    CLI::Option* help_flag_ = nullptr;
    std::vector<const CLI::Option*> secrets_;
    std::map<const CLI::App*, Entry> entries_;
};

/// The generated help of `command` on standard output.
void print_generated_help(const CLI::App& command);

/// The parser with every command of the program, in the order its generated help lists them.
std::unique_ptr<Parser> create_parser();

}  // namespace orvel::cli
