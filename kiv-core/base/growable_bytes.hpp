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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/bytes.hpp"

namespace kiv {

namespace growable_detail {

// Gives a buffer's storage back the way it was obtained; it goes with the
// bytes into the Bytes that freeze() makes.
// One word, so that a GrowableBytes is no larger than a vector: buffers of
// this kind sit in every connection a relay holds.
struct Release {
  std::size_t capacity : 63 = 0;
  std::size_t mapped : 1 = 0;
  void operator()(std::uint8_t* p) const;
};
static_assert(sizeof(Release) == sizeof(std::size_t));

}  // namespace growable_detail

class GrowableBytes {
 public:
  static constexpr std::size_t kMappedFrom = 1024 * 1024;
  // The huge page size the OS maps in where it can: a mapping that grows and
  // shrinks in whole steps of it keeps its huge pages, one page fault for each
  // instead of one per 4 KiB.
  static constexpr std::size_t kMappedGrain = 2 * 1024 * 1024;

  GrowableBytes() = default;
  // A moved-from builder is empty, with no room.
  GrowableBytes(GrowableBytes&& o) noexcept : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)) {
    o.data_.get_deleter() = {};
  }
  GrowableBytes& operator=(GrowableBytes&& o) noexcept {
    if (this != &o) {
      data_ = std::move(o.data_);
      o.data_.get_deleter() = {};
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }

  // Room for `n` more bytes after the contents, to be written and then
  // committed. Throws std::bad_alloc when no memory is to be had, as a vector
  // would.
  std::span<std::uint8_t> prepare(std::size_t n) {
    // Inline while there is room: every write and read of a stream asks.
    if (n > capacity() - size_) grow(n);
    return {data_.get() + size_, n};
  }
  // Adds the first `n` prepared bytes to the contents.
  void commit(std::size_t n) { size_ += std::min(n, capacity() - size_); }
  void append(std::span<const std::uint8_t> piece);
  // Drops the first `n` bytes of the contents.
  void consume(std::size_t n);
  // Drops all of the contents and keeps the storage, as a vector's clear().
  void clear() { size_ = 0; }
  // Storage for `capacity` bytes in all, exactly, when it has less: for an
  // owner that counts what its buffers hold and so grows them by a rule of
  // its own. Throws std::bad_alloc as prepare() does.
  void reserve_exactly(std::size_t capacity) { reserve_exactly(capacity, capacity >= kMappedFrom); }
  // The same, moving heap contents to a mapping of their own when `mapping`
  // even below kMappedFrom.
  void reserve_exactly(std::size_t capacity, bool mapping);
  // Gives back the storage past the contents: all of it on the heap; in a
  // mapping (which shrinks in place) what lies past the kMappedGrain step the
  // contents end in, as cutting a huge page costs more than the rest of it is
  // worth. Should the OS refuse, the storage stays as it was: capacity() tells.
  void shrink_to_fit();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return data_.get_deleter().capacity; }
  std::span<const std::uint8_t> contents() const { return {data_.get(), size_}; }
  std::span<std::uint8_t> mutable_contents() { return {data_.get(), size_}; }
  // Whether the contents have moved to their own mapping (for tests).
  bool mapped() const { return data_.get_deleter().mapped != 0; }
  Bytes freeze() &&;

 private:
  // Room for `n` more bytes when there is less.
  void grow(std::size_t n);
  void reserve(std::size_t needed);
  // Moves the contents into storage of exactly `capacity` bytes (at least
  // size_): a mapping stays one; a heap block becomes one when `to_mapping`.
  void resize_storage(std::size_t capacity, bool to_mapping);
  // Takes over `p`, which realloc or remap made out of the old storage.
  void adopt(void* p, std::size_t capacity, bool mapped);

  std::unique_ptr<std::uint8_t, growable_detail::Release> data_;
  std::size_t size_ = 0;
};

}  // namespace kiv
