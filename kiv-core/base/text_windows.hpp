#pragma once
// What the Windows sources share: UTF-8 inside, UTF-16 at the API, and
// Windows error codes as error values.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace kiv::windows {

// UTF-8 to UTF-16; ill-formed input becomes U+FFFD, as the API does.
inline std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
  return out;
}

namespace detail {
inline std::optional<std::string> to_utf8(std::wstring_view text, DWORD flags) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, flags, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, flags, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}
}  // namespace detail

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
inline std::string narrow(std::wstring_view text) { return detail::to_utf8(text, 0).value_or(std::string()); }

// UTF-16 to UTF-8, or nullopt when the text is not valid UTF-16 (a lone
// surrogate).
inline std::optional<std::string> narrow_strict(std::wstring_view text) {
  return detail::to_utf8(text, WC_ERR_INVALID_CHARS);
}

inline std::error_code last_error_code() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}
inline Error last_error() { return os_error(last_error_code()); }


// Closes a handle on every path out of a scope.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : h(other.h) { other.h = nullptr; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h = other.h;
      other.h = nullptr;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h) ::CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() {
    HANDLE out = h;
    h = nullptr;
    return out;
  }
  explicit operator bool() const { return h != nullptr; }
};

}  // namespace kiv::windows
