#pragma once
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// A queue of bytes in a ring: written at its tail, read from its head, each side a contiguous
// piece at a time so sockets can move whole pieces in one call.
namespace orvel::wstunnel {

class ByteRing final {
public:
    explicit ByteRing(std::size_t capacity) : data_(new std::uint8_t[capacity]), capacity_(capacity) {}

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

    /// The oldest queued bytes that lie in one piece.
    boost::asio::const_buffer readable() const { return {data_.get() + head_, std::min(size_, capacity_ - head_)}; }
    void consume(std::size_t n) {
        size_ -= n;
        head_ = size_ == 0 ? 0 : (head_ + n) % capacity_;  // an empty ring starts over, whole again
    }

    /// Free room after the queued bytes, in one piece.
    boost::asio::mutable_buffer writable() {
        if (size_ == capacity_) return {};
        const std::size_t tail = (head_ + size_) % capacity_;
        return {data_.get() + tail, tail >= head_ ? capacity_ - tail : head_ - tail};
    }
    void commit(std::size_t n) { size_ += n; }

    /// Copies in as much of [data, data + n) as there is room for; returns how much.
    std::size_t put(const void* data, std::size_t n) {
        std::size_t done = 0;
        for (boost::asio::mutable_buffer room; done < n && (room = writable()).size() > 0;) {
            const std::size_t step = std::min(n - done, room.size());
            std::memcpy(room.data(), static_cast<const std::uint8_t*>(data) + done, step);
            commit(step);
            done += step;
        }
        return done;
    }

    /// Copies out and consumes up to `n` of the oldest bytes; returns how many.
    std::size_t take(void* out, std::size_t n) {
        std::size_t done = 0;
        for (boost::asio::const_buffer piece; done < n && (piece = readable()).size() > 0;) {
            const std::size_t step = std::min(n - done, piece.size());
            std::memcpy(static_cast<std::uint8_t*>(out) + done, piece.data(), step);
            consume(step);
            done += step;
        }
        return done;
    }

    /// Room for `capacity` bytes, the queued ones kept. Pieces handed out before are invalid.
    void grow(std::size_t capacity) {
        if (capacity <= capacity_) return;
        ByteRing bigger(capacity);
        bigger.size_ = take(bigger.data_.get(), size_);
        *this = std::move(bigger);
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;  ///< left uninitialised: pages never written stay untouched
    std::size_t capacity_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace orvel::wstunnel
