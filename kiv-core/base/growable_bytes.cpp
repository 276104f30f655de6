#include "base/growable_bytes.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/platform.hpp"

namespace kiv {

void growable_detail::Release::operator()(std::uint8_t* p) const {
  if (mapped) platform::unmap_memory(p, capacity);
  else std::free(p);
}

void GrowableBytes::adopt(void* p, std::size_t capacity, bool mapped) {
  (void)data_.release();
  data_.reset(static_cast<std::uint8_t*>(p));
  data_.get_deleter() = {capacity, mapped};
}

void GrowableBytes::reserve(std::size_t needed) {
  if (needed <= capacity()) return;
  // realloc, unlike a vector, neither zero-fills nor always copies.
  if (needed < kMappedFrom) return resize_storage(std::min(std::max(needed, 2 * capacity()), kMappedFrom), false);
  // Doubling costs nothing but address space: pages count only once written.
  resize_storage(std::max(needed, 2 * std::max(capacity(), kMappedFrom)), true);
}

void GrowableBytes::reserve_exactly(std::size_t capacity, bool mapping) {
  if (capacity > this->capacity()) resize_storage(capacity, mapping);
}

void GrowableBytes::shrink_to_fit() {
  if (size_ == 0) {
    data_.reset();
    data_.get_deleter() = {};
    return;
  }
  std::size_t keep = size_;
  if (mapped() && size_ >= kMappedGrain) keep = (size_ + kMappedGrain - 1) / kMappedGrain * kMappedGrain;
  if (keep >= capacity()) return;
  try {
    resize_storage(keep, false);
  } catch (const std::bad_alloc&) {
    // Kept as it was; the caller sees the capacity.
  }
}

void GrowableBytes::resize_storage(std::size_t capacity, bool to_mapping) {
  if (mapped()) {
    void* p = platform::remap_memory(data_.get(), this->capacity(), capacity);
    if (!p) throw std::bad_alloc();
    adopt(p, capacity, true);
    return;
  }
  if (!to_mapping) {
    void* p = std::realloc(data_.get(), capacity);
    if (!p) throw std::bad_alloc();
    adopt(p, capacity, false);
    return;
  }
  void* p = platform::map_memory(capacity);
  if (!p) throw std::bad_alloc();
  if (size_) std::memcpy(p, data_.get(), size_);
  data_.reset(static_cast<std::uint8_t*>(p));  // frees the heap storage
  data_.get_deleter() = {capacity, true};
}

void GrowableBytes::grow(std::size_t n) {
  if (n > static_cast<std::size_t>(-1) - size_) throw std::bad_alloc();
  reserve(size_ + n);
}

void GrowableBytes::append(std::span<const std::uint8_t> piece) {
  if (piece.empty()) return;
  std::memcpy(prepare(piece.size()).data(), piece.data(), piece.size());
  commit(piece.size());
}

void GrowableBytes::consume(std::size_t n) {
  n = std::min(n, size_);
  if (n < size_) std::memmove(data_.get(), data_.get() + n, size_ - n);
  size_ -= n;
}

Bytes GrowableBytes::freeze() && {
  GrowableBytes self(std::move(*this));
  if (self.size_ == 0) return {};
  // A reader prepares room before it knows how much comes, and a queued
  // message should not hold many times its size: give the rest back, which
  // glibc does in place.
  if (!self.mapped() && self.capacity() - self.size_ > self.size_ / 2 + 64) {
    if (void* p = std::realloc(self.data_.get(), self.size_)) self.adopt(p, self.size_, false);
  }
  const std::uint8_t* data = self.data_.get();
  // The storage stays with `self` (and is freed with it) if making the
  // shared owner fails.
  return Bytes(std::shared_ptr<const void>(std::move(self.data_)), data, self.size_);
}

}  // namespace kiv
