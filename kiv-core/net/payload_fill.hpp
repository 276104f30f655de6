#pragma once
// A payload written where it is to go rather than copied there: a reference
// to a callable that fills the place it is given with exactly the bytes the
// caller announced. It does not own the callable, which must outlive the
// write it is handed to; it is two pointers, so passing it never allocates.

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

namespace kiv {

class PayloadFill {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cv_t<F>, PayloadFill> && std::is_invocable_v<F&, std::span<std::uint8_t>>)
  PayloadFill(F& fill)  // NOLINT: converts from any fitting callable
      : target_(std::addressof(fill)),
        call_([](void* target, std::span<std::uint8_t> place) { (*static_cast<F*>(target))(place); }) {}

  void operator()(std::span<std::uint8_t> place) const { call_(target_, place); }

 private:
  void* target_;
  void (*call_)(void*, std::span<std::uint8_t>);
};

}  // namespace kiv
