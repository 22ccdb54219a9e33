#pragma once
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stream.h"
#include "ws_frame.h"

// One open tunnel: bytes between a TCP connection and a WebSocket, in both directions.
namespace orvel::wstunnel {

/// Each tunnel lives on one io_context thread and owns its buffers, so tunnels never wait
/// for one another. Each direction keeps a read and a write in flight at once: TCP data is read
/// into one of two buffers while the other is written as a frame (built in place in front of
/// the data), and WebSocket data is read into a ring while earlier payload is written to TCP.
/// Full buffers stop the reads, which is the whole flow control.
class Tunnel final : public std::enable_shared_from_this<Tunnel> {
public:
    enum class Role { client, server };

    /// `pending` holds bytes of the WebSocket leg already read past the HTTP handshake (at most
    /// a ring's worth). A zero `ping_interval` sends no pings.
    Tunnel(Role role, tcp::socket tcp, std::unique_ptr<Stream> ws, std::string pending,
           std::chrono::seconds ping_interval);
    void start();
    /// Keeps `token` until the tunnel is gone (what counts the tunnel somewhere lets go then).
    void hold_while_open(std::shared_ptr<void> token) { hold_ = std::move(token); }
    /// Runs `then` once: when the first bytes from the WebSocket are written to TCP (the tunnel's
    /// first answer is with the application), or when the tunnel ends before that.
    void after_first_answer(std::function<void()> then) { first_answer_ = std::move(then); }

private:
    using error_code = boost::system::error_code;

    /// Bytes left uninitialised, so the pages of a direction that stays quiet are never touched.
    class Buffer {
    public:
        explicit Buffer(std::size_t size = 0) : data_(size > 0 ? new std::uint8_t[size] : nullptr), size_(size) {}
        std::uint8_t* data() const { return data_.get(); }
        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }

    private:
        std::unique_ptr<std::uint8_t[]> data_;
        std::size_t size_;
    };

    void read_tcp();
    void on_tcp_read(std::size_t slot, const error_code& ec, std::size_t n);

    void send_close(std::uint16_t code, bool after_data);
    void flush_ws();
    void on_ws_written(const error_code& ec);

    void read_ws();
    void process_ws();
    std::size_t peek(std::uint8_t* out, std::size_t size) const;
    bool handle_control(const frame::Header& header, std::uint8_t* payload);

    void schedule_ping();
    void answered();
    void finish(bool orderly = false);
    void drain_tcp();
    void drain_ws();
    void close_tcp();
    void close_ws();

    const Role role_;
    const bool mask_;
    tcp::socket tcp_;
    std::unique_ptr<Stream> ws_;
    asio::steady_timer ping_timer_;
    asio::steady_timer close_timer_;
    const std::chrono::seconds ping_interval_;
    std::shared_ptr<void> hold_;          ///< see hold_while_open()
    std::function<void()> first_answer_;  ///< see after_first_answer()
    bool finished_ = false;
    // Finished in order: the legs' input is read and dropped until their peers close.
    bool tcp_draining_ = false;
    bool ws_draining_ = false;
    std::vector<std::uint8_t> scratch_;

    // TCP -> WebSocket: two buffers with room for the largest header in front of the data. The
    // second is allocated only once a read fills the first, so quiet tunnels stay small.
    struct UpSlot {
        Buffer data;
        std::size_t frame_offset = 0;
        std::size_t frame_size = 0;
        enum class State { free, reading, ready, writing } state = State::free;
    };
    std::array<UpSlot, 2> up_;
    std::size_t up_next_read_ = 0;   ///< the slot the next read goes to
    std::size_t up_next_write_ = 0;  ///< the slot whose frame goes out next
    bool tcp_ended_ = false;

    // WebSocket writer: one write at a time; control frames go before waiting data.
    enum class Write { none, data, control, close };
    Write in_flight_ = Write::none;
    bool ping_wanted_ = false;
    bool pong_wanted_ = false;
    bool close_wanted_ = false;
    bool close_after_data_ = false;
    bool close_sent_ = false;
    std::uint16_t close_code_ = 1000;
    std::array<std::uint8_t, frame::MAX_CONTROL_PAYLOAD> pong_payload_{};
    std::size_t pong_size_ = 0;
    std::array<std::uint8_t, frame::MAX_HEADER_SIZE + frame::MAX_CONTROL_PAYLOAD> control_out_{};

    // WebSocket -> TCP: a ring read at `down_tail_` and written to TCP from `down_head_`
    // (positions count bytes since the start and are taken modulo the ring's size). Payload is
    // unmasked in place; headers and control frames that wrap are copied out to be parsed.
    Buffer down_;
    std::uint64_t down_head_ = 0;
    std::uint64_t down_tail_ = 0;
    bool ws_reading_ = false;
    bool ws_more_waiting_ = false;  ///< the last read filled all the room it was given
    bool ws_eof_ = false;           ///< the WebSocket's connection ended (what is in the ring still counts)
    bool ws_ended_ = false;         ///< a close or a bad frame arrived: nothing more is read
    bool tcp_writing_ = false;
    frame::Header payload_header_;
    std::uint64_t payload_left_ = 0;
    std::uint64_t payload_offset_ = 0;
};

}  // namespace orvel::wstunnel
