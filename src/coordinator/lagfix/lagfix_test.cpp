/*
 * Drives a LagFix through fake hooks and checks both what it raises and the order in which it
 * calls out. Fix backs the hooks with lookup maps, a flag, a call record and a thread list, so a
 * test fills the maps, runs a method, then compares the record and the replan generations.
 * Generations raised for named interfaces are counted apart from the profile's own. Time moves
 * when a test advances the fake clock, so claims and pauses have exact ends. Repairs that find
 * profiles run on spawned threads, which a test joins before it reads their results.
 */
#include "coordinator/lagfix/lagfix.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "common/logger/logger_testing.h"
#include "coordinator/optimize/testing.h"

namespace velkor::coordinator::lagfix {
namespace {

using common::logger::Level;
using std::chrono::seconds;
using testing::Eventually;

// A lag fix over a fake clock and a real chart store; every call out is
// written down as "what target @seconds-since-start".
struct Fix {
  runtime::FakeClock clock;
  runtime::MonoTime start = clock.Now();
  charts::RouteChartStore store{clock};
  std::shared_ptr<common::logger::testing::RecordingLogger> log =
      std::make_shared<common::logger::testing::RecordingLogger>();
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::map<std::string, std::vector<std::string>> tags;      // profile -> relay route tags
  std::map<std::string, std::vector<std::string>> profiles;  // route key -> profiles
  bool realtime = true;
  std::mutex mu;
  std::vector<std::string> calls;
  // A test that joins a thread itself must also clear this list, because the destructor joins
  // whatever is left and joining a thread twice throws.
  std::vector<std::thread> threads;
  std::unique_ptr<LagFix> fix;

