/*
 * Checks that the helpers join mixed values into one message at the right level, and that Throttle
 * passes a burst per interval and reports what it held back. A recorder keeps the entries for
 * comparison, and a fake clock advanced by hand makes the interval borders exact.
 */
#include "common/logger/logger.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/exceptions/exceptions.h"
#include "common/logger/throttle.h"

namespace velkor::common::logger {
namespace {

struct Recorder : ContextLogger {
  std::vector<std::pair<Level, std::string>> lines;
  void Log(Level l, std::string m) override { lines.emplace_back(l, std::move(m)); }
  // Drops the context and goes through Log, so both entry points fill one list in call order.
  void LogContext(const runtime::Context&, Level l, std::string m) override { Log(l, std::move(m)); }
};

TEST(Logger, JoinsValuesLikeToString) {
  Recorder r;
  r.Warn("create service: ", exceptions::New("x"), " after ", 3, " tries");
  r.InfoContext(runtime::Context(), "found process path: ", "/usr/bin/a");
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], std::make_pair(Level::kWarn, std::string("create service: x after 3 tries")));
  EXPECT_EQ(r.lines[1].first, Level::kInfo);
  NOP()->Error("dropped");
}

}  // namespace
}  // namespace velkor::common::logger

namespace velkor::common::logger {
namespace {

// A burst of lines per interval passes; the next line to pass counts the rest.
TEST(Throttle, LetsABurstThroughPerIntervalAndCountsTheRest) {
  using namespace std::chrono_literals;
  runtime::FakeClock clock;
  Throttle t(10s, &clock, 3);
  // Starts at a value Allow would not give here, so the later check for 0 proves it was written.
  uint64_t held = 99;
  std::vector<bool> passed;
  for (int i = 0; i < 5; i++) passed.push_back(t.Allow(&held));
  EXPECT_EQ(passed, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(held, 0u);
  clock.Advance(9s);
  EXPECT_FALSE(t.Allow(&held));
  clock.Advance(1s);
  // Exactly 10s after the first line counts as a new interval. Two refusals in the loop and one at
  // 9s make 3.
  ASSERT_TRUE(t.Allow(&held));
  EXPECT_EQ(held, 3u);
  EXPECT_EQ(HeldBackNote(held), " (and 3 more since the last report)");
  EXPECT_EQ(HeldBackNote(0), "");
}

}  // namespace
}  // namespace velkor::common::logger
