#pragma once
// A dynamic buffer, in the form Beast's WebSocket reads into, that keeps its
// bytes in GrowableBytes: a message read into it goes on as Bytes without
// being copied out, and a large one grows without being copied at all.

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <stdexcept>

#include "base/growable_bytes.hpp"

namespace kiv {

class MessageBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  explicit MessageBuffer(std::size_t max_size) : max_(max_size) {}

  std::size_t size() const { return bytes_.size(); }
  std::size_t max_size() const { return max_; }
  std::size_t capacity() const { return bytes_.capacity(); }
  const_buffers_type data() const { return {bytes_.contents().data(), bytes_.size()}; }
  // Beast turns the length_error into its own buffer-overflow error.
  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_ - bytes_.size()) throw std::length_error("message buffer full");
    auto room = bytes_.prepare(n);
    return {room.data(), room.size()};
  }
  void commit(std::size_t n) { bytes_.commit(n); }
  void consume(std::size_t n) { bytes_.consume(n); }

  Bytes freeze() && { return std::move(bytes_).freeze(); }

 private:
  GrowableBytes bytes_;
  std::size_t max_;
};

}  // namespace kiv
