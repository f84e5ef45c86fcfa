/*
 * Drives the lag repair together with a real route observer on one fake clock, so that
 * confirmation, cooldown, demotion and re-plan delays can be checked to the exact step. The
 * fixture files probe samples every 500 ms and then asks for a decision and a replacement in the
 * order the repair expects, while its hooks record patches, judged swaps and re-plans. No spawn
 * hook is set, so the re-plans run inline when the clock fires their timer. The last test runs
 * moves, questions and the clock on separate threads.
 */
#include "coordinator/lagrepair/repair.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/logger/logger_testing.h"
#include "coordinator/observer/targets.h"
#include "coordinator/optimize/paths.h"
#include "data/records.h"

namespace velkor::coordinator::lagrepair {
namespace {

using namespace std::chrono_literals;
using common::logger::Level;

const std::string kKey = "r1-ipv4-udp";
const std::string kLagging = "10.0.0.1->10.0.0.9";
const std::string kOther = "10.0.0.2->10.0.0.9";
// Not in the fixture's default table; the patch test brings it in as a fetched candidate.
const std::string kFetched = "10.0.0.3->10.0.0.9";

// Builds the route from path keys, so nodeRoutePathKey gives the same keys back when the repair
// searches the table.
observer::RelayRoutePtr RouteOf(std::vector<std::string> paths) {
  auto r = std::make_shared<data::RelayRoute>();
  r->set_tag("r1");
  for (const auto& p : paths) *r->add_routes() = *observer::RouteFromPathKey(p);
  return r;
}

// A watched game route with one lagging path on eth0 and the repair on
// the same fake clock; each tick files one probe sample of the lagging
// path and keeps the other paths' qualities alive.
struct Repair {
  runtime::FakeClock clock;
  std::shared_ptr<common::logger::testing::RecordingLogger> log =
      std::make_shared<common::logger::testing::RecordingLogger>();
  // 4000 counts as flowing traffic; the traffic test lowers it to 511 to get the opposite.
  std::atomic<double> speed{4000};
  // Guards replans alone, the one record that the clock's thread can write while another thread is
  // at work.
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> replans;
  std::vector<std::string> judged;
  std::vector<std::string> patchedTo;
  // When false, the patch hook returns an empty map, which the repair takes as an unchanged table.
  bool patchChanges = true;
  std::shared_ptr<observer::RouteObserver> obs;
  // Declared last and so destroyed first: its destructor cancels timers on the clock, which must
  // still exist then.
  std::unique_ptr<LagRepair> repair;

  explicit Repair(std::vector<std::string> table = {kLagging, kOther}) {
    observer::ObserverHooks h;
    h.clock = &clock;
    h.route_speed = [this](const std::string&) { return speed.load(); };
    obs = std::make_shared<observer::RouteObserver>(h, runtime::Background());
    RepairHooks r;
    r.clock = &clock;
    r.logger = log;
    r.internet_allowance = [](std::string_view) { return Allowance{}; };
    r.profile_ids_for_route_tag = [](const std::string&) { return std::vector<std::string>{"p1", "p2"}; };
    r.replan_profile_on = [this](const std::string& p, const std::vector<std::string>& ifaces) {
      std::lock_guard lock(mu);
      replans.emplace_back(p, ifaces);
    };
    r.judge_lag_swap = [this](const std::string&, const std::string& to, const observer::GlobalLatencySnapshot&) {
      judged.push_back(to);
    };
    r.replace_route_path = [this](const std::string& key, const std::string&, const RoutePtr& path) {
      patchedTo.push_back(nodeRoutePathKey(path.get()));
      std::map<std::string, observer::RelayRoutePtr> out;
      // The patched route is just returned; the observer's own table is left as it was.
      if (patchChanges) out[key] = RouteOf({nodeRoutePathKey(path.get())});
      return out;
    };
    repair = std::make_unique<LagRepair>(r);
    repair->Attach(obs);
    observer::UUID id{};
    id.bytes[0] = 1;
    obs->StartWatching(kKey, RouteOf(table), true, id);
  }

