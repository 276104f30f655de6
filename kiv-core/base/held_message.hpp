#pragma once
// Messages counted while they wait, so that one bound can cover everything
// held on someone's behalf across several queues and tasks.
//
// A message adds itself to its totals when it is made and takes itself off
// when its consumer takes it or when it is destroyed unread (for example
// with a queue whose consumer has gone), so the totals are exact whichever
// way a message leaves.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "base/bytes.hpp"

namespace kiv {

// Shared by whoever adds messages and whoever takes them, possibly on other threads.
struct HeldTotals {
  std::atomic<std::size_t> messages{0};
  std::atomic<std::size_t> bytes{0};
};

class HeldMessage {
 public:
  HeldMessage() = default;
  // Counted in `totals` as `held` bytes (the storage the message keeps
  // alive, at least its size) until taken or destroyed; not counted at all
  // without totals.
  HeldMessage(Bytes message, std::shared_ptr<HeldTotals> totals, std::size_t held)
      : message_(std::move(message)), totals_(std::move(totals)), held_(held) {
    count();
  }
  // A message that holds nothing beyond its own bytes.
  explicit HeldMessage(Bytes message, std::shared_ptr<HeldTotals> totals = nullptr)
      : message_(std::move(message)), totals_(std::move(totals)), held_(message_.size()) {
    count();
  }
  HeldMessage(HeldMessage&& o) noexcept
      : message_(std::move(o.message_)), totals_(std::move(o.totals_)), held_(o.held_) {}
  HeldMessage& operator=(HeldMessage&& o) noexcept {
    if (this != &o) {
      release();
      message_ = std::move(o.message_);
      totals_ = std::move(o.totals_);
      held_ = o.held_;
    }
    return *this;
  }
  HeldMessage(const HeldMessage&) = delete;
  HeldMessage& operator=(const HeldMessage&) = delete;
  ~HeldMessage() { release(); }

  std::size_t size() const { return message_.size(); }
  std::size_t held() const { return held_; }
  // The message, still counted: for a consumer that keeps it counted while
  // it is busy with it (writing it out, say) and then drops it.
  const Bytes& bytes() const { return message_; }

  // The message, no longer counted.
  Bytes take() && {
    release();
    return std::move(message_);
  }

 private:
  void count() {
    if (!totals_) return;
    totals_->messages += 1;
    totals_->bytes += held_;
  }
  void release() {
    if (!totals_) return;
    totals_->messages -= 1;
    totals_->bytes -= held_;
    totals_.reset();
  }

  Bytes message_;
  std::shared_ptr<HeldTotals> totals_;
  std::size_t held_ = 0;
};

}  // namespace kiv
