#include "tunnel.h"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cstring>
#include <utility>

#include "settings.h"

namespace orvel::wstunnel {

namespace {
// Room for one control frame at the end of the WebSocket buffer, so a control frame always
// fits once the buffer is compacted.
constexpr std::size_t MAX_CONTROL_FRAME = frame::MAX_HEADER_SIZE + frame::MAX_CONTROL_PAYLOAD;
}  // namespace

Tunnel::Tunnel(Role role, tcp::socket tcp, std::unique_ptr<Stream> ws, std::string pending,
               std::chrono::seconds ping_interval)
    : role_(role),
      mask_(role == Role::client),
      tcp_(std::move(tcp)),
      ws_(std::move(ws)),
      ping_timer_(tcp_.get_executor()),
      close_timer_(tcp_.get_executor()),
      ping_interval_(ping_interval),
      up_(frame::MAX_HEADER_SIZE + DATA_BUFFER_SIZE),
      down_(std::max(DATA_BUFFER_SIZE, pending.size() + MAX_CONTROL_FRAME)) {
    std::memcpy(down_.data(), pending.data(), pending.size());
    down_end_ = pending.size();
}

void Tunnel::start() {
    read_tcp();
    process_ws();
    if (ping_interval_.count() > 0) schedule_ping();
}

// ---- TCP -> WebSocket ----

void Tunnel::read_tcp() {
    tcp_.async_read_some(
        asio::buffer(up_.data() + frame::MAX_HEADER_SIZE, DATA_BUFFER_SIZE),
        [self = shared_from_this()](const error_code& ec, std::size_t n) { self->on_tcp_read(ec, n); });
}

void Tunnel::on_tcp_read(const error_code& ec, std::size_t n) {
    if (finished_) return;
    if (ec) {
        send_close(1000);
        return;
    }
    const std::size_t header = frame::header_size(n, mask_);
    up_frame_offset_ = frame::MAX_HEADER_SIZE - header;
    frame::write_header(up_.data() + up_frame_offset_, frame::Opcode::binary, n, mask_);
    up_frame_size_ = header + n;
    up_ready_ = true;
    flush_ws();
}

// ---- WebSocket writer ----

void Tunnel::send_close(std::uint16_t code) {
    if (close_wanted_ || close_sent_) return;
    close_wanted_ = true;
    close_code_ = code;
    // A peer that stopped reading must not keep the tunnel half-open forever.
    close_timer_.expires_after(std::chrono::seconds(5));
    close_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec) self->finish();
    });
    flush_ws();
}

void Tunnel::flush_ws() {
    if (in_flight_ != Write::none || finished_ || close_sent_) return;
    asio::const_buffer out;
    auto control = [&](frame::Opcode op, const std::uint8_t* payload, std::size_t size) {
        const std::size_t header = frame::write_header(control_out_.data(), op, size, mask_);
        if (size) std::memcpy(control_out_.data() + header, payload, size);
        out = asio::buffer(control_out_.data(), header + size);
        in_flight_ = op == frame::Opcode::close ? Write::close : Write::control;
    };
    if (close_wanted_) {
        const std::uint8_t code[2] = {static_cast<std::uint8_t>(close_code_ >> 8),
                                      static_cast<std::uint8_t>(close_code_ & 0xFF)};
        control(frame::Opcode::close, code, 2);
    } else if (pong_wanted_) {
        control(frame::Opcode::pong, pong_payload_.data(), pong_size_);
        pong_wanted_ = false;
    } else if (ping_wanted_) {
        control(frame::Opcode::ping, nullptr, 0);
        ping_wanted_ = false;
    } else if (up_ready_) {
        out = asio::buffer(up_.data() + up_frame_offset_, up_frame_size_);
        in_flight_ = Write::data;
    } else {
        return;
    }
    asio::async_write(*ws_, out,
                      [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_ws_written(ec); });
}

void Tunnel::on_ws_written(const error_code& ec) {
    const Write done = std::exchange(in_flight_, Write::none);
    if (finished_) return;
    if (ec) {
        finish();
        return;
    }
    if (done == Write::close) {
        close_sent_ = true;
        finish();
        return;
    }
    if (done == Write::data) {
        up_ready_ = false;
        if (!close_wanted_) read_tcp();
    }
    flush_ws();
}