  std::shared_ptr<RouteActivity> A() { return obs->Routes().Activity(kKey); }
  // A latency of 0 stands for a failed probe and is filed with 100% loss. The history key has to
  // be interface and path without the network, the form in which the repair looks it up.
  void Sample(float ms) {
    auto a = A();
    std::unique_lock lock(a->Mutex);
    observer::ProbeHistorySample s;
    s.Timestamp.mono = clock.Now();
    s.Latency = ms;
    s.PacketLoss = ms > 0 ? 0 : 100;
    s.Network = "udp";
    s.Iface = "eth0";
    a->PathProbeHistory["eth0|" + kLagging].push_back(s);
  }
  // Every 500 ms: the lagging path fails (or answers), the other answers.
  // Returns the times of the swaps.
  std::vector<MonoTime> Run(Duration d, bool fail, const std::vector<std::string>& good = {kOther}) {
    std::vector<MonoTime> swaps;
    for (MonoTime end = clock.Now() + d; clock.Now() < end;) {
      // Moves the clock before sampling, so the first sample falls 500 ms after the start and
      // re-plans that are due run before the tick's decision.
      clock.Advance(500ms);
      Sample(fail ? 0 : 20);
      for (const auto& p : good) obs->Quality().Observe("eth0", "udp", p, 20, 0, clock.Now());
      if (!repair->shouldReplaceRoute(kKey, clock.Now())) continue;
      repair->tryReplaceSingleRoute(kKey);
      auto a = A();
      std::shared_lock lock(a->Mutex);
      // A replacement attempt can also end in a skip, so a swap is counted by its time stamp and
      // not by the call.
      if (a->LastRouteSwapAt == clock.Now()) swaps.push_back(clock.Now());
    }
    return swaps;
  }
  size_t Replans() {
    std::lock_guard lock(mu);
    return replans.size();
  }
};

TEST(LagRepair, SevereLossSwapsDemotesAndMovesLegsAfterTwoSeconds) {
  Repair f;
  ASSERT_TRUE(f.Run(90s, false).empty());  // warm: the other path proves itself
  MonoTime fault = f.clock.Now();
  auto swaps = f.Run(60s, true);
  ASSERT_EQ(swaps.size(), 1u);
  // Twelve failed samples (5.5 s after the first) make it severe; 45 s later it is confirmed.
  EXPECT_EQ(swaps[0] - fault, 500ms + 5500ms + 45s);
  EXPECT_EQ(f.judged, std::vector<std::string>{kOther});
  EXPECT_TRUE(f.patchedTo.empty());  // already among the route's paths
  auto swap = f.log->Containing(Level::kInfo, "lag-fix swap route=r1-ipv4-udp slot=0 " + kLagging + " -> " + kOther +
                                                  " reason=severe_lag loss=");
  ASSERT_EQ(swap.size(), 1u);
  EXPECT_NE(swap[0].find("user-side=false"), std::string::npos);

  // The demotion holds for 600 s from the swap; the re-plan waited 2 s.
  MonoTime at = swaps[0];
  // The swap comes 51 s into the 60 s run, so 9 s have passed: the 2 s timer has fired and the
  // demotion still holds.
  EXPECT_EQ(f.repair->PathMoveTarget("eth0", kLagging, "udp"), kOther);
  {
    std::lock_guard lock(f.mu);
    ASSERT_EQ(f.replans.size(), 2u);
    EXPECT_EQ(f.replans[0], (std::pair<std::string, std::vector<std::string>>{"p1", {"eth0"}}));
    EXPECT_EQ(f.replans[1].first, "p2");
  }
  {
    auto a = f.A();
    std::shared_lock lock(a->Mutex);
    EXPECT_EQ(a->LastRouteSwapAt, at);
    EXPECT_EQ(a->LagKey, "eth0|udp|" + kLagging);  // running again for the next confirmation
  }
  // Stops 1 ms short of the expiry to show that the end is exclusive: at exactly 600 s the path is
  // free again.
  f.clock.Advance(at + 600s - f.clock.Now() - 1ms);
  EXPECT_TRUE(f.repair->PathDemoted("eth0", kLagging, "udp"));
  f.clock.Advance(1ms);
  EXPECT_FALSE(f.repair->PathDemoted("eth0", kLagging, "udp"));
  EXPECT_FALSE(f.repair->PathMoveTarget("eth0", kLagging, "udp"));
}

TEST(LagRepair, ReplanWaitsTwoSecondsAndCloseStopsIt) {
  Repair f;
  // Calling moveLegsOff directly needs no confirmed lag, so the timer can be tested alone.
  LagLeg leg{"eth0", "udp", kLagging, 0, 0, true};
  f.repair->moveLegsOff(kKey, kOther, f.clock.Now(), leg);
  // Counts timers and not re-plans: this one timer later yields two calls, one for each profile.
  EXPECT_EQ(f.repair->PendingMoves(), 1u);
  f.clock.Advance(1999ms);
  EXPECT_EQ(f.Replans(), 0u);
  f.clock.Advance(1ms);
  EXPECT_EQ(f.Replans(), 2u);
  EXPECT_EQ(f.repair->PendingMoves(), 0u);

  // An empty new path replaces the earlier demotion and its target.
  f.repair->moveLegsOff(kKey, "", f.clock.Now(), leg);
  EXPECT_TRUE(f.repair->PathDemoted("eth0", kLagging, "udp"));
  EXPECT_FALSE(f.repair->PathMoveTarget("eth0", kLagging, "udp"));  // demoted without a target
  f.repair->Close();
  EXPECT_EQ(f.repair->PendingMoves(), 0u);
  f.clock.Advance(3s);
  EXPECT_EQ(f.Replans(), 2u);
  f.repair->moveLegsOff(kKey, kOther, f.clock.Now(), leg);  // closed: no timer
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
}

TEST(LagRepair, CooldownBetweenSwaps) {
  Repair f;
  f.Run(90s, false);
  auto first = f.Run(60s, true);
  ASSERT_EQ(first.size(), 1u);
  // Still failing: confirmed again 45 s later, refused until 300 s after the swap.
  auto next = f.Run(300s, true);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0] - first[0], 300s);
  auto cooldown = f.log->Containing(Level::kDebug, "reason=cooldown:severe_lag");
  // One skip line per 15 s from the second confirmation (45 s after the swap) to 299.5 s.
  EXPECT_EQ(cooldown.size(), 17u);
  // The cooldown is checked before a replacement is looked for, so both paths are empty and two
  // spaces precede the arrow.
  EXPECT_EQ(cooldown[0].find("lag-fix skipped route=r1-ipv4-udp  -> "), 0u);
}

