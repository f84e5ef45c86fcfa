/*
 * Drives the monitor with a fake clock, so the five-second limit passes without real waiting, and
 * reads the warnings back from a recording logger.
 */
#include "common/taskmonitor/monitor.h"

#include <gtest/gtest.h>

#include "common/exceptions/error.h"
#include "common/logger/logger_testing.h"

namespace velkor::common::taskmonitor {
namespace {

using namespace std::chrono_literals;
using logger::Level;

class MonitorTest : public ::testing::Test {
 protected:
  runtime::FakeClock clock;
  std::shared_ptr<logger::testing::RecordingLogger> log = std::make_shared<logger::testing::RecordingLogger>();
  std::vector<std::string> Warnings() { return log->Messages(Level::kWarn); }
};

TEST_F(MonitorTest, StepWithinLimitLogsNothing) {
  Monitor m(log, 5s, &clock);
  m.Start("close inbound/", "tun", "[", "tun", "]");
  // One millisecond short of the limit; the ten seconds after Finish then show that the timer was
  // really stopped.
  clock.Advance(4999ms);
  m.Finish();
  clock.Advance(10s);
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(MonitorTest, SlowStepWarnsOnceAtTheLimit) {
  Monitor m(log, 5s, &clock);
  m.Start("close inbound/", "tun", "[", "tun", "]");
  clock.Advance(4s);
  EXPECT_TRUE(Warnings().empty());
  clock.Advance(1s);
  ASSERT_EQ(Warnings(), std::vector<std::string>{"close inbound/tun[tun] take too much time to finish!"});
  clock.Advance(2s);  // the step ends at 7 s
  m.Finish();
  EXPECT_EQ(Warnings().size(), 1u);
}

TEST_F(MonitorTest, WarnedStepDoesNotWarnForTheNext) {
  Monitor m(log, 5s, &clock);
  m.Start("close outbound/", "a");
  clock.Advance(6s);
  m.Finish();
  m.Start("close outbound/", "b");
  // Seven seconds after the first Start but only one into this step: each Start arms a new timer
  // with the full limit, so only the first step has warned.
  clock.Advance(1s);
  m.Finish();
  clock.Advance(10s);
  EXPECT_EQ(Warnings(), std::vector<std::string>{"close outbound/a take too much time to finish!"});
}

TEST_F(MonitorTest, FinishWithoutStartPanics) {
  Monitor m(log, 5s, &clock);
  EXPECT_THROW(m.Finish(), PanicException);
}

}  // namespace
}  // namespace velkor::common::taskmonitor
