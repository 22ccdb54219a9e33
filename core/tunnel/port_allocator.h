#pragma once
#include <set>
#include <string>

namespace orvel {

/// Local SOCKS5 ports for classrooms: 1080 up to 1099, lowest free first.
class PortAllocator final {
public:
    PortAllocator() = delete;
    static constexpr int BASE_PORT = 1080;
    static constexpr int MAX_CONNECTIONS = 20;

    /// Throws std::runtime_error when every port of the range is taken.
    static int allocate_port(const std::set<int>& used_ports);
    static bool is_port_in_use(int port, const std::string& host = "127.0.0.1");
};

}  // namespace orvel
