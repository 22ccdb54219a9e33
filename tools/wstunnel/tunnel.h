#pragma once
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stream.h"
#include "ws_frame.h"

// One open tunnel: bytes between a TCP connection and a WebSocket, in both directions.
namespace orvel::wstunnel {

/// Each tunnel lives on one io_context thread and owns its buffers, so tunnels never wait
/// for one another: a direction reads again only after its last write completed, which is
/// the whole flow control. Frames from the TCP side are built in place in front of the data.
class Tunnel final : public std::enable_shared_from_this<Tunnel> {
public:
    enum class Role { client, server };

    /// `pending` holds bytes of the WebSocket leg already read past the HTTP handshake.
    /// A zero `ping_interval` sends no pings.
    Tunnel(Role role, tcp::socket tcp, std::unique_ptr<Stream> ws, std::string pending,
           std::chrono::seconds ping_interval);
    void start();

private:
    using error_code = boost::system::error_code;

    void read_tcp();
    void on_tcp_read(const error_code& ec, std::size_t n);

    void send_close(std::uint16_t code);
    void flush_ws();
    void on_ws_written(const error_code& ec);

    void read_ws();
    void process_ws();
    bool handle_control(const frame::Header& header, std::uint8_t* payload);

    void schedule_ping();
    void finish();

    const Role role_;
    const bool mask_;
    tcp::socket tcp_;
    std::unique_ptr<Stream> ws_;
    asio::steady_timer ping_timer_;
    asio::steady_timer close_timer_;
    const std::chrono::seconds ping_interval_;
    bool finished_ = false;

    // TCP -> WebSocket: room for the largest header in front of the data.
    std::vector<std::uint8_t> up_;
    std::size_t up_frame_offset_ = 0;
    std::size_t up_frame_size_ = 0;
    bool up_ready_ = false;

    // WebSocket writer: one write at a time; control frames go before waiting data.
    enum class Write { none, data, control, close };
    Write in_flight_ = Write::none;
    bool ping_wanted_ = false;
    bool pong_wanted_ = false;
    bool close_wanted_ = false;
    bool close_sent_ = false;
    std::uint16_t close_code_ = 1000;
    std::array<std::uint8_t, frame::MAX_CONTROL_PAYLOAD> pong_payload_{};
    std::size_t pong_size_ = 0;
    std::array<std::uint8_t, frame::MAX_HEADER_SIZE + frame::MAX_CONTROL_PAYLOAD> control_out_{};

    // WebSocket -> TCP: frames are parsed and unmasked in place.
    std::vector<std::uint8_t> down_;
    std::size_t down_begin_ = 0;
    std::size_t down_end_ = 0;
    frame::Header payload_header_;
    std::uint64_t payload_left_ = 0;
    std::uint64_t payload_offset_ = 0;
};

}  // namespace orvel::wstunnel
