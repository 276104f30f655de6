#pragma once
// A client session run the way kiv-client runs it (run_client_session, as a
// task of its own), with a way to end it on purpose: a stop signal raced
// against the session, which cancels it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>

#include "base/log.hpp"
#include "base/queue.hpp"
#include "session/client_streams.hpp"

namespace kiv::bench {

struct SessionTask {
  std::shared_ptr<const RemoteLink> link;
  QueueSender<bool> stop;       // dropping it ends the session
  QueueReceiver<Status> ended;  // how it ended; a stop counts as success
};

using LinkSender = QueueSender<std::shared_ptr<const RemoteLink>>;

inline boost::asio::awaitable<Status> run_until_stopped(HostTarget target, LinkSender links, QueueReceiver<bool> stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto connected = [links](std::shared_ptr<const RemoteLink> link) { (void)links.try_send(std::move(link)); };
  // Named: the session keeps a reference to its scope, and is awaited below.
  const log::Scope scope("kiv_client::session");
  auto session = run_client_session(target, connected, TunnelTimings{}, scope);
  auto stopped = stop.recv();
  auto outcome = co_await (std::move(session) || std::move(stopped));
  if (outcome.index() == 1) co_return Ok{};
  co_return std::get<0>(std::move(outcome));
}

// Starts a session on the calling task's executor and waits until it is
// connected. Fails with the reason it ended when it ends before.
inline boost::asio::awaitable<Result<SessionTask>> start_session(HostTarget target) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto links = make_queue<std::shared_ptr<const RemoteLink>>(ex, 1);
  auto stop = make_queue<bool>(ex, 1);
  auto ended = make_queue<Status>(ex, 1);
  boost::asio::co_spawn(ex, run_until_stopped(std::move(target), std::move(links.sender), std::move(stop.receiver)),
                        [done = std::move(ended.sender)](std::exception_ptr e, Status outcome) {
                          if (e) outcome = make_error("session task failed");
                          (void)done.try_send(std::move(outcome));
                        });
  auto link = co_await links.receiver.recv();
  if (!link) {
    auto outcome = co_await ended.receiver.recv();
    if (outcome && !*outcome) co_return outcome->error();
    co_return make_error("session ended before it connected");
  }
  co_return SessionTask{std::move(*link), std::move(stop.sender), std::move(ended.receiver)};
}

}  // namespace kiv::bench
