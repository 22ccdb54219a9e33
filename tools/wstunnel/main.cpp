// wstunnel: the bundled tunnel program. `client` serves a local SOCKS5 port and carries each
// connection over its own WebSocket; `server` accepts those WebSockets and connects onwards.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "client.h"
#include "io_pool.h"
#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
    using namespace orvel::wstunnel;
    // A parent may have left these ignored; a tunnel must end at once when asked to.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);
    // Every tunnel holds two descriptors; the usual soft limit of 1024 would cap a busy server.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    Command command;
    try {
        command = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "wstunnel: error: %s\n", e.what());
        return 1;
    }
    if (command.kind == Command::Kind::help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    try {
        if (command.kind == Command::Kind::client) {
            IoPool pool(command.client.threads);
            Client client(std::move(command.client), pool);
            client.start();
            pool.run();
        } else {
            IoPool pool(command.server.threads);
            Server server(std::move(command.server), pool);
            server.start();
            pool.run();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wstunnel: error: %s\n", e.what());
        return 1;
    }
    return 0;
}
