/*
 * Opens a TCP socket on a numeric address in the constructor and records in ok_ whether each
 * required step worked, so ok() is to be checked before the port or inode is used.
 */
#include "test_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvel::test {

Listener::Listener(const std::string& address, int port, bool listen) : address_(address) {
    const bool v6 = address.find(':') != std::string::npos;
    sockaddr_storage ss{};
    socklen_t len = 0;
    bool parsed = false;
    if (v6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<uint16_t>(port));
        parsed = ::inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr) == 1;
        len = sizeof *sin6;
    } else {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(port));
        parsed = ::inet_pton(AF_INET, address.c_str(), &sin->sin_addr) == 1;
        len = sizeof *sin;
    }
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The chain stops at the first failure. Its last step reads the bound address back into ss,
    // which is how port 0 becomes the port the kernel picked.
    ok_ = parsed && fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
          (!listen || ::listen(fd_, 16) == 0) && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    if (!ok_) return;
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    struct stat st {};
    if (::fstat(fd_, &st) == 0) inode_ = st.st_ino;
}

Listener::~Listener() { close(); }

// Resetting fd_ lets the destructor follow an explicit close without closing a descriptor number
// that has since been reused.
void Listener::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace orvel::test
