/*
 * Takes one command line from its raw arguments to an exit code. Both main overloads lead to run,
 * which sets up output, answers version and help requests, parses, blanks secrets and picks the
 * command. A guarded command then goes through run_guarded, which installs the interrupt handling
 * before calling the handler and turns an escaped exception into exit code 1. Ctrl-C does not come
 * back through that path: cancel ends the process itself.
 */
#include "cli/run.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "cli/console_reporter.h"
#include "cli/help_screen.h"
#include "core/app/console.h"
#include "core/app/constants.h"
#include "core/app/error_type.h"
#include "core/process/interrupt_cleanup.h"
#include "core/registry/registry_write_error.h"

namespace orvel::cli {
namespace {

// What the interrupt handler writes, prepared beforehand: a signal handler may only write(2) and _exit.
std::string interrupt_text;

// Ends the process with 130, the shell convention of 128 plus signal number 2 (SIGINT). _exit
// skips destructors and stdio flushing, so whatever must be undone has to happen in
// clean_up_for_interrupt.
[[noreturn]] void cancel() {
    process::clean_up_for_interrupt();
    const char* p = interrupt_text.data();
    std::size_t left = interrupt_text.size();
    while (left > 0) {
#if defined(_WIN32)
        const int n = ::_write(1, p, static_cast<unsigned>(left));
#else
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
#endif
        // A write may take only part of the text: with 30 bytes left and 12 written, p moves on 12
        // and 18 remain. EINTR tries again; another error gives up on the message but still exits
        // with 130.
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::_exit(130);
}

#if defined(_WIN32)
// Windows calls this on a thread of its own while the command still runs. FALSE passes other
// events, such as closing the console, on to the next handler.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    cancel();
}
#else
extern "C" void on_interrupt(int) { cancel(); }
#endif

void catch_interrupts() {
    // The text and the cleanup are prepared before the handler is installed, since Ctrl-C may
    // arrive straight after that.
    interrupt_text = "\n" + warn_line("Operation cancelled by user");
    process::enable_interrupt_cleanup();
#if defined(_WIN32)
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    // Blocks the other signals while the handler runs, so that none of their handlers can break
    // into the cleanup.
    sigfillset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
#endif
}

/// The escaped error for whoever debugs it: its type and text, then any errors nested inside it.
void print_trace(const std::exception& error, const std::string& lead = "") {
    std::cerr << lead << error_type_name(error) << ": " << error.what() << '\n';
    try {
        // Returns normally when nothing is nested, which ends the recursion.
        std::rethrow_if_nested(error);
    } catch (const std::exception& inner) {
        print_trace(inner, "  caused by ");
    } catch (...) {
        std::cerr << "  caused by an exception of an unknown type\n";
    }
}

int run_guarded(const Parser::Selected& command) {
    catch_interrupts();
    try {
        return (*command.handler)(*command.command);
    } catch (const RegistryWriteError& error) {
        // Foreseen (a read-only or full file system): the one line that names the file is enough.
        print_error(error.what());
        return 1;
    } catch (const std::exception& error) {
        print_error(std::string("Unexpected error: ") + error.what());
        // Puts the output printed so far ahead of the trace when stdout and stderr share a
        // terminal.
        std::fflush(stdout);
        print_trace(error);
    } catch (...) {
        const std::string name = current_exception_type_name();
        print_error("Unexpected error: " + name);
        std::fflush(stdout);
        std::cerr << name << '\n';
    }
    std::cerr << std::flush;
    return 1;
}

void report_usage_error(const Parser& parser, const CLI::ParseError& error) {
    // The parse may have failed inside a sub-command; its own usage line is then shown instead of
    // the top level's.
    const CLI::App& command = parser.deepest();
    std::fflush(stdout);
    std::cerr << parser.usage(command) << '\n' << "Error: " << error.what() << '\n' << std::flush;
}

int run(Parser& parser, const std::vector<std::string>& args, int argc, char** argv) {
    // Whole lines reach the terminal or pipe as they are printed, so an interrupt, which ends the
    // process without flushing, loses at most a partial line.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // Registered by address, so static storage keeps it valid after run returns.
    static ConsoleReporter console;
    set_process_reporter(&console);

    if (args.empty()) {
        print_custom_help();
        return 0;
    }
    // Looked for anywhere and before parsing: "orvel status --version" prints the version and
    // status does not run.
    if (std::find(args.begin(), args.end(), "--version") != args.end()) {
        print_line(std::string("ORVEL ") + ORVEL_VERSION);
        return 0;
    }
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
        print_custom_help();
        return 0;
    }
    try {
        parser.parse(args);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp derives from ParseError, so it must be caught first or a command's -h would
        // count as a usage error.
        print_generated_help(parser.deepest());
        return 0;
    } catch (const CLI::ParseError& error) {
        report_usage_error(parser, error);
        return 2;
    }
    // Needs the parse results to know which values to blank, and comes before the handler, which
    // may run for long. argv is null in the overload that gets only a vector.
    if (argv) parser.hide_secrets(argc, argv);
    // The top-level -h is an ordinary flag that does not throw, so "orvel -h status" arrives here.
    if (parser.help_requested()) {
        print_custom_help();
        return 0;
    }
    const Parser::Selected command = parser.selected();
    if (!command.command) {
        print_generated_help(parser.root());
        return 1;
    }
    if (command.guard == Guard::off) return (*command.handler)(*command.command);
    return run_guarded(command);
}

}  // namespace

int main(Parser& parser, const std::vector<std::string>& args) { return run(parser, args, 0, nullptr); }

int main(Parser& parser, int argc, char** argv) {
    return run(parser, std::vector<std::string>(argv + 1, argv + argc), argc, argv);
}

}  // namespace orvel::cli
