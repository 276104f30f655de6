// The reconnect schedule shared by host and client sessions.

#include <gtest/gtest.h>

#include <chrono>

#include "session/reconnect_delay.hpp"

using namespace std::chrono_literals;
using kiv::ReconnectDelay;

namespace {
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

TEST(ReconnectDelayTest, DoublesToThirtySecondsAndResetsAfterLongAttempts) {
  ReconnectDelay delay;
  // u = 0.5 gives the factor 1.0 exactly.
  const double expect[] = {0.5, 1, 2, 4, 8, 16, 30, 30};
  for (double e : expect) EXPECT_DOUBLE_EQ(seconds(delay.next(1s, 0.5)), e);
  // An attempt of at least 60 s starts the schedule again; 59.9 s does not.
  EXPECT_DOUBLE_EQ(seconds(delay.next(59900ms, 0.5)), 30);
  EXPECT_DOUBLE_EQ(seconds(delay.next(60s, 0.5)), 0.5);
  EXPECT_DOUBLE_EQ(seconds(delay.next(1s, 0.5)), 1);
}

TEST(ReconnectDelayTest, JitterStaysWithinTwentyPercent) {
  ReconnectDelay low, high;
  EXPECT_DOUBLE_EQ(seconds(low.next(0s, 0.0)), 0.4);
  double top = seconds(high.next(0s, 0.999999));
  EXPECT_LT(top, 0.6);
  EXPECT_GT(top, 0.59);
}

TEST(ReconnectDelayTest, ScheduleWithJitterAtEitherEnd) {
  ReconnectDelay delay;
  for (int k = 0; k < 8; ++k) delay.next(1s, 0.5);
  EXPECT_DOUBLE_EQ(seconds(delay.next(60s, 0.0)), 0.4);  // long attempt: back to 0.5 s, shrunk by 20 %
  EXPECT_NEAR(seconds(delay.next(59s, 0.999999)), 1.2, 1e-5);
}