TEST(LagRepair, NoFlowingTrafficResetsTheClock) {
  Repair f;
  f.Run(90s, false);
  // Long enough for the lag to turn severe at 6 s and start its confirmation, too short for the 45
  // s that complete it.
  f.Run(20s, true);
  {
    auto a = f.A();
    std::shared_lock lock(a->Mutex);
    EXPECT_NE(a->LagSince, MonoTime{});
  }
  f.speed = 511;
  EXPECT_FALSE(f.repair->shouldReplaceRoute(kKey, f.clock.Now()));
  auto a = f.A();
  std::shared_lock lock(a->Mutex);
  EXPECT_EQ(a->LagSince, MonoTime{});
}

TEST(LagRepair, FetchedCandidateIsPatchedIn) {
  // With the lagging path alone in the table, a replacement has to go through the patch hook.
  Repair f({kLagging});
  {
    auto a = f.A();
    std::unique_lock lock(a->Mutex);
    a->CandidateRoutes = {observer::RouteFromPathKey(kFetched)};
  }
  f.Run(90s, false, {kFetched});
  f.patchChanges = false;
  // 51 s is exactly the 6 s to severe lag plus the 45 s of confirmation, so the last tick makes
  // the single attempt.
  EXPECT_TRUE(f.Run(51s, true, {kFetched}).empty());
  EXPECT_EQ(f.patchedTo, std::vector<std::string>{kFetched});
  EXPECT_EQ(f.log->Containing(Level::kDebug, kLagging + " -> " + kFetched + " reason=apply_noop:severe_lag").size(),
            1u);
  EXPECT_FALSE(f.repair->PathDemoted("eth0", kLagging, "udp"));
  f.patchChanges = true;
  // The failed patch set no cooldown and kept the confirmation, so the first of these two ticks
  // swaps and the second is refused.
  EXPECT_EQ(f.Run(1s, true, {kFetched}).size(), 1u);
  EXPECT_EQ(f.repair->PathMoveTarget("eth0", kLagging, "udp"), kFetched);
}

