/*
 * Checks the traffic view against a fake meter, a fake clock and hooks that record what they are
 * given. Most tests advance the clock and call Tick themselves through TickFor, which makes the
 * hold and memory times exact to the millisecond. Trackers created on the shared registry stand
 * for live connections, and closing one ends its flow. Only the last test runs the real loop, on
 * its own thread.
 */
#include "coordinator/trackers/apptraffic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "coordinator/trackers/testing.h"

namespace velkor::coordinator::trackers {
namespace {

using testing::Fixture;
using testing::NewStreamTracker;
using testing::Record;
using namespace std::chrono_literals;

// Stands in for the engine's meter with values the tests set directly. The call counter is atomic
// because the loop test polls it from another thread without taking mu. TunnelDelay and
// SeenPrograms keep the interface's defaults.
class FakeMeter : public TrafficMeter {
 public:
  adapter::AppTrafficSnapshot Snapshot(bool with_history) override {
    std::lock_guard lock(mu);
    adapter::AppTrafficSnapshot s;
    s.Gaming = gaming;
    adapter::AppTraffic app;
    app.Name = "game.exe";
    // The 60 entries appear only on request, so a test can tell a first picture from a periodic
    // one.
    if (with_history) app.History.assign(60, 1);
    s.Apps.push_back(app);
    return s;
  }
  std::vector<adapter::TrafficConnection> Connections() override {
    std::lock_guard lock(mu);
    return rows;
  }
  void SetGaming(bool g) override {
    std::lock_guard lock(mu);
    gaming = g;
    ++set_gaming_calls;
  }
  void SetRules(const std::vector<adapter::AppLimitRule>& r) override {
    std::lock_guard lock(mu);
    rules = r;
  }
  // Returns the preset wait whatever the profile, so any choice between profiles seen in a test
  // was made by the view.
  int64_t ProfileDelay(const std::string&, int64_t n) override { return n <= 0 ? 0 : delay.count(); }
  bool Gaming() override {
    std::lock_guard lock(mu);
    return gaming;
  }

  std::mutex mu;
  bool gaming = false;
  std::atomic<int> set_gaming_calls{0};
  std::vector<adapter::TrafficConnection> rows;
  std::vector<adapter::AppLimitRule> rules;
  runtime::Duration delay{};
};

// Profile, title, rule and node are left empty; if a returned row has them, they came from the
// join with a tracker.
adapter::TrafficConnection Row(const std::string& network, uint16_t port, const std::string& remote,
                               const std::string& host = "") {
  adapter::TrafficConnection r;
  r.Network = network;
  r.LocalPort = port;
  r.RemoteIP = remote;
  r.Host = host;
  return r;
}

struct ViewFixture {
  Fixture f;
  std::shared_ptr<FakeMeter> meter = std::make_shared<FakeMeter>();
  std::vector<std::pair<std::string, std::any>> events;
  bool due = true;
  std::vector<std::string> due_asked;
  std::vector<runtime::Duration> slept;
  std::vector<std::string> routes;
  // Declared last so that it is destroyed first, before the clock and the vectors its hooks refer
  // to.
  std::unique_ptr<AppTrafficView> view;

  explicit ViewFixture(bool with_meter = true) {
    AppTrafficHooks h;
    h.clock = &f.clock;
    h.registry = f.registry;
    // The fake exists even when it is not handed over, which lets a test show that nothing reached
    // it.
    if (with_meter) h.meter = meter;
    h.emit = [this](std::string_view e, std::any v) { events.emplace_back(std::string(e), std::move(v)); };
    // Records the question even when the answer is no, so a test can tell a view held back by
    // pacing from one that was never considered.
    h.emit_due = [this](std::string_view e, runtime::MonoTime) {
      due_asked.emplace_back(e);
      return due;
    };
    // Uses the registry's own lookup, so replacing an entry in the fixture's profiles changes what
    // the view sees as stored.
    h.profile = f.registry->hooks().profile;
    h.reverse_lookup = [](const common::netip::Addr& a) -> std::optional<std::string> {
      if (a == common::netip::Addr::V4(203, 0, 113, 5)) return "cdn.example.net";
      return std::nullopt;
    };
    // The code is given in lower case on purpose; the rows must show it in upper case.
    h.country = [](const common::netip::Addr& a) {
      return a == common::netip::Addr::V4(203, 0, 113, 5) ? std::string("nl") : std::string();
    };
    h.set_app_routes = [this](const std::vector<adapter::AppRouteRule>& r) {
      for (const auto& x : r) routes.push_back(x.ID);
    };
    h.sleep = [this](runtime::Duration d) { slept.push_back(d); };
    view = std::make_unique<AppTrafficView>(std::move(h));
  }

