#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "base/queue.hpp"

namespace asio = boost::asio;
using kiv::make_queue;
using kiv::make_unbounded_queue;

namespace {

// Receives until the queue reports closed.
asio::awaitable<std::vector<int>> drain(kiv::QueueReceiver<int>& rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

}  // namespace

TEST(QueueTest, DrainsEverythingBeforeReportingClosed) {
  // Case: items queued, then every sender dropped; the buffer may be full when
  // the last sender goes (the end marker then has to wait for room).
  struct Case {
    std::size_t capacity;
    int items;
    int sender_copies;
  } cases[] = {{10, 5, 1}, {3, 3, 1}, {1, 1, 3}, {4, 4, 2}, {256, 0, 1}};
  for (const auto& c : cases) {
    asio::io_context io;
    auto q = make_queue<int>(io.get_executor(), c.capacity);
    std::vector<kiv::QueueSender<int>> copies(c.sender_copies, q.sender);
    q.sender.reset();
    for (int i = 0; i < c.items; ++i) ASSERT_TRUE(copies[0].try_send(i));
    std::vector<int> got;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      got = co_await drain(q.receiver);
      done = true;
    }, asio::detached);
    io.poll();
    EXPECT_FALSE(done) << "closed while senders remain";
    for (auto& s : copies) s.reset();
    io.run();
    EXPECT_TRUE(done);
    std::vector<int> expect;
    for (int i = 0; i < c.items; ++i) expect.push_back(i);
    EXPECT_EQ(got, expect) << "capacity " << c.capacity;
    // Once ended it stays ended.
    EXPECT_TRUE(q.receiver.try_recv().closed());
  }
}

TEST(QueueTest, SendFailsOnceReceiverIsGone) {
  asio::io_context io;
  auto q = make_queue<int>(io.get_executor(), 1);
  ASSERT_TRUE(q.sender.try_send(1));
  std::vector<bool> results;
  // The second send waits for room; dropping the receiver must release it with false.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    results.push_back(co_await q.sender.send(2));
    results.push_back(co_await q.sender.send(3));
  }, asio::detached);
  io.poll();
  EXPECT_TRUE(results.empty());
  { auto gone = std::move(q.receiver); }
  io.run();
  EXPECT_EQ(results, (std::vector<bool>{false, false}));
  EXPECT_FALSE(q.sender.try_send(4));
}

TEST(QueueTest, TrySendFromKeepsTheValueUnlessItWentIn) {
  // A value that did not go in must still be whole, so that the caller can
  // wait with it; one that did go in arrives whole.
  asio::io_context io;
  auto q = make_queue<std::string>(io.get_executor(), 1);
  const std::string text(100, 'x');  // past any small-string buffer: a real move
  std::string first = text, second = text;
  EXPECT_TRUE(q.sender.try_send_from(first));
  EXPECT_FALSE(q.sender.try_send_from(second)) << "full";
  EXPECT_EQ(second, text);
  auto got = q.receiver.try_recv();
  ASSERT_TRUE(got.has_item());
  EXPECT_EQ(*got.value, text);
  EXPECT_TRUE(q.sender.try_send_from(second));
  { auto gone = std::move(q.receiver); }
  std::string third = text;
  EXPECT_FALSE(q.sender.try_send_from(third)) << "receiver gone";
  EXPECT_EQ(third, text);
}

TEST(QueueTest, SenderWaitsWhileFull) {
  asio::io_context io;
  auto q = make_queue<int>(io.get_executor(), 2);
  int sent = 0;
  asio::co_spawn(io, [&, tx = q.sender]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      if (!co_await tx.send(i)) co_return;
      ++sent;
    }
  }, asio::detached);
  q.sender.reset();
  io.poll();
  EXPECT_EQ(sent, 2);
  // Each item taken makes room for exactly one more.
  std::vector<int> got;
  for (int expect_sent = 3; expect_sent <= 5; ++expect_sent) {
    auto r = q.receiver.try_recv();
    ASSERT_TRUE(r.has_item());
    got.push_back(*r.value);
    io.poll();
    EXPECT_EQ(sent, expect_sent);
  }
  io.restart();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto rest = co_await drain(q.receiver);
    got.insert(got.end(), rest.begin(), rest.end());
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(QueueTest, UnboundedNeverWaitsAndManyThreadsKeepPerSenderOrder) {
  asio::thread_pool pool(4);
  auto q = make_unbounded_queue<int>(pool.get_executor());
  constexpr int kSenders = 4, kEach = 5000;
  for (int s = 0; s < kSenders; ++s) {
    asio::co_spawn(pool, [tx = q.sender, s]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(tx.try_send(s * kEach + i));
      co_return;
    }, asio::detached);
  }
  q.sender.reset();
  auto got = asio::co_spawn(pool, drain(q.receiver), asio::use_future).get();
  ASSERT_EQ(got.size(), std::size_t(kSenders * kEach));
  std::vector<int> last(kSenders, -1);
  for (int v : got) {
    int s = v / kEach;
    EXPECT_GT(v, last[s]);
    last[s] = v;
  }
  pool.join();
}
