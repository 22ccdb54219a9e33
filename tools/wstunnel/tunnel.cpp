#include "tunnel.h"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cstring>
#include <utility>

#include "settings.h"

namespace orvel::wstunnel {

namespace {
// Twice a TCP read, so one read's worth can arrive while the other is written out.
constexpr std::size_t DOWN_RING_SIZE = 2 * DATA_BUFFER_SIZE;
// Reading into less than this costs a system call for little; the ring drains meanwhile.
constexpr std::size_t MIN_WS_READ = 16 * 1024;
static_assert((DOWN_RING_SIZE & (DOWN_RING_SIZE - 1)) == 0, "the ring's size must be a power of two");
static_assert(DOWN_RING_SIZE - MIN_WS_READ > frame::MAX_HEADER_SIZE + frame::MAX_CONTROL_PAYLOAD,
              "a ring too full to read must hold a whole control frame");

std::size_t ring_size_for(std::size_t pending) {
    std::size_t size = DOWN_RING_SIZE;
    while (size - MIN_WS_READ < pending) size *= 2;
    return size;
}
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
      down_(ring_size_for(pending.size())) {
    up_[0].data = Buffer(frame::MAX_HEADER_SIZE + DATA_BUFFER_SIZE);
    std::memcpy(down_.data(), pending.data(), pending.size());
    down_tail_ = pending.size();
}

void Tunnel::start() {
    ws_->set_write_behind(shared_from_this());
    read_tcp();
    process_ws();
    if (ping_interval_.count() > 0) schedule_ping();
}

// ---- TCP -> WebSocket ----

void Tunnel::read_tcp() {
    if (finished_ || tcp_ended_ || close_wanted_) return;
    for (const UpSlot& s : up_)
        if (s.state == UpSlot::State::reading) return;
    const std::size_t index = up_next_read_;
    UpSlot& slot = up_[index];
    if (slot.state != UpSlot::State::free) return;
    slot.state = UpSlot::State::reading;
    tcp_.async_read_some(
        asio::buffer(slot.data.data() + frame::MAX_HEADER_SIZE, DATA_BUFFER_SIZE),
        [self = shared_from_this(), index](const error_code& ec, std::size_t n) { self->on_tcp_read(index, ec, n); });
}

void Tunnel::on_tcp_read(std::size_t index, const error_code& ec, std::size_t n) {
    UpSlot& slot = up_[index];
    if (finished_) {
        slot.state = UpSlot::State::free;
        if (tcp_draining_) ec ? close_tcp() : drain_tcp();
        return;
    }
    if (ec) {
        slot.state = UpSlot::State::free;
        tcp_ended_ = true;
        send_close(1000, true);
        return;
    }
    const std::size_t header = frame::header_size(n, mask_);
    slot.frame_offset = frame::MAX_HEADER_SIZE - header;
    frame::write_header(slot.data.data() + slot.frame_offset, frame::Opcode::binary, n, mask_);
    slot.frame_size = header + n;
    slot.state = UpSlot::State::ready;
    // A full read means bulk: from now on the next read goes to the other buffer while this one
    // is written. Smaller reads leave a quiet tunnel with a single buffer.
    UpSlot& other = up_[index ^ 1];
    if (n == DATA_BUFFER_SIZE && other.data.empty()) other.data = Buffer(frame::MAX_HEADER_SIZE + DATA_BUFFER_SIZE);
    if (!other.data.empty()) up_next_read_ = index ^ 1;
    flush_ws();
    // Reading ahead while the frame is written pays only when data is waiting: a short read
    // would make the next frame small. Otherwise the next read follows the write.
    if (n == DATA_BUFFER_SIZE) read_tcp();
}

// ---- WebSocket writer ----

// `after_data`: the frames read before the TCP leg ended go out first.
void Tunnel::send_close(std::uint16_t code, bool after_data) {
    if (close_sent_) return;
    if (close_wanted_) {
        close_after_data_ = close_after_data_ && after_data;
        flush_ws();
        return;
    }
    close_wanted_ = true;
    close_after_data_ = after_data;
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
    // Frames leave in the order they were read: the slot the next read goes to is the later one
    // when both wait.
    UpSlot* data = nullptr;
    for (std::size_t i : {up_next_read_ ^ 1, up_next_read_}) {
        if (up_[i].state == UpSlot::State::ready) {
            data = &up_[i];
            break;
        }
    }
    asio::const_buffer out;
    auto control = [&](frame::Opcode op, const std::uint8_t* payload, std::size_t size) {
        const std::size_t header = frame::write_header(control_out_.data(), op, size, mask_);
        if (size) std::memcpy(control_out_.data() + header, payload, size);
        out = asio::buffer(control_out_.data(), header + size);
        in_flight_ = op == frame::Opcode::close ? Write::close : Write::control;
    };
    if (close_wanted_ && !(close_after_data_ && data)) {
        const std::uint8_t code[2] = {static_cast<std::uint8_t>(close_code_ >> 8),
                                      static_cast<std::uint8_t>(close_code_ & 0xFF)};
        control(frame::Opcode::close, code, 2);
    } else if (pong_wanted_) {
        control(frame::Opcode::pong, pong_payload_.data(), pong_size_);
        pong_wanted_ = false;
    } else if (ping_wanted_) {
        control(frame::Opcode::ping, nullptr, 0);
        ping_wanted_ = false;
    } else if (data) {
        out = asio::buffer(data->data.data() + data->frame_offset, data->frame_size);
        data->state = UpSlot::State::writing;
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
    // Once the close is due, everything for the TCP leg is written there (or the leg ended):
    // it ends in order even when the peer has already dropped the WebSocket.
    if (done == Write::close) {
        close_sent_ = true;
        if (ec) return finish(true);
        ws_->async_flush([self = shared_from_this()](const error_code&) { self->finish(true); });
        return;
    }
    if (ec) {
        finish();
        return;
    }
    if (done == Write::data) {
        for (UpSlot& s : up_)
            if (s.state == UpSlot::State::writing) s.state = UpSlot::State::free;
        read_tcp();
    }
    flush_ws();
}

// ---- WebSocket -> TCP ----

void Tunnel::read_ws() {
    if (ws_reading_ || finished_ || ws_ended_ || ws_eof_) return;
    const std::size_t size = down_.size();
    const std::size_t free = size - static_cast<std::size_t>(down_tail_ - down_head_);
    if (free < MIN_WS_READ) return;
    const std::size_t at = static_cast<std::size_t>(down_tail_ & (size - 1));
    const std::size_t want = std::min(free, size - at);
    // As with TCP reads: ahead of a write in flight only when the last read found more waiting.
    if (tcp_writing_ && !ws_more_waiting_) return;
    ws_reading_ = true;
    ws_->async_read_some(asio::buffer(down_.data() + at, want),
                         [self = shared_from_this(), want](const error_code& ec, std::size_t n) {
                             self->ws_reading_ = false;
                             self->ws_more_waiting_ = n == want;
                             if (self->finished_) {
                                 if (self->ws_draining_) ec ? self->close_ws() : self->drain_ws();
                                 return;
                             }
                             // Bytes read ahead of the end are still parsed and written out.
                             if (ec)
                                 self->ws_eof_ = true;
                             else
                                 self->down_tail_ += n;
                             self->process_ws();
                         });
}

// Copies up to `size` unread bytes from the ring, across its end if need be.
std::size_t Tunnel::peek(std::uint8_t* out, std::size_t size) const {
    const std::size_t ring = down_.size();
    size = std::min(size, static_cast<std::size_t>(down_tail_ - down_head_));
    const std::size_t at = static_cast<std::size_t>(down_head_ & (ring - 1));
    const std::size_t first = std::min(size, ring - at);
    std::memcpy(out, down_.data() + at, first);
    std::memcpy(out + first, down_.data(), size - first);
    return size;
}

void Tunnel::process_ws() {
    // Parsing waits while payload is being written: a close frame behind it must not end the
    // tunnel before the payload is out.
    while (!finished_ && !ws_ended_ && !tcp_writing_) {
        const std::size_t available = static_cast<std::size_t>(down_tail_ - down_head_);
        if (payload_left_ > 0) {
            if (available == 0) break;
            const std::size_t ring = down_.size();
            const std::size_t at = static_cast<std::size_t>(down_head_ & (ring - 1));
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(std::min(available, ring - at), payload_left_));
            std::uint8_t* data = down_.data() + at;
            frame::apply_mask(data, n, payload_header_.key, payload_offset_);
            tcp_writing_ = true;
            asio::async_write(tcp_, asio::buffer(data, n),
                              [self = shared_from_this(), n](const error_code& ec, std::size_t) {
                                  self->tcp_writing_ = false;
                                  self->answered();
                                  if (self->finished_) return;
                                  if (ec) {
                                      self->finish();
                                      return;
                                  }
                                  self->down_head_ += n;
                                  self->payload_left_ -= n;
                                  self->payload_offset_ += n;
                                  self->process_ws();
                              });
            break;
        }
        std::array<std::uint8_t, frame::MAX_HEADER_SIZE + frame::MAX_CONTROL_PAYLOAD> head;
        const std::size_t got = peek(head.data(), frame::MAX_HEADER_SIZE);
        frame::Header header;
        std::size_t header_length = 0;
        const auto parsed = frame::parse_header(head.data(), got, header, header_length);
        if (parsed == frame::Parse::incomplete) break;
        // A client must mask every frame (RFC 6455, section 5.1); the server closes on one that
        // is not. The client stays lenient about masked frames from servers.
        if (parsed == frame::Parse::invalid || (!mask_ && !header.masked)) {
            ws_ended_ = true;
            send_close(1002, false);
            return;
        }
        if (!frame::is_control(header.opcode)) {
            down_head_ += header_length;
            payload_header_ = header;
            payload_left_ = header.payload_length;
            payload_offset_ = 0;
            continue;
        }
        const std::size_t total = header_length + static_cast<std::size_t>(header.payload_length);
        if (available < total) break;
        peek(head.data(), total);
        std::uint8_t* payload = head.data() + header_length;
        frame::apply_mask(payload, static_cast<std::size_t>(header.payload_length), header.key, 0);
        down_head_ += total;
        if (!handle_control(header, payload)) return;
    }
    // The WebSocket ended without a close: once what came before is out, the TCP leg ends too.
    if (ws_eof_ && !finished_ && !ws_ended_ && !tcp_writing_) return finish(true);
    read_ws();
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
            ws_ended_ = true;
            send_close(1000, false);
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

void Tunnel::answered() {
    if (first_answer_) std::exchange(first_answer_, nullptr)();
}

// `orderly`: the close handshake went out, so whatever was written to either leg must still
// arrive. Closing a socket with unread input resets the connection and drops what is still on
// its way out, so each leg is shut for sending and its input read and dropped until the peer
// closes too (at most the close timer's 5 s).
void Tunnel::finish(bool orderly) {
    if (finished_) return;
    finished_ = true;
    answered();
    ping_timer_.cancel();
    if (!orderly) {
        close_tcp();
        close_ws();
        return;
    }
    scratch_.resize(16 * 1024);
    error_code ignored;
    tcp_.shutdown(tcp::socket::shutdown_send, ignored);
    ws_->socket().shutdown(tcp::socket::shutdown_send, ignored);
    tcp_draining_ = ws_draining_ = true;
    close_timer_.expires_after(std::chrono::seconds(5));
    close_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (ec) return;
        self->close_tcp();
        self->close_ws();
    });
    // A read still on its way goes on draining when it completes.
    if (std::none_of(up_.begin(), up_.end(), [](const UpSlot& s) { return s.state == UpSlot::State::reading; }))
        drain_tcp();
    if (!ws_reading_) drain_ws();
}

void Tunnel::drain_tcp() {
    UpSlot& slot = up_[0];
    slot.state = UpSlot::State::reading;
    tcp_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
        self->on_tcp_read(0, ec, n);
    });
}

// Below TLS: what arrives after the close is dropped unread.
void Tunnel::drain_ws() {
    ws_reading_ = true;
    ws_->socket().async_read_some(asio::buffer(scratch_),
                                  [self = shared_from_this()](const error_code& ec, std::size_t) {
                                      self->ws_reading_ = false;
                                      ec ? self->close_ws() : self->drain_ws();
                                  });
}

void Tunnel::close_tcp() {
    tcp_draining_ = false;
    error_code ignored;
    tcp_.shutdown(tcp::socket::shutdown_both, ignored);
    tcp_.close(ignored);
    if (!ws_draining_) close_timer_.cancel();
}

void Tunnel::close_ws() {
    ws_draining_ = false;
    ws_->close();
    if (!tcp_draining_) close_timer_.cancel();
}

}  // namespace orvel::wstunnel
