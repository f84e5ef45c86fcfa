#include "coordinator/internet/health.h"

#include <gtest/gtest.h>

#include "runtime/clock.h"

namespace velkor::coordinator::internet {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Names = std::vector<std::string>;

// n answers of 20 ms, then m failures, then k answers.
Window W(int ok, int failed = 0, int ok_after = 0) {
  Window w(ok, 20.f);
  w.insert(w.end(), failed, 0.f);
  w.insert(w.end(), ok_after, 20.f);
  return w;
}

TEST(Window, Measures) {
  struct Case {
    const char* what;
    Window w;
    int loss20;
    bool healthy, outage;
  };
  Window fifty = W(0);
  for (int i = 0; i < 20; i++) fifty.push_back(i % 2 == 0 ? 0.f : 20.f);  // 10 of 20 failed, last answered
  fifty.insert(fifty.end(), 4, 20.f);                                     // shifts 2 failures out
  const std::vector<Case> cases = {
      {"empty", {}, 0, false, false},
      {"three answers", W(3), 0, false, false},
      {"four answers", W(4), 0, true, false},
      {"nine failures in a row", W(0, 9), 0, false, false},
      {"ten failures in a row", W(0, 10), 0, false, true},
      {"15 of 20 failed", W(5, 15), 75, false, true},
      {"11 of 20 failed, last 4 answered", W(9, 11, 4), 55, false, false},
      {"10 of 20 failed, last 4 answered", W(10, 10, 4), 50, true, false},
      {"alternating, then 4 answers", fifty, 40, true, false},
      {"last one failed", W(30, 1), 5, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Loss20(c.w), c.loss20);
    EXPECT_EQ(Healthy(c.w), c.healthy);
    EXPECT_EQ(Outage(c.w), c.outage);
  }
}

TEST(Flap, DecayAndHold) {
  runtime::MonoTime t0(std::chrono::hours(1));
  struct Case {
    double drops;
    runtime::Duration hold;
  };
  for (auto [drops, hold] : std::vector<Case>{{0, {}},
                                              {1.49, {}},
                                              {1.5, seconds(30)},
                                              {2, seconds(30)},
                                              {3, seconds(60)},
                                              {4, seconds(120)},
                                              {5, seconds(240)},
                                              {6, seconds(300)},
                                              {1e300, seconds(300)}}) {
    NicFlap f{drops};
    EXPECT_EQ(f.hold(), hold) << drops;
  }
  NicFlap f{1, t0, {}};
  EXPECT_DOUBLE_EQ(f.decayed(t0 + minutes(10)), 0.5);
  EXPECT_NEAR(f.decayed(t0 + minutes(5)) + 1, 1.7071, 1e-4);
  EXPECT_DOUBLE_EQ(f.decayed(t0 + minutes(20)) + 1, 1.25);
  EXPECT_DOUBLE_EQ(NicFlap{3}.decayed(t0), 3);  // never dropped: no decay
}

// A pass every 500 ms on a fake clock, with each interface's window as the
// tracker would hold it (at most 120 samples).
class Trace {
 public:
  void Pass(const std::map<std::string, float>& samples) {
    clock.Advance(milliseconds(500));
    for (const auto& [name, ms] : samples) {
      auto& w = windows[name];
      w.push_back(ms);
      if (w.size() > 120) w.erase(w.begin());
    }
    last = health.Update(windows, clock.Now());
  }
  // Passes until the predicate holds (bounded), returning how many ran.
  int PassUntil(const std::map<std::string, float>& samples, const std::function<bool(const HealthChange&)>& done,
                int limit = 2000) {
    for (int i = 1; i <= limit; i++) {
      Pass(samples);
      if (done(last)) return i;
    }
    return -1;
  }
  runtime::FakeClock clock;
  Windows windows;
  InternetHealth health;
  HealthChange last;
};

TEST(Health, SingleUplinkIsNeverDownButRecoversAfterLongOutage) {
  Trace t;
  for (int i = 0; i < 8; i++) t.Pass({{"eth0", 20}});
  // Two minutes without an answer: a stamp, but no down mark.
  for (int i = 0; i < 240; i++) {
    t.Pass({{"eth0", 0}});
    EXPECT_TRUE(t.last.down.empty());
  }
  EXPECT_FALSE(t.health.Down("eth0"));
  ASSERT_TRUE(t.health.DeadSince().contains("eth0"));
  // The stamp is 5 s before the outage showed (10 failures in a row).
  EXPECT_EQ(t.health.DeadSince().at("eth0"), runtime::MonoTime(std::chrono::hours(1)) + milliseconds(500 * 18) - seconds(5));
  int n = t.PassUntil({{"eth0", 20}}, [](const HealthChange& c) { return !c.recovered.empty(); }, 200);
  EXPECT_EQ(n, 10);  // the first healthy window: loss of the last 20 at 50
  EXPECT_EQ(t.last.recovered, Names{"eth0"});
  EXPECT_TRUE(t.health.DeadSince().empty());
}

TEST(Health, ShortOutageIsNoLongOutage) {
  Trace t;
  for (int i = 0; i < 8; i++) t.Pass({{"eth0", 20}});
  for (int i = 0; i < 12; i++) t.Pass({{"eth0", 0}});  // stamped at the 10th failure
  int n = t.PassUntil({{"eth0", 20}}, [&](const HealthChange&) { return t.health.DeadSince().empty(); }, 100);
  EXPECT_GT(n, 0);
  EXPECT_TRUE(t.last.recovered.empty());
}

TEST(Health, DownOnlyWhileAnotherIsHealthyAndHeldWhenFlapping) {
  Trace t;
  for (int i = 0; i < 8; i++) t.Pass({{"eth0", 20}, {"wlan0", 20}});
  // wlan0 loses its internet: down at the 10th failure in a row.
  int n = t.PassUntil({{"eth0", 20}, {"wlan0", 0}}, [](const HealthChange& c) { return !c.down.empty(); }, 50);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(t.last.down, Names{"wlan0"});
  EXPECT_TRUE(t.health.Down("wlan0"));
  EXPECT_DOUBLE_EQ(t.health.Flaps().at("wlan0").drops, 1);
  // First drop: no hold, back at the first healthy window (4 answers).
  n = t.PassUntil({{"eth0", 20}, {"wlan0", 20}}, [](const HealthChange& c) { return !c.up.empty(); }, 50);
  EXPECT_EQ(n, 4);  // 10 of the last 20 failed: healthy
  EXPECT_EQ(t.last.up, Names{"wlan0"});

  // Second drop 5 minutes after the first: drops 1.71, held 30 s from 2 s
  // before its first healthy pass.
  for (int i = 0; i < 600 - 14; i++) t.Pass({{"eth0", 20}, {"wlan0", 20}});  // the next drop 300 s later
  t.PassUntil({{"eth0", 20}, {"wlan0", 0}}, [](const HealthChange& c) { return !c.down.empty(); }, 50);
  EXPECT_NEAR(t.health.Flaps().at("wlan0").drops, 1.70711, 1e-5);
  EXPECT_EQ(t.health.Flaps().at("wlan0").hold(), seconds(30));
  n = t.PassUntil({{"eth0", 20}, {"wlan0", 20}}, [&](const HealthChange&) {
    return t.health.Flaps().at("wlan0").healthySince.has_value();
  }, 50);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(t.health.Down("wlan0"));  // healthy, held
  runtime::MonoTime held_from = *t.health.Flaps().at("wlan0").healthySince;
  EXPECT_EQ(held_from, t.clock.Now() - seconds(2));
  // One failure while held restarts the healthy stretch.
  for (int i = 0; i < 20; i++) t.Pass({{"eth0", 20}, {"wlan0", 20}});
  t.Pass({{"eth0", 20}, {"wlan0", 0}});
  EXPECT_FALSE(t.health.Flaps().at("wlan0").healthySince.has_value());
  EXPECT_TRUE(t.health.Down("wlan0"));
  for (int i = 0; i < 4; i++) t.Pass({{"eth0", 20}, {"wlan0", 20}});
  held_from = *t.health.Flaps().at("wlan0").healthySince;
  EXPECT_EQ(held_from, t.clock.Now() - seconds(2));
  n = t.PassUntil({{"eth0", 20}, {"wlan0", 20}}, [](const HealthChange& c) { return !c.up.empty(); }, 200);
  EXPECT_EQ(t.clock.Now() - held_from, seconds(30));  // released once the hold passed
  EXPECT_FALSE(t.health.Down("wlan0"));
}

TEST(Health, SecondDropAfterTwentyMinutesIsNotHeld) {
  Trace t;
  auto good = std::map<std::string, float>{{"eth0", 20}, {"wlan0", 20}};
  auto bad = std::map<std::string, float>{{"eth0", 20}, {"wlan0", 0}};
  auto down = [](const HealthChange& c) { return !c.down.empty(); };
  auto up = [](const HealthChange& c) { return !c.up.empty(); };
  for (int i = 0; i < 8; i++) t.Pass(good);
  t.PassUntil(bad, down, 50);
  t.PassUntil(good, up, 50);
  for (int i = 0; i < 20 * 120; i++) t.Pass(good);
  t.PassUntil(bad, down, 50);
  EXPECT_NEAR(t.health.Flaps().at("wlan0").drops, 1.25, 1e-2);
  EXPECT_EQ(t.PassUntil(good, up, 50), 4);
}

TEST(Health, BothLosingInOnePassStayUpAndLostHistoryComesBack) {
  Trace t;
  for (int i = 0; i < 8; i++) t.Pass({{"eth0", 20}, {"wlan0", 20}});
  for (int i = 0; i < 40; i++) t.Pass({{"eth0", 0}, {"wlan0", 0}});
  EXPECT_TRUE(t.health.DownSet().empty());
  EXPECT_EQ(t.health.DeadSince().size(), 2u);

  // Down, then the histories are reset (a new target): reported back, no stamps.
  Trace u;
  for (int i = 0; i < 8; i++) u.Pass({{"eth0", 20}, {"wlan0", 20}});
  u.PassUntil({{"eth0", 20}, {"wlan0", 0}}, [](const HealthChange& c) { return !c.down.empty(); }, 50);
  u.windows.clear();
  u.Pass({});
  EXPECT_EQ(u.last.up, Names{"wlan0"});
  EXPECT_TRUE(u.health.DeadSince().empty());
}

TEST(Snapshot, FiguresAndFault) {
  auto s = LatencySnapshotOf({{10, 0, 30}, {20}});
  EXPECT_EQ(s.samples, 4);
  EXPECT_FLOAT_EQ(s.average, 20);
  EXPECT_FLOAT_EQ(s.jitter, 15);  // |30-10|, |20-30| over the answers in order
  EXPECT_FLOAT_EQ(s.loss, 25);
  EXPECT_GT(s.score, 0);
  EXPECT_EQ(LatencySnapshotOf({}), LatencySnapshot{});
  EXPECT_EQ(LatencySnapshotOf({{0, 0}}).loss, 100);
  Window long_w(30, 0.f);
  long_w.insert(long_w.end(), 20, 15.f);
  EXPECT_EQ(LatencySnapshotOf({long_w}).loss, 0);  // the last 20 only

  EXPECT_FALSE(SnapshotShowsFault(LatencySnapshotOf({W(0, 5)})));  // 5 samples
  EXPECT_TRUE(SnapshotShowsFault(LatencySnapshotOf({W(5, 1)})));   // 6 samples, 16.7 % loss
  EXPECT_FALSE(SnapshotShowsFault(LatencySnapshotOf({W(6)})));
  EXPECT_TRUE(SnapshotShowsFault(LatencySnapshotOf({{10, 200, 10, 200, 10, 200}})));  // jitter 190
}

TEST(RouteFaults, BlameTheInterfaceOnlyForSeveralDeadPathsWhileAnotherAnswers) {
  using charts::ProbedRouteSlot;
  auto slot = [](std::string iface, std::string key, float latency, float loss = 0, int64_t alt = 0) {
    ProbedRouteSlot s;
    s.Iface = std::move(iface);
    s.PathKey = std::move(key);
    s.Latency = latency;
    s.PacketLoss = loss;
    s.Alt = alt;
    return s;
  };
  auto none = [](const std::string&) { return false; };
  // One dead path never blames.
  auto r = RouteFaultIfaces({"wlan0", "eth0"}, {slot("wlan0", "a", 0), slot("eth0", "a", 20)}, none);
  EXPECT_EQ(r.second, Names{});
  EXPECT_EQ(r.first, (Names{"eth0", "wlan0"}));
  // Two dead paths while eth0 answers.
  r = RouteFaultIfaces({"wlan0", "eth0"},
                       {slot("wlan0", "a", 0), slot("wlan0", "b", 30, 100), slot("eth0", "a", 20)}, none);
  EXPECT_EQ(r.second, Names{"wlan0"});
  // A later slot of the same path replaces an earlier one; alternates count for nothing.
  r = RouteFaultIfaces({"wlan0"},
                       {slot("wlan0", "a", 0), slot("wlan0", "b", 0), slot("wlan0", "b", 15),
                        slot("eth0", "a", 20), slot("wlan0", "c", 0, 0, 1)},
                       none);
  EXPECT_EQ(r.second, Names{});
  // Nobody answers: no blame.
  r = RouteFaultIfaces({"wlan0"}, {slot("wlan0", "a", 0), slot("wlan0", "b", 0), slot("eth0", "a", 0)}, none);
  EXPECT_EQ(r.second, Names{});
  // The internet fault alone is enough.
  r = RouteFaultIfaces({"eth0"}, {}, [](const std::string& n) { return n == "eth0"; });
  EXPECT_EQ(r.second, Names{"eth0"});
}

}  // namespace
}  // namespace velkor::coordinator::internet
