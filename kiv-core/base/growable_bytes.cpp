#include "base/growable_bytes.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "base/platform.hpp"

namespace kiv {

namespace {

struct Unmap {
  std::size_t capacity;
  void operator()(const void* p) const { platform::unmap_memory(const_cast<void*>(p), capacity); }
};

struct Free {
  void operator()(const void* p) const { std::free(const_cast<void*>(p)); }
};

}  // namespace

GrowableBytes::GrowableBytes(GrowableBytes&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      mapped_(std::exchange(o.mapped_, false)) {}

GrowableBytes& GrowableBytes::operator=(GrowableBytes&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    mapped_ = std::exchange(o.mapped_, false);
  }
  return *this;
}

GrowableBytes::~GrowableBytes() { release(); }

void GrowableBytes::release() {
  if (data_ && mapped_) platform::unmap_memory(data_, capacity_);
  else std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

void GrowableBytes::reserve(std::size_t needed) {
  if (needed <= capacity_) return;
  if (needed < kMappedFrom) {
    // realloc, unlike a vector, neither zero-fills nor always copies.
    const std::size_t capacity = std::min(std::max(needed, 2 * capacity_), kMappedFrom);
    void* p = std::realloc(data_, capacity);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = capacity;
    return;
  }
  // Doubling costs nothing but address space: pages count only once written.
  const std::size_t capacity = std::max(needed, 2 * std::max(capacity_, kMappedFrom));
  if (mapped_) {
    void* p = platform::remap_memory(data_, capacity_, capacity);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = capacity;
    return;
  }
  void* p = platform::map_memory(capacity);
  if (!p) throw std::bad_alloc();
  if (size_) std::memcpy(p, data_, size_);
  std::free(data_);
  data_ = static_cast<std::uint8_t*>(p);
  capacity_ = capacity;
  mapped_ = true;
}

std::span<std::uint8_t> GrowableBytes::prepare(std::size_t n) {
  if (n > static_cast<std::size_t>(-1) - size_) throw std::bad_alloc();
  reserve(size_ + n);
  return {data_ + size_, n};
}

void GrowableBytes::commit(std::size_t n) { size_ += std::min(n, capacity_ - size_); }

void GrowableBytes::append(std::span<const std::uint8_t> piece) {
  if (piece.empty()) return;
  std::memcpy(prepare(piece.size()).data(), piece.data(), piece.size());
  commit(piece.size());
}

void GrowableBytes::consume(std::size_t n) {
  n = std::min(n, size_);
  if (n < size_) std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
}

Bytes GrowableBytes::freeze() && {
  if (!data_) return {};
  if (size_ == 0) {
    release();
    return {};
  }
  // A reader prepares room before it knows how much comes (Beast asks for
  // 1.5 KiB per message), and a queued message should not hold many times
  // its size: give the rest back, which glibc does in place.
  if (!mapped_ && capacity_ - size_ > size_ / 2 + 64) {
    if (void* p = std::realloc(data_, size_)) {
      data_ = static_cast<std::uint8_t*>(p);
      capacity_ = size_;
    }
  }
  const std::uint8_t* data = data_;
  const std::size_t size = size_;
  // Owned by a unique_ptr first, so that nothing leaks if making the shared
  // owner fails.
  std::shared_ptr<const void> owner;
  const bool mapped = std::exchange(mapped_, false);
  const std::size_t capacity = std::exchange(capacity_, 0);
  data_ = nullptr;
  size_ = 0;
  if (mapped) owner = std::unique_ptr<const void, Unmap>(data, Unmap{capacity});
  else owner = std::unique_ptr<const void, Free>(data, Free{});
  return Bytes(std::move(owner), data, size);
}

}  // namespace kiv
