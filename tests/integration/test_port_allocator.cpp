// Port choice on the real classroom range, inside a private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/process/process_table.h"
#include "core/tunnel/port_allocator.h"
#include "test_listener.h"

extern char** environ;

namespace orvel {
namespace {

using test::Listener;

/// `ncat` listening on 127.0.0.1:<port> as another program would; ended when the object goes.
class ForeignListener final {
public:
    explicit ForeignListener(int port) {
        const std::string p = std::to_string(port);
        const char* argv[] = {"ncat", "-lk", "127.0.0.1", p.c_str(), nullptr};
        EXPECT_EQ(::posix_spawnp(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!listening(port) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~ForeignListener() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;
    static bool listening(int port) {
        const auto sockets = process::listening_tcp_sockets();
        if (!sockets) return false;
        for (const auto& s : *sockets)
            if (s.port == port) return true;
        return false;
    }

private:
    pid_t pid_ = -1;
};

TEST(PortAllocator, SkipsAPortHeldByAnotherProgram) {
    EXPECT_EQ(PortAllocator::allocate_port({}), 1080);
    ForeignListener foreign(1080);
    ASSERT_TRUE(ForeignListener::listening(1080));
    EXPECT_TRUE(PortAllocator::is_port_in_use(1080));
    EXPECT_EQ(PortAllocator::allocate_port({}), 1081);
}

TEST(PortAllocator, SkipsUsedPortsAndBusyOnes) {
    EXPECT_EQ(PortAllocator::allocate_port({1080, 1081, 1083}), 1082);
    Listener busy("0.0.0.0", 1082);
    ASSERT_TRUE(busy.ok());
    EXPECT_EQ(PortAllocator::allocate_port({1080, 1081, 1083}), 1084);
    // Ports outside the range in the used set change nothing.
    EXPECT_EQ(PortAllocator::allocate_port({1079, 1100, 3389}), 1080);
}

TEST(PortAllocator, TheLastPortOfTheRangeIsStillGiven) {
    std::set<int> used;
    for (int p = 1080; p < 1099; ++p) used.insert(p);
    EXPECT_EQ(PortAllocator::allocate_port(used), 1099);
}

TEST(PortAllocator, AllTwentyTakenThrowsTheLimitText) {
    std::set<int> used;
    for (int p = 1080; p < 1100; ++p) used.insert(p);
    try {
        PortAllocator::allocate_port(used);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No available ports. Maximum 20 simultaneous connections supported (ports 1080-1099)");
    }
    // Busy ports count as taken just like used ones.
    used.erase(1090);
    Listener busy("127.0.0.1", 1090);
    ASSERT_TRUE(busy.ok());
    EXPECT_THROW(PortAllocator::allocate_port(used), std::runtime_error);
}

struct InUseCase {
    const char* listener;  ///< address of our listener on the port, or nullptr for none
    bool listen;           ///< false: bound only, which the table does not show
    const char* host;      ///< the host asked about
    bool in_use;
};
const InUseCase kInUse[] = {
    {nullptr, true, "127.0.0.1", false},
    {"127.0.0.1", true, "127.0.0.1", true},
    {"0.0.0.0", true, "127.0.0.1", true},
    // The table counts the asked host too; the bind test on 127.0.0.1 would not see it.
    {"127.0.0.2", true, "127.0.0.2", true},
    {"127.0.0.2", true, "127.0.0.1", false},
    // Not in the table's three addresses: only the bind confirms it.
    {"::", true, "127.0.0.1", true},
    {"127.0.0.1", false, "127.0.0.1", true},
    {"::1", true, "127.0.0.1", false},
};

TEST(PortAllocator, IsPortInUse) {
    for (const auto& c : kInUse) {
        const std::string what =
            std::string(c.listener ? c.listener : "none") + (c.listen ? "" : " (bound)") + " asked for " + c.host;
        std::optional<Listener> l;
        if (c.listener) {
            l.emplace(c.listener, 1085, c.listen);
            ASSERT_TRUE(l->ok()) << what;
        }
        EXPECT_EQ(PortAllocator::is_port_in_use(1085, c.host), c.in_use) << what;
    }
}

}  // namespace
}  // namespace orvel
