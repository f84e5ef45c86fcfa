#include "desktop/monitor.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "json/badjson/object.h"
#include "log/factory.h"
#include "runtime/timer.h"

namespace velkor::desktop {
namespace {

using namespace std::chrono_literals;
namespace badjson = json::badjson;

// The loop as a timed trace: the instants of its sends on the fake clock.
class MonitorTrace : public ::testing::Test {
 protected:
  void Start() {
    auto [ctx, cancel] = runtime::WithCancel(runtime::WithClock(runtime::Background(), clock_));
    cancel_ = cancel;
    loop_ = std::async(std::launch::async, [this, ctx = ctx] {
      // A send is noted at its tick's instant, read in the tick's look: the
      // clock moves on once the look is counted, so a send that runs later
      // would read a later second.
      RunMonitorLoop(
          ctx, clock_,
          [this] {
            tick_ = clock_.Now() - start_;
            ++readies_;
            return ready_.load();
          },
          [this] { return background_.load(); },
          [this] {
            std::lock_guard lock(mu_);
            sends_.push_back(std::chrono::duration_cast<std::chrono::seconds>(tick_.load()).count() * 1000);
          });
    });
    for (int i = 0; i < 500 && clock_.PendingTimers() == 0; i++) std::this_thread::sleep_for(1ms);
  }
  // Advances in 100 ms steps; a step that brings a tick waits (bounded)
  // until the loop has taken it, so a slow loop neither misses one nor
  // sees the test's next change before it.
  void Run(runtime::Duration d) {
    for (auto t = runtime::Duration(0); t < d; t += 100ms) {
      clock_.Advance(100ms);
      elapsed_ += 100ms;
      const int due = 1 + static_cast<int>(elapsed_ / 1s);  // the loop's first look, then one a tick
      for (int i = 0; i < 5000 && readies_.load() < due; i++) std::this_thread::sleep_for(1ms);
      ASSERT_GE(readies_.load(), due) << "the loop took the tick at " << elapsed_.count();
    }
  }
  std::vector<int64_t> Stop() {
    cancel_();
    loop_.get();
    std::lock_guard lock(mu_);
    return sends_;
  }
  runtime::FakeClock clock_;
  runtime::MonoTime start_ = clock_.Now();
  std::atomic<bool> ready_{true}, background_{false};
  std::atomic<int> readies_{0};
  std::atomic<runtime::Duration> tick_{};
  runtime::Duration elapsed_{};
  runtime::CancelFunc cancel_;
  std::future<void> loop_;
  std::mutex mu_;
  std::vector<int64_t> sends_;
};

TEST_F(MonitorTrace, SendsEverySecondAndEverySecondThirdInTheBackground) {
  Start();
  Run(3050ms);
  background_ = true;
  Run(7000ms);  // to 10.05 s
  background_ = false;
  Run(2000ms);  // to 12.05 s
  auto sends = Stop();
  // At once, each second to 3 s, then 3 s after the last noted send (6, 9;
  // 10 is still in the background), then each second again.
  EXPECT_EQ(sends, (std::vector<int64_t>{0, 1000, 2000, 3000, 6000, 9000, 11000, 12000}));
}

TEST_F(MonitorTrace, SkipsTicksWithoutAnEngine) {
  Start();
  Run(1050ms);
  ready_ = false;
  Run(2000ms);
  ready_ = true;
  Run(1000ms);
  EXPECT_EQ(Stop(), (std::vector<int64_t>{0, 1000, 4000}));
}

TEST(LogRing, KeepsTheLastThousandOldestFirst) {
  resetLogsForTesting();
  EXPECT_TRUE(Service::GetRecentLogs().empty());
  for (int i = 0; i < 999; i++) rememberLog({"t", "info", std::to_string(i)});
  auto partial = Service::GetRecentLogs();
  ASSERT_EQ(partial.size(), 999u);
  EXPECT_EQ(partial.front().Payload, "0");
  rememberLog({"t", "info", "999"});
  rememberLog({"t", "info", "1000"});
  auto logs = Service::GetRecentLogs();
  ASSERT_EQ(logs.size(), 1000u);
  EXPECT_EQ(logs.front().Payload, "1");
  EXPECT_EQ(logs.back().Payload, "1000");
  resetLogsForTesting();
}

TEST(LogForwarding, StampsNamesRemembersAndEndsWithTheFactory) {
  resetLogsForTesting();
  runtime::FakeClock clock(runtime::MonoTime(std::chrono::hours(1)), runtime::WallTime(std::chrono::seconds(1700000000) + 120ms));
  auto ctx = runtime::WithClock(runtime::Background(), clock);
  log::Formatter f;
  auto factory = log::NewDefaultFactory(ctx, f, nullptr, "", nullptr, true);
  ASSERT_FALSE(factory->Start());
  factory->SetLevel(log::Level::kTrace);
  std::mutex mu;
  std::vector<Log> got;
  auto done = std::async(std::launch::async, [&] {
    ForwardLogs(factory, clock, [&](const Log& l) {
      std::lock_guard lock(mu);
      got.push_back(l);
    });
  });
  auto logger = factory->NewLogger("router");
  for (int i = 0; i < 200; i++) {
    {
      std::lock_guard lock(mu);
      if (got.size() >= 1) break;
    }
    logger->Warn("first");
    std::this_thread::sleep_for(5ms);
  }
  logger->Error("second");
  for (int i = 0; i < 200; i++) {
    std::lock_guard lock(mu);
    if (!got.empty() && got.back().Type == "error") break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(factory->Close());
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  std::lock_guard lock(mu);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front().Type, "warn");
  EXPECT_NE(got.front().Payload.find("first"), std::string::npos);
  EXPECT_EQ(got.back().Type, "error");
  EXPECT_EQ(Service::GetRecentLogs().size(), got.size());
  EXPECT_EQ(got.front().Time, FormatLogTime(clock.Wall()));
  resetLogsForTesting();
}

TEST(LogForwarding, Names) {
  EXPECT_EQ(LevelName(0), "panic");
  EXPECT_EQ(LevelName(3), "warn");
  EXPECT_EQ(LevelName(6), "trace");
  EXPECT_EQ(LevelName(7), "unknown");
  EXPECT_EQ(LevelName(-1), "unknown");
}

TEST(LogTime, DropsTrailingZerosAndKeepsTheZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatLogTime(runtime::WallTime(std::chrono::seconds(1700000000))), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatLogTime(runtime::WallTime(std::chrono::seconds(1700000000) + 120ms)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatLogTime(runtime::WallTime(std::chrono::seconds(1700000000) + 1ns)), "2023-11-14T22:13:20.000000001Z");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(FormatLogTime(runtime::WallTime(std::chrono::seconds(1700000000))), "2023-11-15T03:43:20+05:30");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(ConnectionDetails, AddsIssuesProtocolsAndInterfacesById) {
  auto list = std::make_shared<badjson::JSONArray>();
  ASSERT_FALSE(list->UnmarshalJSON(R"([{"id":"a","x":1},{"id":"b"},{"noid":true},3])"));
  std::any value = AddConnectionDetails(badjson::Value(list), {{"a", {"rejected", "no relay"}}}, {{"a", "udp"}},
                                        {{"a", "eth0"}});
  auto text = std::any_cast<badjson::Value>(value);
  auto out = std::get<std::shared_ptr<badjson::JSONArray>>(text)->MarshalJSON().Value();
  EXPECT_NE(out.find(R"("relay_issue":{"code":"rejected","detail":"no relay"})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("protocol":"udp")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("iface":"eth0")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"id":"b"})"), std::string::npos) << out;  // unchanged
  // Nothing to add: the value comes back as it was.
  std::any same = AddConnectionDetails(badjson::Value(list), {}, {}, {});
  EXPECT_EQ(std::get<std::shared_ptr<badjson::JSONArray>>(std::any_cast<badjson::Value>(same)), list);
}

}  // namespace
}  // namespace velkor::desktop
