#pragma once
// Shared, immutable, reference-counted bytes. A slice keeps the whole buffer
// alive without copying, so a decoded frame payload can point into the
// decrypted transport message it came from.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

class Bytes;

// A freshly allocated buffer that its owner may still write; freeze() turns it
// into Bytes without copying.
class UniqueBytes {
 public:
  explicit UniqueBytes(std::size_t n)
      : buf_(n ? std::make_shared_for_overwrite<std::uint8_t[]>(n) : nullptr), size_(n) {}
  std::uint8_t* data() { return buf_.get(); }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() { return {buf_.get(), size_}; }
  // Shrinks the visible length (never grows it).
  void truncate(std::size_t n) { size_ = n < size_ ? n : size_; }
  Bytes freeze() &&;

 private:
  std::shared_ptr<std::uint8_t[]> buf_;
  std::size_t size_;
};

class Bytes {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  Bytes() = default;
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  static Bytes copy(std::span<const std::uint8_t> src) {
    UniqueBytes u(src.size());
    if (!src.empty()) std::memcpy(u.data(), src.data(), src.size());
    return std::move(u).freeze();
  }
  static Bytes copy(std::string_view s) {
    return copy(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  // Takes over the vector's storage: no copy.
  static Bytes adopt(std::vector<std::uint8_t>&& v) {
    auto holder = std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
    const auto* p = holder->data();
    const auto n = holder->size();
    return Bytes(std::move(holder), p, n);
  }
  static Bytes adopt(std::string&& s) {
    auto holder = std::make_shared<const std::string>(std::move(s));
    const auto* p = reinterpret_cast<const std::uint8_t*>(holder->data());
    const auto n = holder->size();
    return Bytes(std::move(holder), p, n);
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string str() const { return std::string(view()); }
  std::vector<std::uint8_t> to_vector() const { return {data_, data_ + size_}; }

  // View of [offset, offset + len) sharing this buffer; clamps to the end.
  Bytes slice(std::size_t offset, std::size_t len = npos) const {
    if (offset > size_) offset = size_;
    if (len > size_ - offset) len = size_ - offset;
    return Bytes(owner_, data_ + offset, len);
  }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

inline Bytes UniqueBytes::freeze() && {
  const auto* p = buf_.get();
  return Bytes(std::shared_ptr<const void>(std::move(buf_)), p, size_);
}

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace kiv