  // Also clears the list, so each call reports what came since the one before. A test that needs
  // the payloads has to copy events first.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& [e, v] : events) {
      if (e == "gaming-state") {
        out.push_back(e + (std::any_cast<bool>(v) ? " on" : " off"));
      } else {
        out.push_back(e);
      }
    }
    events.clear();
    return out;
  }
  void TickFor(runtime::Duration d) {
    // The clock moves before the tick, so the tick's time and the time that AllTrafficRows reads
    // from the clock agree.
    f.clock.Advance(d);
    view->Tick(f.clock.Now());
  }
};

// The game is seen at 1 s and then closed. The ticks at 60 s and 60.999 s fall inside the hold;
// the one at 61 s is exactly 60 s later and ends it.
TEST(AppTraffic, GamingHoldsSixtySecondsAfterTheLastGameConnection) {
  ViewFixture v;
  v.f.profiles["game"] = testing::Profile("game", data::PROFILE_GAME_PACKET);
  auto m = Record();
  m.Profile = v.f.profiles["game"];
  auto game = NewStreamTracker(v.f, m);

  v.TickFor(1s);
  EXPECT_EQ(v.Names(), std::vector<std::string>{"gaming-state on"});
  EXPECT_TRUE(v.view->Gaming());
  EXPECT_FALSE(game.tracker->Close());
  v.TickFor(59s);  // 59 s after the last tick that saw it: still on
  v.TickFor(999ms);
  EXPECT_TRUE(v.Names().empty());
  v.TickFor(1ms);
  EXPECT_EQ(v.Names(), std::vector<std::string>{"gaming-state off"});
  EXPECT_FALSE(v.view->Gaming());
  EXPECT_EQ(v.meter->set_gaming_calls, 4);  // told at every tick
  EXPECT_TRUE(v.due_asked.empty());         // no watcher: no views
}

TEST(AppTraffic, StoredProfileGainingTheGameFlagCountsFromTheNextTick) {
  ViewFixture v;
  auto plain = testing::Profile("p1");
  v.f.profiles["p1"] = plain;
  auto m = Record();
  m.Profile = plain;
  auto t = NewStreamTracker(v.f, m);
  v.TickFor(1s);
  EXPECT_TRUE(v.Names().empty());
  // The tracker still holds the old record without the flag. Only the stored profile is replaced,
  // so the change can be noticed only through the lookup.
  v.f.profiles["p1"] = testing::Profile("p1", data::PROFILE_GAME_PACKET);
  v.TickFor(1s);
  EXPECT_EQ(v.Names(), std::vector<std::string>{"gaming-state on"});
}

TEST(AppTraffic, WatchersGetTheirViewsWhenDue) {
  ViewFixture v;
  // Turning a watch on returns a snapshot directly and does not ask the pacing hook; the list of
  // questions checked below holds only the two from the tick.
  auto first = v.view->SetAppTrafficWatch("w1", true);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Apps.size(), 1u);
  EXPECT_EQ(first->Apps[0].History.size(), 60u);  // the first picture has histories
  v.meter->rows = {Row("udp", 1000, "203.0.113.5")};
  EXPECT_EQ(v.view->SetAllTrafficWatch("w2", true).size(), 1u);

  v.TickFor(1s);
  // Copied because Names empties the list.
  auto ev = v.events;
  EXPECT_EQ(v.Names(), (std::vector<std::string>{"app-traffic", "all-traffic"}));
  EXPECT_TRUE(std::any_cast<adapter::AppTrafficSnapshot>(ev[0].second).Apps[0].History.empty());
  EXPECT_EQ(v.due_asked, (std::vector<std::string>{"app-traffic", "all-traffic"}));

  v.due = false;  // the window's pacing holds both back
  v.TickFor(1s);
  EXPECT_TRUE(v.Names().empty());

  // Pacing is open again, so the silence after this comes from the missing watchers.
  v.due = true;
  EXPECT_FALSE(v.view->SetAppTrafficWatch("w1", false));
  EXPECT_TRUE(v.view->SetAllTrafficWatch("w2", false).empty());
  v.TickFor(1s);
  EXPECT_TRUE(v.Names().empty());
}

