#pragma once
#include <string>

namespace orvel::test {

/// A TCP socket of this process bound to `address` and `port` (0: an ephemeral one), listening
/// unless asked not to; closed when the object goes. IPv6 when the address holds a colon.
class Listener final {
public:
    explicit Listener(const std::string& address, int port = 0, bool listen = true);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    /// Bound (and listening when asked); false for example where IPv6 is off.
    bool ok() const { return ok_; }
    const std::string& address() const { return address_; }
    int port() const { return port_; }
    /// The socket's inode, as the kernel's socket tables name it.
    unsigned long inode() const { return inode_; }
    /// The descriptor, for tests that accept on it themselves.
    int fd() const { return fd_; }
    void close();

private:
    std::string address_;
    int fd_ = -1;
    bool ok_ = false;
    int port_ = 0;
    unsigned long inode_ = 0;
};

}  // namespace orvel::test
