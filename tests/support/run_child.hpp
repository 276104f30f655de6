#pragma once
// Running a started child to its end in a test: both piped streams read to
// their end, then its exit awaited, each within a minute.

#include <gtest/gtest.h>

#include <chrono>

#include "base/process.hpp"

namespace kiv::test {

inline ExitStatus run_to_end(ChildProcess& child, ChildOutput& output) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto open = read_output(child, output, deadline);
    EXPECT_TRUE(open.has_value()) << open.error().chain();
    if (!open || !*open || std::chrono::steady_clock::now() >= deadline) break;
  }
  auto status = block_until_exit(child, 60s);
  EXPECT_TRUE(status && *status) << "still running";
  return status && *status ? **status : ExitStatus{};
}

}  // namespace kiv::test
