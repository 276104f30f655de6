#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <set>
#include <thread>

#include "base/event_loops.hpp"

namespace asio = boost::asio;

// Tasks handed out in turn land on every loop, each loop keeps to one thread,
// and work posted from any thread runs.
TEST(EventLoopsTest, SpreadsWorkOverLoopsEachOnItsOwnThread) {
  kiv::EventLoops loops(3);
  ASSERT_EQ(loops.size(), 3u);
  std::vector<std::thread::id> seen;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) {
      std::promise<std::thread::id> where;
      asio::post(loops.next(), [&where] { where.set_value(std::this_thread::get_id()); });
      seen.push_back(where.get_future().get());
    }
  }
  std::set<std::thread::id> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[i], seen[i + 3]) << "loop " << i << " changed threads";
}

TEST(EventLoopsTest, ZeroMeansOneLoop) {
  kiv::EventLoops loops(0);
  EXPECT_EQ(loops.size(), 1u);
  std::promise<void> ran;
  asio::post(loops.first(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A loop's own executor is already serial and is used as it is; an executor of
// a context that several threads may run gets a strand, and a strand is kept.
// Whether the caller is "on" the executor is answered for each kind.
TEST(EventLoopsTest, SerialExecutorAddsAStrandOnlyWhereThreadsMayOverlap) {
  kiv::EventLoops loops(1);
  auto loop = kiv::serial_executor(loops.next());
  EXPECT_NE(loop.target<asio::io_context::executor_type>(), nullptr);

  asio::io_context shared(2);
  auto serial = kiv::serial_executor(shared.get_executor());
  EXPECT_EQ(serial.target<asio::io_context::executor_type>(), nullptr);
  EXPECT_TRUE(kiv::serial_executor(serial) == serial);

  EXPECT_FALSE(kiv::running_in_this_thread(loop));
  EXPECT_FALSE(kiv::running_in_this_thread(serial));
  std::promise<bool> on_loop;
  asio::post(loop, [&] { on_loop.set_value(kiv::running_in_this_thread(loop)); });
  EXPECT_TRUE(on_loop.get_future().get());
  bool on_strand = false;
  bool beside_strand = true;
  asio::post(serial, [&] { on_strand = kiv::running_in_this_thread(serial); });
  asio::post(shared, [&] { beside_strand = kiv::running_in_this_thread(serial); });
  shared.run();
  EXPECT_TRUE(on_strand);
  EXPECT_FALSE(beside_strand);
}
