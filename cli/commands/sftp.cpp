// `orvel sftp ls|get|put`: the proxy check and the password prompt, then the SFTP client's
// command-line functions.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "cli/parser.h"
#include "cli/sftp_cli.h"
#include "core/app/console.h"
#include "core/sessions/foreground_session.h"
#include "core/sftp/sftp_client.h"
#include "core/tunnel/tunnel_probe.h"

namespace orvel::cli {
namespace {

// The terminal whose echo the prompt switched off, so that an interrupt can switch it on again
// before the program ends.
int prompt_tty = -1;
struct termios prompt_saved {};
// The SIGINT action in force before the prompt; the handler passes the interrupt on to it.
struct sigaction interrupt_before {};

// Switches echo on first, since what follows may end the program, then treats the interrupt as the
// earlier action would have.
extern "C" void restore_echo_on_interrupt(int signal) {
    ::tcsetattr(prompt_tty, TCSAFLUSH, &prompt_saved);
    if (interrupt_before.sa_handler == SIG_IGN) return;
    // SIGINT is blocked while its handler runs, so the raised signal stays pending until the
    // handler returns; the default action then ends the program as killed by SIGINT, which a
    // calling shell can see.
    if (interrupt_before.sa_handler == SIG_DFL) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    interrupt_before.sa_handler(signal);
}

// Reads byte by byte so that nothing after the newline is taken from the descriptor; with piped
// input the rest stays for later reads.
std::string read_line(int fd) {
    std::string line;
    for (;;) {
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        // A handled signal can interrupt the read; the characters gathered so far stay in the line
        // and reading goes on.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "password prompt");
        if (n == 0) {
            // End of input counts as a failure only when nothing was read: "abc" without a newline
            // still gives abc.
            if (line.empty()) throw std::runtime_error("end of input at the password prompt");
            return line;
        }
        if (c == '\n') return line;
        line += c;
    }
}

/// Reads a password from the controlling terminal without echo; without a terminal, from
/// standard input after the prompt on standard error.
std::string read_password(const std::string& prompt) {
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios saved {};
    // The second case is a terminal that opens but whose settings cannot be read: echo could not
    // be restored there, so the descriptor is closed and standard input is used.
    if (tty < 0 || ::tcgetattr(tty, &saved) != 0) {
        if (tty >= 0) ::close(tty);
        std::fflush(stdout);
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
        return read_line(STDIN_FILENO);
    }
    std::fflush(stdout);
    // The handler reads these globals, so they are set before sigaction installs it; the other
    // order would let an early interrupt work on an unset terminal.
    prompt_tty = tty;
    prompt_saved = saved;
    struct sigaction restore {};
    restore.sa_handler = restore_echo_on_interrupt;
    sigfillset(&restore.sa_mask);
    ::sigaction(SIGINT, &restore, &interrupt_before);
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still shows the newline when Enter is pressed, so later output starts on a fresh line
    // although the password stayed hidden.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
    // Echo goes off before the prompt shows, so nothing typed early is echoed.
    [[maybe_unused]] auto written = ::write(tty, prompt.data(), prompt.size());
    std::string password;
    try {
        password = read_line(tty);
    } catch (...) {
        ::tcsetattr(tty, TCSAFLUSH, &saved);
        ::sigaction(SIGINT, &interrupt_before, nullptr);
        ::close(tty);
        throw;
    }
    ::tcsetattr(tty, TCSAFLUSH, &saved);
    ::sigaction(SIGINT, &interrupt_before, nullptr);
    ::close(tty);
    prompt_tty = -1;
    return password;
}

struct SftpArgs {
    std::string remote;
    std::string local = ".";
    bool long_format = false;
    bool recursive = false;
    bool no_proxy = false;
    std::string password;
    std::string identity;
};

struct Credentials {
    std::optional<std::string> password;
    std::optional<std::string> key_file;
};

/// The proxy check and the password prompt. Gives the exit code when the command cannot go on.
std::optional<int> prepare(const CLI::App& command, const SftpArgs& args, Credentials& credentials) {
    // Checked before the prompt, so nobody types a password for a transfer that has no proxy to go
    // through.
    if (!args.no_proxy && !check_port_listening(SFTPClient::DEFAULT_SOCKS_PORT, SFTPClient::DEFAULT_SOCKS_HOST)) {
        print_socks5_proxy_missing(SFTPClient::DEFAULT_SOCKS_PORT);
        print_info("Or use --no-proxy to connect directly");
        return 1;
    }
    // Counts occurrences because an empty string cannot show whether the option was given:
    // --password "" counts as 1 and suppresses the prompt. The lookup without throwing is needed
    // for the bare `sftp` group, to which these options are not added.
    const bool has_password = command.get_option_no_throw("--password") && command.count("--password") > 0;
    const bool has_identity = command.get_option_no_throw("--identity") && command.count("--identity") > 0;
    if (has_password) credentials.password = args.password;
    if (has_identity) credentials.key_file = args.identity;
    if (!has_password && !has_identity) {
        print_line();
        credentials.password = read_password("SSH Password: ");
    }
    return std::nullopt;
}

// CLI11 keeps references to the fields of args, so the caller must keep it alive until parsing is
// over.
void add_connection_options(Parser& parser, CLI::App& command, SftpArgs& args) {
    // The option stays for scripts, but its value must not stay readable in the process list
    // for the whole transfer.
    parser.mark_secret(
        *command.add_option("-p,--password", args.password, "SSH password (will prompt if not provided and no key)"));
    command.add_option("-i,--identity", args.identity, "Path to SSH private key file");
    command.add_flag("--no-proxy", args.no_proxy, "Connect directly without SOCKS5 proxy");
}

}  // namespace

void add_sftp_command(Parser& parser) {
    // Bare `sftp` also runs the proxy check and the prompt before it prints its help, and gives 1
    // either way.
    CLI::App& group = parser.add_group("sftp", "SFTP file transfer through SOCKS5 proxy", [](const CLI::App& sftp) {
        Credentials credentials;
        if (const auto code = prepare(sftp, SftpArgs{}, credentials)) return *code;
        print_generated_help(sftp);
        return 1;
    });

    // Each subcommand has its own arguments, kept alive by the pointer that its action captures.
    auto ls = std::make_shared<SftpArgs>();
    CLI::App& ls_cmd = parser.add_command(group, "ls", "List remote directory contents", [ls](const CLI::App& cmd) {
        Credentials c;
        if (const auto code = prepare(cmd, *ls, c)) return *code;
        return cli_list(ls->remote, c.password, c.key_file, !ls->no_proxy, ls->long_format);
    });
    ls_cmd.add_option("remote", ls->remote, "Remote path (user@host:/path)")->required();
    ls_cmd.add_flag("-l,--long", ls->long_format, "Use long listing format");
    add_connection_options(parser, ls_cmd, *ls);

    auto get = std::make_shared<SftpArgs>();
    CLI::App& get_cmd =
        parser.add_command(group, "get", "Download file or directory from remote host", [get](const CLI::App& cmd) {
            Credentials c;
            if (const auto code = prepare(cmd, *get, c)) return *code;
            return cli_download(get->remote, get->local, c.password, c.key_file, !get->no_proxy, get->recursive);
        });
    get_cmd.add_option("remote", get->remote, "Remote file path (user@host:/path/to/file)")->required();
    get_cmd.add_option("local", get->local, "Local destination path (default: current directory)");
    get_cmd.add_flag("-r,--recursive", get->recursive, "Download directory recursively");
    add_connection_options(parser, get_cmd, *get);

    auto put = std::make_shared<SftpArgs>();
    CLI::App& put_cmd =
        parser.add_command(group, "put", "Upload file or directory to remote host", [put](const CLI::App& cmd) {
            Credentials c;
            if (const auto code = prepare(cmd, *put, c)) return *code;
            return cli_upload(put->local, put->remote, c.password, c.key_file, !put->no_proxy, put->recursive);
        });
    // Positionals are filled in the order they are added, so `put` takes the local path first and
    // `get` the remote one; here the local path is required, so its default "." does not come into
    // play.
    put_cmd.add_option("local", put->local, "Local file path")->required();
    put_cmd.add_option("remote", put->remote, "Remote destination path (user@host:/path)")->required();
    put_cmd.add_flag("-r,--recursive", put->recursive, "Upload directory recursively");
    add_connection_options(parser, put_cmd, *put);
}

}  // namespace orvel::cli
