#pragma once
// A message put together piece by piece, then frozen into Bytes without a
// copy.
//
// Small contents live on the heap. From kMappedFrom bytes on they move, once,
// into memory mapped for this message alone. That memory grows by remapping
// pages, so no byte is copied twice and no page is touched twice, which with
// a plain vector made growing a message of several MiB cost more than all
// the rest of its way. It goes back to the OS as soon as the last Bytes
// viewing it is freed.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"

namespace kiv {

class GrowableBytes {
 public:
  static constexpr std::size_t kMappedFrom = 1024 * 1024;

  GrowableBytes() = default;
  GrowableBytes(GrowableBytes&& o) noexcept;
  GrowableBytes& operator=(GrowableBytes&& o) noexcept;
  GrowableBytes(const GrowableBytes&) = delete;
  GrowableBytes& operator=(const GrowableBytes&) = delete;
  ~GrowableBytes();

  // Room for `n` more bytes after the contents, to be written and then
  // committed. Throws std::bad_alloc when no memory is to be had, as a vector
  // would.
  std::span<std::uint8_t> prepare(std::size_t n);
  // Adds the first `n` prepared bytes to the contents.
  void commit(std::size_t n);
  void append(std::span<const std::uint8_t> piece);
  // Drops the first `n` bytes of the contents.
  void consume(std::size_t n);

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::span<const std::uint8_t> contents() const { return {data_, size_}; }
  // Whether the contents have moved to their own mapping (for tests).
  bool mapped() const { return mapped_; }
  Bytes freeze() &&;

 private:
  void reserve(std::size_t needed);
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace kiv
