#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "options.h"

namespace orvel::wstunnel {

/// Opens, binds and listens on `where` (a name resolves to its first address). Throws
/// std::runtime_error naming the address when that fails.
void open_listener(boost::asio::ip::tcp::acceptor& acceptor, const Endpoint& where);

/// TCP_NODELAY: small request/answer traffic stalls behind Nagle in a proxy hop.
void set_no_delay(boost::asio::ip::tcp::socket& socket);

}  // namespace orvel::wstunnel