TEST(AppTraffic, AllTrafficRowsRememberRoutedFlowsFor120Seconds) {
  ViewFixture v;
  auto m = Record("udp");  // local port 50123
  m.Domain = "game.example.com";
  m.Profile = testing::Profile("p1", 0, "t1");
  m.Title = testing::Title("t1");
  auto t = NewStreamTracker(v.f, m, std::make_shared<testing::FakeRule>("tag", "process_name=game.exe"));
  // The four rows are the tracked flow, the same port over TCP, a flow whose host the meter knows,
  // and an address that does not parse.
  v.meter->rows = {Row("udp", 50123, "198.51.100.7"), Row("tcp", 50123, "203.0.113.5"),
                   Row("udp", 40000, "203.0.113.5", "known.example"), Row("udp", 40001, "not-an-ip")};

  auto rows = v.view->AllTrafficRows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[0].Routed);
  EXPECT_EQ(rows[0].Host, "game.example.com");
  EXPECT_EQ(rows[0].ProfileID, "p1");
  EXPECT_EQ(rows[0].TitleID, "t1");
  EXPECT_EQ(rows[0].Rule, "process_name=game.exe");
  EXPECT_FALSE(rows[1].Routed);  // same port, other network
  EXPECT_EQ(rows[1].Host, "cdn.example.net");
  EXPECT_EQ(rows[1].CountryCode, "NL");
  // The address has a reverse mapping to cdn.example.net, but the lookup is made only for an empty
  // host.
  EXPECT_EQ(rows[2].Host, "known.example");  // a known host stays
  EXPECT_EQ(rows[3].CountryCode, "");

  EXPECT_FALSE(t.tracker->Close());
  // The flow was last stamped by the first call. At 100 s it is within the limit, and that call
  // does not renew it because its tracker is closed. At 130 s it has passed 120 s and is dropped.
  v.f.clock.Advance(100s);
  rows = v.view->AllTrafficRows();
  EXPECT_TRUE(rows[0].Routed);
  EXPECT_EQ(rows[0].Host, "game.example.com");
  v.f.clock.Advance(30s);
  rows = v.view->AllTrafficRows();
  EXPECT_FALSE(rows[0].Routed);
  EXPECT_EQ(rows[0].ProfileID, "");
}

TEST(AppTraffic, ThrottleSleepsOnlyHighTrafficProfilesAndAtMostTwoSeconds) {
  struct Case {
    uint32_t flags;
    runtime::Duration delay;
    std::vector<runtime::Duration> slept;
  };
  const uint32_t high = data::PROFILE_HIGH_TRAFFIC;
  // The first three rows cover a wait below the cap, one above it and none at all. The rest hold a
  // 5 s wait that must not be slept, either for want of the high-traffic flag or because one
  // excluding flag is set as well.
  std::vector<Case> cases = {
      {high, 500ms, {500ms}},
      {high, 5s, {2s}},
      {high, 0s, {}},
      {0, 5s, {}},
      {high | data::PROFILE_MULTIPATH, 5s, {}},
      {high | data::PROFILE_GAME_PACKET, 5s, {}},
      {high | data::PROFILE_PREVENT_DISCONNECT, 5s, {}},
  };
  for (const auto& c : cases) {
    ViewFixture v;
    v.meter->delay = c.delay;
    v.view->ThrottleProfileDownload(testing::Profile("p", c.flags), 1000);
    // A null profile must add nothing, so the expected list covers the first call alone.
    v.view->ThrottleProfileDownload(nullptr, 1000);
    EXPECT_EQ(v.slept, c.slept) << "flags " << c.flags;
  }
}

TEST(AppTraffic, WithoutAMeterNothingRunsButTheNATTableStillGetsRoutes) {
  ViewFixture v(false);
  // With a meter this connection would turn the gaming state on, so the missing event below is due
  // to the missing meter.
  v.f.profiles["game"] = testing::Profile("game", data::PROFILE_GAME_PACKET | data::PROFILE_HIGH_TRAFFIC);
  auto m = Record();
  m.Profile = v.f.profiles["game"];
  auto t = NewStreamTracker(v.f, m);
  EXPECT_FALSE(v.view->SetAppTrafficWatch("w", true));
  EXPECT_TRUE(v.view->SetAllTrafficWatch("w", true).empty());
  v.view->SetAppLimits({adapter::AppLimitRule{.ID = "l1"}});
  v.view->SetAppRoutes({adapter::AppRouteRule{.ID = "r1"}});
  v.view->ThrottleProfileDownload(testing::Profile("p", data::PROFILE_HIGH_TRAFFIC), 1000);
  // Nothing cancels this context, so a Run that entered its loop would hang the test.
  v.view->Run(runtime::Context());  // returns at once
  v.TickFor(1s);
  EXPECT_TRUE(v.Names().empty());
  EXPECT_FALSE(v.view->Gaming());
  EXPECT_TRUE(v.meter->rules.empty());
  // Routes go through their own hook and do not depend on the meter.
  EXPECT_EQ(v.routes, std::vector<std::string>{"r1"});
  EXPECT_TRUE(v.slept.empty());
}

TEST(AppTraffic, LoopTicksEverySecondUntilTheContextEnds) {
  ViewFixture v;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context());
  // The context is copied into a named capture, because C++17 does not let a lambda capture a
  // structured binding directly.
  std::thread loop([&, c = ctx] { v.view->Run(c); });
  // The loop thread creates its ticker at an unknown moment, and an advance made before that is
  // lost. The clock is therefore moved until the first tick shows, with 2000 rounds as the limit
  // so that a failure ends the test.
  for (int i = 0; i < 2000 && v.meter->set_gaming_calls == 0; ++i) {
    v.f.clock.Advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  // Must come before the join, which would otherwise wait forever for the loop.
  cancel();
  loop.join();
  EXPECT_GT(v.meter->set_gaming_calls, 0);
}

}  // namespace
}  // namespace velkor::coordinator::trackers