// ---- WebSocket -> TCP ----

void Tunnel::read_ws() {
    if (down_begin_ == down_end_) {
        down_begin_ = down_end_ = 0;
    } else if (down_.size() - down_end_ < MAX_CONTROL_FRAME || down_begin_ > down_.size() / 2) {
        std::memmove(down_.data(), down_.data() + down_begin_, down_end_ - down_begin_);
        down_end_ -= down_begin_;
        down_begin_ = 0;
    }
    ws_->async_read_some(asio::buffer(down_.data() + down_end_, down_.size() - down_end_),
                         [self = shared_from_this()](const error_code& ec, std::size_t n) {
                             if (self->finished_) return;
                             if (ec) {
                                 self->finish();
                                 return;
                             }
                             self->down_end_ += n;
                             self->process_ws();
                         });
}

void Tunnel::process_ws() {
    while (!finished_) {
        const std::size_t available = down_end_ - down_begin_;
        if (payload_left_ > 0) {
            if (available == 0) break;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(available, payload_left_));
            std::uint8_t* data = down_.data() + down_begin_;
            frame::apply_mask(data, n, payload_header_.key, payload_offset_);
            asio::async_write(tcp_, asio::buffer(data, n),
                              [self = shared_from_this(), n](const error_code& ec, std::size_t) {
                                  if (self->finished_) return;
                                  if (ec) {
                                      self->finish();
                                      return;
                                  }
                                  self->down_begin_ += n;
                                  self->payload_left_ -= n;
                                  self->payload_offset_ += n;
                                  self->process_ws();
                              });
            return;
        }
        frame::Header header;
        std::size_t header_length = 0;
        const auto parsed = frame::parse_header(down_.data() + down_begin_, available, header, header_length);
        if (parsed == frame::Parse::incomplete) break;
        // A client must mask every frame (RFC 6455, section 5.1); the server closes on one that
        // is not. The client stays lenient about masked frames from servers.
        if (parsed == frame::Parse::invalid || (!mask_ && !header.masked)) {
            send_close(1002);
            return;
        }
        if (!frame::is_control(header.opcode)) {
            down_begin_ += header_length;
            payload_header_ = header;
            payload_left_ = header.payload_length;
            payload_offset_ = 0;
            continue;
        }
        if (available < header_length + header.payload_length) break;
        std::uint8_t* payload = down_.data() + down_begin_ + header_length;
        frame::apply_mask(payload, static_cast<std::size_t>(header.payload_length), header.key, 0);
        down_begin_ += header_length + static_cast<std::size_t>(header.payload_length);
        if (!handle_control(header, payload)) return;
    }
    if (!finished_) read_ws();
}

// Returns false when the peer closed the tunnel.
bool Tunnel::handle_control(const frame::Header& header, std::uint8_t* payload) {
    switch (header.opcode) {
        case frame::Opcode::ping:
            pong_size_ = static_cast<std::size_t>(header.payload_length);
            std::memcpy(pong_payload_.data(), payload, pong_size_);
            pong_wanted_ = true;
            flush_ws();
            return true;
        case frame::Opcode::close:
            // Answer with the usual close, then drop both legs once it is out.
            send_close(1000);
            return false;
        default:
            return true;  // unsolicited pongs are allowed and mean nothing
    }
}

// ---- keep-alive and end ----

void Tunnel::schedule_ping() {
    ping_timer_.expires_after(ping_interval_);
    ping_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (ec || self->finished_) return;
        self->ping_wanted_ = true;
        self->flush_ws();
        self->schedule_ping();
    });
}

void Tunnel::finish() {
    if (finished_) return;
    finished_ = true;
    ping_timer_.cancel();
    close_timer_.cancel();
    error_code ignored;
    tcp_.shutdown(tcp::socket::shutdown_both, ignored);
    tcp_.close(ignored);
    ws_->close();
}

}  // namespace orvel::wstunnel
