#pragma once
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <string>
#include <vector>

#include "io_pool.h"
#include "options.h"

namespace orvel::wstunnel {

/// Opens, binds and listens on `where` (a name resolves to its first address). Throws
/// std::runtime_error naming the address when that fails.
void open_listener(boost::asio::ip::tcp::acceptor& acceptor, const Endpoint& where);

/// A listening socket whose connections are accepted on the thread that will serve them: before
/// each connection arrives its descriptor moves to the context chosen for it, so a connection
/// starts where it runs, with no hand-off between threads on its way in.
class Listener final {
public:
    /// The context for the next connection, asked before it arrives (one call at a time).
    using Next = std::function<std::size_t()>;
    /// A new connection, on the thread of the context it was accepted on.
    using Accepted = std::function<void(boost::asio::ip::tcp::socket, std::size_t context)>;

    Listener(IoPool& pool, Next next, Accepted accepted);
    /// Listens on `where` (see open_listener) and starts accepting.
    void start(const Endpoint& where);

private:
    void accept(std::size_t index);
    /// Moves the listening descriptor from context `from` to `to`; returns where it is now.
    std::size_t move(std::size_t from, std::size_t to);

    Next next_;
    Accepted accepted_;
    /// One per context; only the one accepting holds the descriptor.
    std::vector<boost::asio::ip::tcp::acceptor> acceptors_;
    std::vector<boost::asio::steady_timer> retries_;
};

/// TCP_NODELAY: small request/answer traffic stalls behind Nagle in a proxy hop.
void set_no_delay(boost::asio::ip::tcp::socket& socket);

/// The same connection, served by `context` from now on; only with no operation outstanding on
/// it. When the descriptor cannot move the connection is closed and the socket returned is not open.
boost::asio::ip::tcp::socket move_to(boost::asio::io_context& context, boost::asio::ip::tcp::socket socket);

/// Calls `connect(endpoints)` with `where` itself when its host is an address (the resolver's own
/// thread would cost two thread switches), else with what the resolver finds; `failed(ec)` when
/// the lookup fails.
template <class Connect, class Failed>
void resolve_then(boost::asio::ip::tcp::resolver& resolver, const Endpoint& where, Connect connect, Failed failed) {
    using boost::asio::ip::tcp;
    boost::system::error_code not_address;
    const auto address = boost::asio::ip::make_address(where.host, not_address);
    if (!not_address) return connect(std::array<tcp::endpoint, 1>{tcp::endpoint(address, where.port)});
    resolver.async_resolve(
        where.host, std::to_string(where.port), tcp::resolver::numeric_service,
        [connect, failed](const boost::system::error_code& ec, const tcp::resolver::results_type& found) {
            if (ec) return failed(ec);
            connect(found);
        });
}

}  // namespace orvel::wstunnel
