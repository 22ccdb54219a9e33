#include "listen.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <utility>

#include "log.h"

namespace orvel::wstunnel {
namespace {

// Moves the descriptor of `from` to `to`, an object of the same kind on another context, with no
// operation outstanding on either. When that fails the descriptor stays with `from` (or is
// closed, when it cannot even go back) and the error is returned.
template <class Socket>
boost::system::error_code move_descriptor(Socket& from, Socket& to) {
    boost::system::error_code ec;
    const auto protocol = from.local_endpoint(ec).protocol();
    if (ec) return ec;
    const auto handle = from.release(ec);
    if (ec) return ec;
    to.assign(protocol, handle, ec);
    if (!ec) return ec;
    boost::system::error_code back;
    from.assign(protocol, handle, back);
    if (back) ::close(handle);
    return ec;
}

}  // namespace

void open_listener(boost::asio::ip::tcp::acceptor& acceptor, const Endpoint& where) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    boost::system::error_code ec;
    tcp::resolver resolver(acceptor.get_executor());
    const auto results = resolver.resolve(where.host, std::to_string(where.port),
                                          tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
        throw std::runtime_error("cannot resolve listen address " + url_host(where.host) + ": " + ec.message());
    const tcp::endpoint endpoint = results.begin()->endpoint();
    const std::string name = url_host(where.host) + ":" + std::to_string(where.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("cannot listen on " + name + ": " + ec.message());
}

Listener::Listener(IoPool& pool, Next next, Accepted accepted)
    : next_(std::move(next)), accepted_(std::move(accepted)) {
    for (std::size_t i = 0; i < pool.size(); ++i) {
        acceptors_.emplace_back(pool.at(i));
        retries_.emplace_back(pool.at(i));
    }
}

void Listener::start(const Endpoint& where) {
    open_listener(acceptors_.front(), where);
    accept(move(0, next_()));
}

// Runs on the thread of context `index`, which holds the descriptor until a connection comes. A
// context's acceptor is only ever touched by the thread holding the descriptor: arming the next
// context's acceptor from here is safe, its own thread does not use it until it completes.
void Listener::accept(std::size_t index) {
    acceptors_[index].async_accept(
        [this, index](const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket) {
            if (ec == boost::asio::error::operation_aborted) return;
            if (ec) {
                // Running out of descriptors passes as connections end; try again shortly.
                retries_[index].expires_after(std::chrono::milliseconds(100));
                retries_[index].async_wait([this, index](const boost::system::error_code& ec) {
                    if (!ec) accept(index);
                });
                return;
            }
            try {
                accepted_(std::move(socket), index);
            } catch (const std::exception& e) {
                // Out of memory or TLS state: this connection goes, the listener stays.
                log_line(std::string("dropped a connection: ") + e.what());
            }
            accept(move(index, next_()));
        });
}

std::size_t Listener::move(std::size_t from, std::size_t to) {
    if (from == to) return from;
    const auto ec = move_descriptor(acceptors_[from], acceptors_[to]);
    if (!ec) return to;
    log_line("cannot move the listening socket between threads: " + ec.message());
    return from;
}

void set_no_delay(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

boost::asio::ip::tcp::socket move_to(boost::asio::io_context& context, boost::asio::ip::tcp::socket socket) {
    boost::asio::ip::tcp::socket moved(context);
    move_descriptor(socket, moved);  // what cannot move closes with `socket`
    return moved;
}

}  // namespace orvel::wstunnel
