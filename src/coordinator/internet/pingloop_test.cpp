/*
 * Tests target selection and the sampler's timing on a fake clock, so the 60 s and 400 ms limits
 * are reached by advancing it and not by sleeping. The sampler tests run real threads: Tasks
 * starts them, Gate holds each measurement back until its interface is opened, and Recorded
 * collects what the passes and drains report. The tests wait for starts, rows or pending timers
 * before they move on, which fixes the order of events.
 */
#include "coordinator/internet/pingloop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace velkor::coordinator::internet {
namespace {

TEST(PingTargets, SelectionByRouteIP) {
  runtime::FakeClock clock;
  PingTargets t(clock);
  struct Case {
    std::string id;
    int route_ip;
    PingAddresses want;
  };
  // The cases share one PingTargets, and each sets its own id first. "pisgaman" has no IPv6
  // address, so its IPv6 case expects the IPv4 one; "bestPing" resolves to "google" as nothing has
  // been measured.
  const std::vector<Case> cases = {
      {"google", kRouteIPDual, {"8.8.8.8", "2001:4860:4860::8888", "8.8.8.8 / 2001:4860:4860::8888"}},
      {"google", kRouteIPv4, {"8.8.8.8", "", "8.8.8.8"}},
      {"google", kRouteIPv6, {"", "2001:4860:4860::8888", "2001:4860:4860::8888"}},
      {"pisgaman", kRouteIPv6, {"5.202.100.100", "", "5.202.100.100"}},
      {"pisgaman", kRouteIPDual, {"5.202.100.100", "", "5.202.100.100"}},
      {"nosuch", kRouteIPDual, {"5.202.100.100", "", "5.202.100.100"}},  // the first row
      {"bestPing", kRouteIPDual, {"8.8.8.8", "2001:4860:4860::8888", "8.8.8.8 / 2001:4860:4860::8888"}},
  };
  for (const auto& c : cases) {
    t.Set(c.id);
    EXPECT_EQ(t.Selected(c.route_ip), c.want) << c.id << " " << c.route_ip;
  }
  EXPECT_EQ(PingTargets::PresetPingAddress({"x", "10.0.0.1", "fd00::1"}, kRouteIPv6), "fd00::1");
  EXPECT_EQ(PingTargets::PresetPingAddress({"x", "10.0.0.1", ""}, kRouteIPv6), "10.0.0.1");
  // This helper yields a single address, so a dual route gets IPv4 here, where Selected would
  // return both.
  EXPECT_EQ(PingTargets::PresetPingAddress({"x", "10.0.0.1", "fd00::1"}, kRouteIPDual), "10.0.0.1");
  // The presets are a value: a topology's resolvers replace them.
  t.SetPresets({{"lab", "10.99.0.53", ""}});
  t.Set("lab");
  EXPECT_EQ(t.Selected(kRouteIPDual).ipv4, "10.99.0.53");
}

TEST(PingTargets, SettingAndTheBestMeasurement) {
  runtime::FakeClock clock;
  PingTargets t(clock);
  EXPECT_EQ(t.TargetID(), "bestPing");
  EXPECT_EQ(t.EffectivePresetID(), "google");
  // "" for the stored "bestPing" is no change.
  auto s = t.Set("");
  EXPECT_FALSE(s.changed);
  ASSERT_TRUE(t.BeginBestMeasurement());
  EXPECT_TRUE(t.BeginBestMeasurement());  // nothing resolved yet: the stamp does not hold
  // A failed measurement (no answer) uses "google"; then the minute holds.
  EXPECT_TRUE(t.FinishBestMeasurement({{"quad9", 0}}));
  EXPECT_EQ(t.ResolvedBestID(), "google");
  // At 59 s the stamp still blocks; one second later the age equals the limit, which is enough.
  clock.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(t.BeginBestMeasurement());
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(t.BeginBestMeasurement());
  // The first of the lowest wins.
  EXPECT_TRUE(t.FinishBestMeasurement({{"quad9", 30}, {"cloudflare", 12}, {"adguard", 12}, {"google", 40}}));
  EXPECT_EQ(t.EffectivePresetID(), "cloudflare");
  // Only the id counts as a change; cloudflare going from 12 to 11 ms is none.
  EXPECT_FALSE(t.FinishBestMeasurement({{"cloudflare", 11}}));

  // A preset, then "bestPing" again within the minute: measured again
  // (the preset cleared the best id).
  s = t.Set("quad9");
  EXPECT_TRUE(s.changed);
  EXPECT_FALSE(s.resolveBest);
  EXPECT_EQ(t.EffectivePresetID(), "quad9");
  EXPECT_FALSE(t.BeginBestMeasurement());  // not "bestPing"
  s = t.Set("bestPing");
  EXPECT_TRUE(s.changed);
  EXPECT_TRUE(s.resolveBest);
  EXPECT_TRUE(t.BeginBestMeasurement());
  // Choosing the id already stored reports no change, so a repeated setting does not ask for
  // another measurement.
  EXPECT_FALSE(t.Set("bestPing").changed);
}

// Runs every task on a thread of its own and joins them at the end.
class Tasks {
 public:
  // Joining waits for every task, so a test has to open each gate it uses before this runs, or it
  // hangs here.
  ~Tasks() {
    for (auto& t : threads_) t.join();
  }
  GoFunc Go() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mu_);
      threads_.emplace_back(std::move(fn));
    };
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// A measurement that answers only when the test lets it.
class Gate {
 public:
  float Wait(const std::string& name) {
    std::unique_lock lock(mu_);
    started_++;
    cv_.notify_all();
    // An opened name stays open: later measurements of it return at once, and one Open releases
    // all that wait on it.
    cv_.wait(lock, [&] { return open_.contains(name); });
    return open_[name];
  }
  void Open(const std::string& name, float ms) {
    std::lock_guard lock(mu_);
    open_[name] = ms;
    cv_.notify_all();
  }
  // Counts starts over all names together, including measurements that have already answered.
  void AwaitStarted(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, float> open_;
  int started_ = 0;
};

struct Recorded {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::tuple<std::string, int64_t, float>> rows;
  // The returned function keeps a pointer to this object, so the object must outlive every task
  // that may still record.
  RecordFunc Func() {
    return [this](const Interface& i, int64_t start, float ms) {
      std::lock_guard lock(mu);
      rows.emplace_back(i.Name, start, ms);
      cv.notify_all();
    };
  }
  void AwaitRows(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return rows.size() >= n; });
  }
};

