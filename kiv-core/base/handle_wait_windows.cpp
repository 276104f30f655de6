// A wait of the system's thread pool for the handle, which wakes a timer on
// the loop: unlike a wait on the handle itself, the timer's wait can be
// cancelled (a race lost).
#include "base/handle_wait_windows.hpp"

#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "base/text_windows.hpp"

namespace kiv::windows {

namespace asio = boost::asio;

namespace {

struct Watch {
  explicit Watch(const asio::any_io_executor& ex) : executor(ex), wake(ex, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor executor;
  asio::steady_timer wake;
  bool signalled = false;  // on the loop only
  HANDLE wait = nullptr;
};

void CALLBACK on_signal(void* context, BOOLEAN) {
  // The watch outlives the registered wait: see wait_for_handle.
  auto* self = static_cast<std::shared_ptr<Watch>*>(context);
  asio::post((*self)->executor, [watch = *self] {
    watch->signalled = true;
    watch->wake.cancel();
  });
}

}  // namespace

asio::awaitable<Status> wait_for_handle(void* handle) {
  if (::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) co_return Ok{};
  auto watch = std::make_shared<Watch>(co_await asio::this_coro::executor);
  // Held by the registered wait until it is unregistered below (which waits
  // for a callback that is running), whatever ends this coroutine.
  auto context = std::make_unique<std::shared_ptr<Watch>>(watch);
  if (!::RegisterWaitForSingleObject(&watch->wait, handle, on_signal, context.get(), INFINITE, WT_EXECUTEONLYONCE))
    co_return last_error();
  struct Unregister {
    HANDLE wait;
    ~Unregister() { ::UnregisterWaitEx(wait, INVALID_HANDLE_VALUE); }
  } unregister{watch->wait};
  while (!watch->signalled) {
    (void)co_await watch->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return make_error("cancelled");
  }
  co_return Ok{};
}

}  // namespace kiv::windows
