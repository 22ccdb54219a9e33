// `orvel` with test commands added, for what the real commands cannot show on demand.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "cli/parser.h"
#include "cli/run.h"
#include "core/app/console.h"

namespace {

using orvel::cli::Guard;

// The tests rely on the line being printed before the signal is raised: it shows whether output
// already produced survives the interrupt. std::raise delivers the signal in this same thread, so
// the return is reached only if the signal does not end the run.
int interrupt_me(const CLI::App&) {
    orvel::print_line("working");
    std::raise(SIGINT);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto parser = orvel::cli::create_parser();
    // The parser writes into this int while it reads the arguments, and the handler reads it
    // afterwards. The handler's copy of the shared pointer keeps the int alive as long as the
    // handler itself. Without --port the value stays 1080.
    auto port = std::make_shared<int>(1080);
    parser
        ->add_command("echo", "Print the port",
                      [port](const CLI::App&) {
                          orvel::print_line("port " + std::to_string(*port));
                          return 0;
                      })
        .add_option("--port", *port, "Port");
    parser->add_command("interrupt", "Interrupt itself", interrupt_me);
    parser->add_command("prompt", "Wait for a line on standard input", [](const CLI::App&) {
        std::fputs("Server URL: ", stdout);
        // The prompt has no newline at its end, so without the flush it could sit in the buffer
        // while getline waits, and a test watching for the prompt would not see it.
        std::fflush(stdout);
        std::string answer;
        std::getline(std::cin, answer);
        orvel::print_line("got " + answer);
        return 0;
    });
    parser->add_command("interrupt-unguarded", "Interrupt itself outside the guard", interrupt_me, Guard::off);
    parser->add_command("fail", "Throw", [](const CLI::App&) -> int { throw std::runtime_error("disk on fire"); });
    parser->add_command("fail-nested", "Throw a wrapped error", [](const CLI::App&) -> int {
        try {
            throw std::system_error(std::make_error_code(std::errc::permission_denied), "open registry");
        } catch (...) {
            // Must stay inside the catch block: throw_with_nested attaches the exception being
            // handled at that moment, here the system_error.
            std::throw_with_nested(std::runtime_error("cannot record classroom"));
        }
    });
    // An int has no what() to take a message from.
    parser->add_command("fail-odd", "Throw a non-standard error", [](const CLI::App&) -> int { throw 42; });
    CLI::App& described = parser->add_command("described", "Short help", [](const CLI::App&) { return 0; });
    parser->describe(described, "Stops every tunnel it knows.", "Example: orvel described");
    CLI::App& group = parser->add_group("grp", "A group");
    parser->add_command(group, "leaf", "A leaf", [](const CLI::App&) {
        orvel::print_line("leaf ran");
        return 0;
    });
    return orvel::cli::main(*parser, std::vector<std::string>(argv + 1, argv + argc));
}