TEST(LagRepair, NoProvenCandidateIsASkip) {
  Repair f;
  // The other path was never measured: nothing qualifies.
  EXPECT_TRUE(f.Run(60s, true, {}).empty());
  auto skips = f.log->Containing(Level::kDebug, "reason=no_proven_candidate:severe_lag");
  // Confirmed at 51 s, the skip repeats until 60 s, but those repeats fall within 15 s of the
  // first line.
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0].find("lag-fix skipped route=r1-ipv4-udp " + kLagging + " ->  reason="), 0u);
  EXPECT_EQ(f.Replans(), 0u);
}

TEST(LagRepair, SkipLinesAtMostEveryFifteenSeconds) {
  Repair f;
  f.repair->logLagFixSkip(kKey, "a", "b", "cooldown", "", true);
  f.clock.Advance(10s);
  f.repair->logLagFixSkip(kKey, "a", "b", "cooldown", "", true);
  f.clock.Advance(5s);
  // Comes 15 s after the first line though just 5 s after the dropped one, so a dropped line does
  // not restart the wait. The different code shows that the limit is shared.
  f.repair->logLagFixSkip(kKey, "a", "b", "no_proven_candidate", "x", false);
  auto lines = f.log->Messages(Level::kDebug);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "lag-fix skipped route=r1-ipv4-udp a -> b reason=cooldown user-side=true internet=0ms loss=0.0%");
  EXPECT_NE(lines[1].find("reason=no_proven_candidate:x user-side=false"), std::string::npos);
}

// The tunnel asks while swaps demote paths, the clock's thread fires the
// delayed re-plans and the coordinator closes.
TEST(LagRepair, QuestionsDuringSwapsAndClose) {
  Repair f;
  LagLeg leg{"eth0", "udp", kLagging, 0, 0, true};
  std::atomic<int> answered{0};
  std::thread mover([&] {
    // Alternates between demotions with and without a target, so the asker can meet both while
    // they change.
    for (int i = 0; i < 200; i++) f.repair->moveLegsOff(kKey, i % 2 ? kOther : "", f.clock.Now(), leg);
  });
  std::thread asker([&] {
    for (int i = 0; i < 200; i++) {
      if (f.repair->PathDemoted("eth0", kLagging, "udp")) answered++;
      (void)f.repair->PathMoveTarget("eth0", kLagging, "udp");
    }
  });
  std::thread ticker([&] {
    for (int i = 0; i < 50; i++) f.clock.Advance(100ms);
  });
  mover.join();
  asker.join();
  ticker.join();
  f.repair->Close();
  size_t replans = f.Replans();
  // Longer than the 2 s delay, so any timer that survived Close would raise the count.
  f.clock.Advance(3s);
  EXPECT_EQ(f.Replans(), replans);
  EXPECT_EQ(f.repair->PendingMoves(), 0u);
  // Close stops the timers but leaves the demotions in force.
  EXPECT_TRUE(f.repair->PathDemoted("eth0", kLagging, "udp"));
}

}  // namespace
}  // namespace velkor::coordinator::lagrepair
