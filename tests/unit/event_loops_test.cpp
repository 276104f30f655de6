/*
 * Posts small tasks to the loops of a kiv::EventLoops and waits on promises the tasks fulfil, so
 * the checks rest on work that really ran.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <set>
#include <thread>

#include "kiv/event_loops.hpp"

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
      // Blocking here runs the tasks one at a time, so seen follows the order of the next() calls.
      seen.push_back(where.get_future().get());
    }
  }
  std::set<std::thread::id> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), 3u);
  // The posting thread must not be among them, so no loop borrows its caller.
  EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0u);
  // With three loops taken in turn, calls 1 and 4 reach the same loop.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[i], seen[i + 3]) << "loop " << i << " changed threads";
}

TEST(EventLoopsTest, ZeroMeansOneLoop) {
  kiv::EventLoops loops(0);
  EXPECT_EQ(loops.size(), 1u);
  std::promise<void> ran;
  asio::post(loops.first(), [&ran] { ran.set_value(); });
  // The bounded wait turns a loop that never runs into a failure instead of a hang.
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}
