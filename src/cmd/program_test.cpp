/*
 * Runs accepted endpoint lists through the parser and checks that only a loopback endpoint with a
 * clear-text scheme sets the flag.
 */
#include "cmd/program.h"

#include <gtest/gtest.h>

namespace velkor::cmd {
namespace {

TEST(CoordinatorEndpoints, LoopbackGoesOverTLSUnlessAskedInTheClear) {
  struct Case {
    // Never empty: given[0] labels a failing case.
    std::vector<std::string> given;
    bool in_clear;
  } cases[] = {
      {{"127.0.0.1:8443"}, false},
      {{"wss://localhost:8443/coordinator.Coordinate"}, false},
      {{"https://[::1]:9000", "coord.example"}, false},
      {{"ws://127.0.0.1:8080"}, true},
      {{"HTTP://LOCALHOST:8080", "wss://coord.example"}, true},
      {{"ws://[::1]:8080", "http://127.0.0.2:81"}, true},
      {{"coord.example:8443", "203.0.113.7", "[2001:db8::1]:444", "node_1.coord.example."}, false},
  };
  for (const auto& c : cases) {
    auto r = ParseCoordinatorEndpoints(c.given);
    ASSERT_TRUE(r.Ok()) << c.given[0] << ": " << r.Err().Text();
    EXPECT_EQ(r->local_in_clear, c.in_clear) << c.given[0];
    // The texts go on as given: the coordinator normalises them.
    EXPECT_EQ(r->endpoints, c.given);
  }
}

}  // namespace
}  // namespace velkor::cmd
