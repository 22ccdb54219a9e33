#include "listen.h"

#include <unistd.h>

#include <stdexcept>

namespace orvel::wstunnel {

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

void set_no_delay(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

boost::asio::ip::tcp::socket move_to(boost::asio::io_context& context, boost::asio::ip::tcp::socket socket) {
    boost::asio::ip::tcp::socket moved(context);
    boost::system::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return moved;
    const auto handle = socket.release(ec);
    if (ec) return moved;
    moved.assign(protocol, handle, ec);
    if (ec) ::close(handle);
    return moved;
}

}  // namespace orvel::wstunnel
