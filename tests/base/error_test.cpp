#include <gtest/gtest.h>

#include "base/error.hpp"

using namespace kiv;

// The entry prints the chain outermost first and picks the exit status from the
// kinds found anywhere in it.
TEST(ErrorTest, ChainAndExitStatus) {
  Error e = wrap(wrap(make_error("permission denied"), "read {}", "/x/peers.json"), "load");
  EXPECT_EQ(e.chain(), "load: read /x/peers.json: permission denied");
  EXPECT_EQ(exit_status(e), 1);

  struct Case {
    Error error;
    int status;
  } cases[] = {
      {wrap(wrong_code_error(), "pairing"), 2},
      {wrap(fatal_error(4, "browser exited"), "run"), 4},
      {fatal_error(3, "no devtools"), 3},
      // WrongCode wins over a Fatal found earlier in the chain.
      {wrap(wrap(wrong_code_error(), "inner"), "outer"), 2},
      {Error{ErrorKind::fatal, 3, "x", std::make_shared<const Error>(wrong_code_error())}, 2},
      {wrap(replaced_error(), "relay"), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_status(c.error), c.status) << c.error.chain();

  EXPECT_EQ(fatal_error(4, "browser exited").chain(), "browser exited");
  EXPECT_TRUE(wrap(session_rejected_error(), "x").has(ErrorKind::session_rejected));
}
