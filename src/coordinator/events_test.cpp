/*
 * Tests the event bus in two parts: delivery to several listeners, one of which throws, and the
 * background rate limit. The first runs real tasks and waits for them to finish; the second passes
 * its own times to UIEmitDue and needs no waiting.
 */
#include "coordinator/events.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/logger/logger_testing.h"
#include "coordinator/testing.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;

TEST(Events, EveryListenerGetsEveryEventAndAThrowingOneHarmsNone) {
  auto log = std::make_shared<common::logger::testing::RecordingLogger>();
  auto bus = EventBus::New(log);
  std::mutex mu;
  std::vector<std::string> got;
  auto record = [&](std::string_view name, const std::any& value) {
    // Deliveries run on tasks of their own and may overlap, so the list needs the lock.
    std::lock_guard lock(mu);
    got.push_back(std::string(name) + "=" + std::to_string(std::any_cast<int>(value)));
  };
  bus->Listen(record);
  bus->Listen([](std::string_view, const std::any&) { throw std::runtime_error("boom"); });
  bus->Listen(record);  // twice: called twice
  bus->Emit("status", 1);
  bus->Emit("status", 2);
  // Emit returns before delivery, so nothing may be checked until no task is pending.
  ASSERT_TRUE(fakes::Eventually([&] { return bus->Pending() == 0; }));
  std::lock_guard lock(mu);
  std::sort(got.begin(), got.end());  // delivery has no order
  EXPECT_EQ(got, (std::vector<std::string>{"status=1", "status=1", "status=2", "status=2"}));
  // Each raise is one error line of the log.
  EXPECT_EQ(log->Messages(common::logger::Level::kError),
            (std::vector<std::string>{"event listener panic: boom", "event listener panic: boom"}));
  // Two lines in all, so nothing was logged at another level.
  EXPECT_EQ(log->Lines().size(), 2u);
}

TEST(Events, BackgroundLetsANameThroughOnceEveryThreeSeconds) {
  auto bus = EventBus::New();
  runtime::MonoTime t0(1h);
  EXPECT_TRUE(bus->UIEmitDue("latency", t0));
  // Foreground calls store no time, which is why the first background step, also at t0, still
  // passes.
  EXPECT_TRUE(bus->UIEmitDue("latency", t0));  // foreground: always
  bus->SetUIBackground(true);
  struct Step {
    runtime::Duration at;
    std::string name;
    bool due;
  };
  // Each name has its own time, so "connections" passes at 1 s. "latency" passes at exactly 3 s,
  // which becomes its new time, and 5 s is only 2 s later.
  for (const auto& s : std::vector<Step>{{0s, "latency", true},
                                         {1s, "latency", false},
                                         {1s, "connections", true},
                                         {2999ms, "latency", false},
                                         {3s, "latency", true},
                                         {5s, "latency", false}}) {
    EXPECT_EQ(bus->UIEmitDue(s.name, t0 + s.at), s.due) << s.name << " at " << s.at.count();
  }
  bus->SetUIBackground(false);
  EXPECT_TRUE(bus->UIEmitDue("latency", t0 + 5s));
  // The stored times survive the switch back.
  bus->SetUIBackground(true);
  // The last stored time is still 3 s, and 5.5 s is 2.5 s after it.
  EXPECT_FALSE(bus->UIEmitDue("latency", t0 + 5500ms));
}

}  // namespace
}  // namespace velkor::coordinator
