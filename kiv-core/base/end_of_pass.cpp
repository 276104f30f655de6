#include "base/end_of_pass.hpp"

#include <utility>
#include <vector>

namespace kiv::end_of_pass {

namespace {

struct Deferred {
  void (*action)(void*);
  std::shared_ptr<void> target;
};

struct PassState {
  bool active = false;
  bool polled = false;  // the reactor was polled in this pass
  std::uint64_t polls = 0;
  std::vector<Deferred> deferred;  // bounded by the streams of this loop: each defers once per pass
  std::vector<Deferred> running;   // the batch being run, kept to reuse its memory
};

thread_local PassState pass;

void run_deferred() {
  // What runs may defer again (for the next pass): it goes to the fresh list.
  std::swap(pass.deferred, pass.running);
  for (auto& d : pass.running) d.action(d.target.get());
  pass.running.clear();
}

}  // namespace

bool deferring() { return pass.active; }

bool reactor_poll_wanted(bool blocking) {
  if (pass.active && !blocking && pass.polled) return false;
  pass.polled = true;
  ++pass.polls;
  return true;
}

std::uint64_t reactor_polls() { return pass.polls; }

void defer(void (*action)(void*), std::shared_ptr<void> target) {
  pass.deferred.push_back(Deferred{action, std::move(target)});
}

void run_in_passes(boost::asio::io_context& io) {
  struct Active {
    Active() { pass.active = true; }
    ~Active() {
      pass.active = false;
      pass.deferred.clear();
      pass.running.clear();
    }
  } active;
  for (;;) {
    pass.polled = false;
    if (io.run_one() == 0) break;
    std::size_t ran = 1;
    auto run_ready = [&] {
      while (ran < kMaxHandlersPerPass && io.poll_one() != 0) ++ran;
    };
    run_ready();
    run_deferred();
    // A send the socket took at once has posted its completion. It runs in
    // this pass, where polls are skipped: in the next one it would cost a
    // poll of the reactor that finds nothing, before the loop sleeps.
    run_ready();
    run_deferred();
  }
}

}  // namespace kiv::end_of_pass
