#pragma once
// Errors are values: a message plus an optional chain of causes. Callers wrap a
// lower error with the operation that failed ("read {}", "connect relay"), and a
// few kinds are recognised wherever they sit in the chain.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace kiv {

enum class ErrorKind {
  plain,
  fatal,             // carries its own exit status
  wrong_code,        // pairing proof failed
  session_rejected,  // peer's Noise handshake message could not be processed
  replaced,          // relay closed us with 4001: a newer connection took over
  http_refused,      // a server answered a WebSocket upgrade with an HTTP error
};

struct Error {
  ErrorKind kind = ErrorKind::plain;
  int code = 1;  // exit status for ErrorKind::fatal; the HTTP status for http_refused
  std::string message;
  std::shared_ptr<const Error> cause;

  // The full line: message, then ": " and each cause from outermost inward.
  std::string chain() const;
  bool has(ErrorKind k) const;
  // The first error of kind k in the chain, or nullptr.
  const Error* find(ErrorKind k) const;
};

Error make_error(std::string message);
template <class... A>
Error make_error(fmt::format_string<A...> f, A&&... a) {
  return make_error(fmt::format(f, std::forward<A>(a)...));
}
Error os_error(std::error_code ec);
Error fatal_error(int code, std::string msg);
Error wrong_code_error();
Error session_rejected_error();
Error replaced_error();
Error http_refused_error(unsigned status, std::string msg);

// New error with `context` as message and `cause` underneath.
Error wrap(Error cause, std::string context);
template <class... A>
Error wrap(Error cause, fmt::format_string<A...> f, A&&... a) {
  return wrap(std::move(cause), fmt::format(f, std::forward<A>(a)...));
}

// Exit status for a command that failed with `e`: WrongCode anywhere → 2, else
// the code of the first Fatal, else 1.
int exit_status(const Error& e);

// Success value or Error. Deliberately small: has_value / operator* / error().
template <class T>
class [[nodiscard]] Result {
 public:
  // Asio's co_spawn completions need a default-constructible result; an
  // empty Result is an error, never a silent success.
  Result() : v_(std::in_place_index<1>, Error{ErrorKind::plain, 1, "no result", nullptr}) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error>)
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

struct Ok {};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Ok) {}
  Result(Error error) : e_(std::move(error)) {}
  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace kiv

// Propagation helpers. KIV_TRY(auto x, expr) binds the value or returns the
// error; KIV_CO_TRY does the same inside a coroutine. KIV_CHECK(expr) is for
// Status-returning expressions.
#define KIV_CONCAT_(a, b) a##b
#define KIV_CONCAT(a, b) KIV_CONCAT_(a, b)
#define KIV_TRY_IMPL_(tmp, decl, expr, ret) \
  auto tmp = (expr);                        \
  if (!tmp) ret std::move(tmp).error();     \
  decl = std::move(*tmp)
#define KIV_TRY(decl, expr) KIV_TRY_IMPL_(KIV_CONCAT(kiv_try_, __LINE__), decl, expr, return)
#define KIV_CO_TRY(decl, expr) KIV_TRY_IMPL_(KIV_CONCAT(kiv_try_, __LINE__), decl, expr, co_return)
#define KIV_CHECK(expr)                                       \
  do {                                                        \
    auto kiv_check_ = (expr);                                 \
    if (!kiv_check_) return std::move(kiv_check_).error();    \
  } while (0)
#define KIV_CO_CHECK(expr)                                    \
  do {                                                        \
    auto kiv_check_ = (expr);                                 \
    if (!kiv_check_) co_return std::move(kiv_check_).error(); \
  } while (0)