  Fix() {
    auto [c, x] = runtime::WithCancel(runtime::Background());
    ctx = runtime::WithClock(c, clock);
    cancel = x;
    LagFixHooks h;
    h.ctx = ctx;
    h.clock = &clock;
    h.logger = log;
    h.store = &store;
    h.profile_relay_tags = [this](std::string_view p) { return tags[std::string(p)]; };
    h.profile_ids_for_route_tag = [this](std::string_view k) { return profiles[std::string(k)]; };
    h.realtime_optimization = [this] { return realtime; };
    h.optimize_relay_fresh = [this](const std::string& r) { Note("optimize " + r); };
    // Each relay reports one fixed tag, so a repair of R-ipv6-tcp still explores R-ipv4-udp.
    h.active_relay_tags = [](const std::string& r) { return std::vector<std::string>{r + "-ipv4-udp"}; };
    h.explore_relay = [this](const std::string& k) { Note("explore " + k); };
    h.force_probe_relay = [this](const std::string& r) { Note("probe " + r); };
    h.notify_relay_profile_updated = [this](const std::string& p) { Note("notify " + p); };
    h.spawn = [this](const char*, std::function<void()> fn) { threads.emplace_back(std::move(fn)); };
    fix = std::make_unique<LagFix>(std::move(h));
  }
  // Cancelling first ends a repair that waits on the fake clock; nothing would advance that clock
  // again and join would hang.
  ~Fix() {
    cancel();
    for (auto& t : threads) t.join();
  }
  void Note(const std::string& what) {
    auto at = std::chrono::duration_cast<seconds>(clock.Now() - start).count();
    std::lock_guard lock(mu);
    calls.push_back(what + " @" + std::to_string(at));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  uint64_t Gen(const std::string& p) { return fix->ProfileReplanGeneration(p); }
  uint64_t GenOn(const std::string& p, const std::string& i) { return fix->ProfileReplanGenerationOn(p, i); }
};

TEST(LagFix, ByHandIgnoresClaimsAndRunsInOrder) {
  Fix f;
  // The two R routes fold into one relay, and the empty tag leaves no call.
  f.tags["P"] = {"R-ipv6-tcp", "", "R-ipv4-udp", "S"};
  {
    std::lock_guard lock(f.store.mu);
    f.store.watches["P"].diagramAt = 1234;
  }
  f.fix->FixProfileLag("P");
  // The second run at the same instant raises the generation again, since the fix by hand takes no
  // claim.
  f.fix->FixProfileLag("P");
  EXPECT_EQ(f.Gen("P"), 2u);
  {
    std::lock_guard lock(f.store.mu);
    EXPECT_EQ(f.store.watches["P"].diagramAt, 0);
  }
  // One pass per relay id (R from both keys, S as its own id): measured and
  // explored first, then the re-plan, then the probes.
  std::vector<std::string> one = {"optimize R @0", "explore R-ipv4-udp @0", "optimize S @0", "explore S-ipv4-udp @0",
                                  "notify P @0",   "probe R @0",            "probe S @0"};
  std::vector<std::string> want = one;
  want.insert(want.end(), one.begin(), one.end());
  EXPECT_EQ(f.Calls(), want);

  // Named interfaces raise theirs only; a name given twice twice.
  f.fix->FixProfileLagOn("P", {"wifi", "eth"});
  f.fix->replanProfileOn("P", {"eth", "eth"});
  // One from the wifi and eth call plus two from the repeated name give 3, while the profile's own
  // generation stays at 2.
  EXPECT_EQ(f.GenOn("P", "eth"), 3u);
  EXPECT_EQ(f.GenOn("P", "wifi"), 1u);
  EXPECT_EQ(f.Gen("P"), 2u);
  EXPECT_EQ(f.GenOn("Q", "eth"), 0u);
}

TEST(LagFix, AutomaticFixClaims180Seconds) {
  Fix f;
  f.fix->AutoFixProfileLagOn("P", {"eth"});
  EXPECT_EQ(f.GenOn("P", "eth"), 1u);
  f.clock.Advance(seconds(179));
  f.fix->AutoFixProfileLagOn("P", {"eth", "wifi"});  // eth still claimed: wifi only
  EXPECT_EQ(f.GenOn("P", "eth"), 1u);
  EXPECT_EQ(f.GenOn("P", "wifi"), 1u);
  f.clock.Advance(seconds(1));
  // Exactly 180 s after its first claim eth is free again, so the span excludes its end.
  f.fix->AutoFixProfileLagOn("P", {"eth"});
  EXPECT_EQ(f.GenOn("P", "eth"), 2u);
  f.fix->AutoFixProfileLagOn("", {"eth"});
  EXPECT_EQ(f.GenOn("", "eth"), 0u);

  // Real-time optimisation off: the automatic fix does nothing, the button
  // still works.
  f.realtime = false;
  // After 600 s the earlier claims have run out, so an unchanged generation can only come from the
  // switch.
  f.clock.Advance(seconds(600));
  f.fix->AutoFixProfileLagOn("P", {"eth"});
  EXPECT_EQ(f.GenOn("P", "eth"), 2u);
  f.fix->FixProfileLag("P");
  EXPECT_EQ(f.Gen("P"), 1u);

  // Other users of the claims: their own keys and spans.
  EXPECT_TRUE(f.fix->claimRouteSwitch("R-ipv4-udp", std::chrono::minutes(10)));
  EXPECT_FALSE(f.fix->claimRouteSwitch("R-ipv4-udp", std::chrono::minutes(10)));
}

// A repair that finds no profile logs and calls nothing but still takes its claim, so the profile
// added later has to wait until 180 s after the first try.
TEST(LagFix, RepairWithoutProfilesKeepsItsClaims) {
  Fix f;
  f.fix->autoRepairRelay("R-ipv4-udp", {"eth"});
  EXPECT_TRUE(f.log->Messages(Level::kInfo).empty());
  EXPECT_TRUE(f.Calls().empty());
  f.profiles["R-ipv4-udp"] = {"P"};
  f.clock.Advance(seconds(100));
  f.fix->autoRepairRelay("R-ipv4-udp", {"eth"});
  EXPECT_TRUE(f.threads.empty());
  f.clock.Advance(seconds(80));
  f.fix->autoRepairRelay("R-ipv4-udp", {"eth"});
  ASSERT_EQ(f.threads.size(), 1u);
  f.threads[0].join();
  f.threads.clear();
  EXPECT_EQ(f.GenOn("P", "eth"), 1u);
}

TEST(LagFix, RepairReplansProfilesTwoSecondsApart) {
  Fix f;
  f.profiles["R-ipv6-tcp"] = {"P3", "P1", "P2"};
  f.fix->autoRepairRelay("R-ipv6-tcp", {"wifi", "eth"});
  EXPECT_EQ(f.log->Messages(Level::kInfo),
            std::vector<std::string>{
                "auto route repair: dead leg on R-ipv6-tcp via wifi, eth, re-planning 3 profile(s) there only"});
  ASSERT_EQ(f.threads.size(), 1u);
  // Three profiles have two pauses between them, which puts the last re-plan and the probe at 4 s.
  for (int step = 0; step < 2; step++) {
    // The thread must have armed its timer before the clock moves, or the advance would be missed
    // and the thread would wait on.
    ASSERT_TRUE(Eventually([&] { return f.clock.PendingTimers() == 1; }));
    f.clock.Advance(seconds(2));
  }
  f.threads[0].join();
  f.threads.clear();
  EXPECT_EQ(f.Calls(), (std::vector<std::string>{"optimize R @0", "explore R-ipv4-udp @0", "notify P1 @0",
                                                 "notify P2 @2", "notify P3 @4", "probe R @4"}));
  EXPECT_EQ(f.GenOn("P2", "wifi"), 1u);
  EXPECT_EQ(f.GenOn("P2", "eth"), 1u);
  EXPECT_EQ(f.Gen("P2"), 0u);
}

TEST(LagFix, CloseDuringTheWaitEndsTheRepairWithoutProbing) {
  Fix f;
  f.profiles["R"] = {"P1", "P2"};
  f.fix->autoRepairRelay("R", {"eth"});
  ASSERT_EQ(f.threads.size(), 1u);
  // A pending timer shows that P1 is done and the thread is in its pause before P2.
  ASSERT_TRUE(Eventually([&] { return f.clock.PendingTimers() == 1; }));
  f.cancel();
  f.threads[0].join();
  f.threads.clear();
  EXPECT_EQ(f.Calls(), (std::vector<std::string>{"optimize R @0", "explore R-ipv4-udp @0", "notify P1 @0"}));
  EXPECT_EQ(f.GenOn("P2", "eth"), 0u);
}

}  // namespace
}  // namespace velkor::coordinator::lagfix