PingJob Job(std::string name) {
  PingJob j;
  j.iface.Name = std::move(name);
  j.ipv4_target = "10.0.0.53";
  return j;
}

TEST(PingSampler, WaitsAtMost400msAndDrainsLateAnswers) {
  runtime::FakeClock clock;
  Gate gate;
  Recorded rec;
  // Declared last and so destroyed first: the threads are joined while the clock, gate and rows
  // they use still exist.
  Tasks tasks;
  {
    PingSampler sampler(clock, tasks.Go());
    MeasureFunc measure = [&](const Interface& i, const std::string&, const std::string&) { return gate.Wait(i.Name); };
    gate.Open("eth0", 12);
    // Sample blocks until its pass is over, so it runs on a thread of its own while the test
    // drives the clock.
    std::thread pass([&] { sampler.Sample({Job("eth0"), Job("wlan0")}, measure, 1000, rec.Func()); });
    rec.AwaitRows(1);
    // Both pings are now running; eth0 has answered and wlan0 is held by its gate.
    gate.AwaitStarted(2);
    // The pass waits for wlan0 until 400 ms are up.
    for (int i = 0; i < 100000 && clock.PendingTimers() == 0; i++) std::this_thread::yield();
    ASSERT_EQ(clock.PendingTimers(), 1u);
    // At 399 ms the timer is still pending; the next millisecond fires it and lets the pass return
    // with eth0 alone.
    clock.Advance(std::chrono::milliseconds(399));
    EXPECT_EQ(clock.PendingTimers(), 1u);
    clock.Advance(std::chrono::milliseconds(1));
    pass.join();
    {
      std::lock_guard lock(rec.mu);
      ASSERT_EQ(rec.rows.size(), 1u);
      EXPECT_EQ(rec.rows[0], std::make_tuple(std::string("eth0"), int64_t(1000), 12.f));
    }
    // A later pass records before wlan0's late answer, which keeps its pass's start.
    gate.Open("eth0x", 9);
    // Needs no clock step: the only gate is open, so the pass returns as soon as that answer is
    // in.
    sampler.Sample({Job("eth0x")}, measure, 1500, rec.Func());
    // A failed ping of 0 is recorded like any other, and with start 1000 of its own pass although
    // the 1500 pass was recorded before it.
    gate.Open("wlan0", 0);
    rec.AwaitRows(3);
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.rows[1], std::make_tuple(std::string("eth0x"), int64_t(1500), 9.f));
    EXPECT_EQ(rec.rows[2], std::make_tuple(std::string("wlan0"), int64_t(1000), 0.f));
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
}

TEST(PingSampler, EightInFlightPerInterface) {
  runtime::FakeClock clock;
  Gate gate;
  Recorded rec;
  Tasks tasks;
  PingSampler sampler(clock, tasks.Go());
  MeasureFunc measure = [&](const Interface& i, const std::string&, const std::string&) { return gate.Wait(i.Name); };
  std::vector<std::thread> passes;
  // Eight passes each leave one unanswered ping behind, which fills the interface's limit for the
  // ninth.
  for (int p = 0; p < 9; p++) {
    passes.emplace_back([&, p] { sampler.Sample({Job("wlan0")}, measure, p, rec.Func()); });
    // The ninth pass starts no ping and returns without setting a timer, so there is nothing to
    // wait for or advance.
    if (p < 8) {
      gate.AwaitStarted(p + 1);
      // The clock may move only once the pass has set its timer. Advanced earlier, the deadline
      // would be counted from the later time and the pass would not return.
      for (int i = 0; i < 100000 && clock.PendingTimers() == 0; i++) std::this_thread::yield();
      clock.Advance(kPingPassWait);
    }
    passes.back().join();
  }
  EXPECT_EQ(sampler.InFlight("wlan0"), 8);  // the ninth pass missed the interface
  gate.Open("wlan0", 5);
  // All eight rows come from drain tasks, since their passes returned long before.
  rec.AwaitRows(8);
  for (int i = 0; i < 100000 && sampler.InFlight("wlan0") != 0; i++) std::this_thread::yield();
  EXPECT_EQ(sampler.InFlight("wlan0"), 0);
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.rows.size(), 8u);
}

}  // namespace
}  // namespace velkor::coordinator::internet
