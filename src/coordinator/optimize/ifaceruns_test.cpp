/*
 * Drives IfaceOptimizer with scripted hooks and a fake clock, so no packet is sent and the
 * time-outs are stepped by hand. Most tests build a Runs fixture, replace ifaceNodeProbe, start a
 * run and then read the recorded events. A run is either called directly, which returns when it is
 * over, or started on a task through one of the starters and awaited through RunningTasks(). The
 * last test covers the end of the coordinator's context, after which the hooks must not be
 * reached.
 */
#include "coordinator/optimize/ifaceruns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "coordinator/optimize/testing.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;


// The hooks capture this, so a Runs must stay where it was built. opt is declared last and so
// released first, before the clock and lists that its hooks refer to.
struct Runs {
  runtime::FakeClock clock;
  std::mutex mu;
  std::vector<InterfaceOptimizeStatus> events;
  int rtt_events = 0;
  // These two flags and nodes have no lock: the tests change them only while no run is going.
  bool initial_done = true;
  bool full_running = false;
  std::vector<std::shared_ptr<const data::Node>> nodes;
  std::shared_ptr<IfaceOptimizer> opt;

  Runs() {
    IfaceRunHooks h;
    h.ctx = runtime::Background();
    h.clock = &clock;
    h.initial_optimize_done = [this] { return initial_done; };
    h.optimize_running = [this] { return full_running; };
    h.nodes = [this] { return nodes; };
    h.optimize_concurrency = [] { return 24; };
    // May be called from a run's own threads, hence the lock. The any_cast throws if the value is
    // not an InterfaceOptimizeStatus, which pins the payload type too.
    h.emit = [this](std::string_view event, std::any value) {
      std::lock_guard l(mu);
      if (event == "iface-optimize") {
        events.push_back(std::any_cast<InterfaceOptimizeStatus>(value));
      } else if (event == "iface-entry-rtt") {
        rtt_events++;
      }
    };
    h.entry_rtt_snapshot = [] { return std::map<std::string, float>{{"eth0|n|ipv4|udp", 1}}; };
    opt = std::make_shared<IfaceOptimizer>(std::move(h));
  }
  void AddNodes(int n) {
    for (int i = 0; i < n; i++) nodes.push_back(testing::MakeNode("n" + std::to_string(i), "192.0.2." + std::to_string(i)));
  }
  // Returns a copy made under the lock; at least one event must have been recorded, as back() on
  // an empty vector is undefined.
  InterfaceOptimizeStatus Last() {
    std::lock_guard l(mu);
    return events.back();
  }
};

TEST(IfaceRuns, FortyNodesThirtyAnswer) {
  Runs r;
  r.AddNodes(40);
  // Were it probed, stoi would read "6only" as 6 and let it answer, giving 41 probes and 31
  // reachable nodes.
  r.nodes.push_back(testing::MakeNode("v6only", "", "2001:db8::1"));  // no IPv4: not probed
  std::atomic<int> probes{0};
  r.opt->ifaceNodeProbe = [&](const runtime::Context&, const data::Node& node, std::string_view iface) {
    EXPECT_EQ(iface, "eth0");
    probes++;
    int i = std::stoi(node.id().substr(1));
    if (i >= 30) return std::pair<bool, float>{false, 0};
    // n7 is the one fast node; the others answer from 40 ms (n0) to 69 ms (n29), so the best can
    // only come from n7.
    return std::pair<bool, float>{true, i == 7 ? 22.6f : 40.0f + i};
  };
  r.opt->runInterfaceOptimize("eth0");
  EXPECT_EQ(probes.load(), 40);
  ASSERT_GE(r.events.size(), 2u);
  EXPECT_EQ(r.events.front().State, "probing");
  EXPECT_EQ(r.events.front().Total, 40);
  EXPECT_EQ(r.events.front().Progress, 0);
  auto last = r.Last();
  EXPECT_EQ(last.State, "done");
  EXPECT_EQ(last.Reason, "");
  EXPECT_EQ(last.Completed, 40);
  EXPECT_EQ(last.Total, 40);
  EXPECT_EQ(last.Progress, 100);
  EXPECT_EQ(last.Reachable, 30);
  // 22.6 is rounded to the nearest millisecond; cutting it off would give 22.
  EXPECT_EQ(last.BestMs, 23);
  EXPECT_EQ(r.rtt_events, 1);
  // The sequence number comes from the event itself, because the number of progress updates before
  // it is not fixed here.
  EXPECT_EQ(ToJSON(last), "{\"name\":\"eth0\",\"state\":\"done\",\"completed\":40,\"total\":40,\"progress\":100,"
                          "\"reachable\":30,\"best_ms\":23,\"seq\":" + std::to_string(last.Seq) + "}");
}

TEST(IfaceRuns, UnavailableEmptyAndSequence) {
  Runs r;
  r.AddNodes(3);
  r.opt->ifaceNodeProbe = [](const runtime::Context&, const data::Node&, std::string_view) {
    return std::pair<bool, float>{false, 0};
  };
  r.opt->runInterfaceOptimize("wlan0");
  auto last = r.Last();
  EXPECT_EQ(last.State, "unavailable");
  EXPECT_EQ(last.Reason, "no_servers");
  EXPECT_EQ(last.Completed, 3);
  EXPECT_EQ(last.Progress, 100);
  EXPECT_EQ(ToJSON(last), "{\"name\":\"wlan0\",\"state\":\"unavailable\",\"reason\":\"no_servers\",\"completed\":3,"
                          "\"total\":3,\"progress\":100,\"reachable\":0,\"seq\":" + std::to_string(last.Seq) + "}");

  // With nothing to probe the percentage stays at 0, while the run above ended at 100 with no
  // answer at all; both end as "unavailable".
  r.nodes.clear();
  r.opt->runInterfaceOptimize("eth0");
  last = r.Last();
  EXPECT_EQ(last.Total, 0);
  EXPECT_EQ(last.Progress, 0);
  EXPECT_EQ(last.State, "unavailable");
  // One counter across interfaces, starting at 1.
  for (size_t i = 0; i < r.events.size(); i++) EXPECT_EQ(r.events[i].Seq, i + 1);
  EXPECT_EQ(r.events.front().Name, "wlan0");
  EXPECT_EQ(r.events.back().Name, "eth0");
}

TEST(IfaceRuns, StartersAndRunningTwice) {
  Runs r;
  r.AddNodes(2);
  r.initial_done = false;
  EXPECT_FALSE(r.opt->maybeReoptimizeInterface("eth0"));
  r.initial_done = true;
  r.full_running = true;
  EXPECT_FALSE(r.opt->RetryInterfaceOptimize("eth0"));
  r.full_running = false;
  // Both conditions allow a start by now, so this refusal is due to the empty name alone.
  EXPECT_FALSE(r.opt->maybeStartInterfaceOptimize(""));
  EXPECT_TRUE(r.events.empty());

  // A run that blocks until its context ends; a second request meanwhile
  // leaves its mark for the next run.
  std::atomic<int> probing{0};
  r.opt->ifaceNodeProbe = [&](const runtime::Context& ctx, const data::Node&, std::string_view) {
    probing++;
    ctx.Done().Wait();
    return std::pair<bool, float>{false, 0};
  };
  ASSERT_TRUE(r.opt->maybeStartInterfaceOptimize("eth0"));
  ASSERT_TRUE(Eventually([&] { return probing.load() == 2; }));
  // True says only that a task was started: it finds eth0 already being probed and ends without
  // probing.
  ASSERT_TRUE(r.opt->maybeReoptimizeInterface("eth0"));
  ASSERT_TRUE(Eventually([&] { return r.opt->RunningTasks() == 1; }));  // the second returned at once
  // The run's deadline follows the fake clock, so this step ends its context and wakes both
  // blocked probes.
  r.clock.Advance(kIfaceRunTimeout);
  ASSERT_TRUE(Eventually([&] { return r.opt->RunningTasks() == 0; }));
  EXPECT_FALSE(r.Last().Recovered);
  EXPECT_EQ(r.Last().Completed, 2);

  // The field is replaced only with no task left, so no run can be reading it meanwhile.
  r.opt->ifaceNodeProbe = [](const runtime::Context&, const data::Node&, std::string_view) {
    return std::pair<bool, float>{true, 10};
  };
  ASSERT_TRUE(r.opt->reoptimizeInterfaceForIPChange("eth0"));
  ASSERT_TRUE(Eventually([&] { return r.opt->RunningTasks() == 0; }));
  // Recovered is the mark left by the request made during the blocked run, IPChanged comes from
  // the request just made: one run takes up both.
  EXPECT_TRUE(r.Last().Recovered);
  EXPECT_TRUE(r.Last().IPChanged);
  EXPECT_EQ(r.Last().State, "done");

  // Each call is compared with the names of the call before it. wlan0 is known the second time,
  // and eth0 counts as new again in the third because the second left it out. The runs on eth0
  // above do not make it known.
  EXPECT_EQ(r.opt->noteRunningInterfaces({"eth0", "wlan0"}), (std::vector<std::string>{"eth0", "wlan0"}));
  EXPECT_EQ(r.opt->noteRunningInterfaces({"wlan0", "usb0"}), (std::vector<std::string>{"usb0"}));
  EXPECT_EQ(r.opt->noteRunningInterfaces({"eth0"}), (std::vector<std::string>{"eth0"}));
}

TEST(IfaceRuns, TimeOutCountsWaitingNodesAndThrottlesUpdates) {
  Runs r;
  r.AddNodes(6);
  std::atomic<int> probing{0};
  // Concurrency 24 gives 12 slots; 4 gives the floor of 2.
  IfaceRunHooks h;
  // optimize_running and entry_rtt_snapshot stay empty here, and the run has to manage without
  // them.
  h.ctx = runtime::Background();
  h.clock = &r.clock;
  h.initial_optimize_done = [] { return true; };
  h.nodes = [&] { return r.nodes; };
  h.optimize_concurrency = [] { return 4; };
  h.emit = [&](std::string_view event, std::any value) {
    std::lock_guard l(r.mu);
    if (event == "iface-optimize") r.events.push_back(std::any_cast<InterfaceOptimizeStatus>(value));
  };
  auto opt = std::make_shared<IfaceOptimizer>(std::move(h));
  opt->ifaceNodeProbe = [&](const runtime::Context& ctx, const data::Node&, std::string_view) {
    probing++;
    ctx.Done().Wait();
    return std::pair<bool, float>{true, 5};
  };
  ASSERT_TRUE(opt->RetryInterfaceOptimize("eth0"));
  ASSERT_TRUE(Eventually([&] { return probing.load() == 2; }));
  r.clock.Advance(kIfaceRunTimeout - 1ms);
  // Real time, in which the fake clock stands still: a probe started beyond the two slots would
  // have a chance to show up in the count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(probing.load(), 2);  // the other four wait for a slot
  r.clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return opt->RunningTasks() == 0; }));
  EXPECT_EQ(probing.load(), 2);
  auto last = r.Last();
  // Two nodes were probed and four never got a slot, yet all six count as completed. The two
  // answers are enough for "done" in spite of the time-out.
  EXPECT_EQ(last.Completed, 6);
  EXPECT_EQ(last.Reachable, 2);
  EXPECT_EQ(last.State, "done");
  // The first two completions came 120 s after the start: one throttled update.
  int updates = 0;
  // Adds 1 for each match; the opening event is "probing" as well but has Completed 0, so it is
  // left out.
  for (const auto& e : r.events) updates += e.State == "probing" && e.Completed > 0;
  EXPECT_EQ(updates, 1);
}

// Once the coordinator's context ended no run starts, however it is asked:
// a retry from the user reaches a coordinator that its caller still holds,
// but the run's hooks would reach into it after the caller let it go.
TEST(IfaceRuns, NoRunOnceTheContextEnded) {
  // Held by pointer so that it can be destroyed before the test ends; the hooks keep only the raw
  // pointer and must not run after that.
  auto owner = std::make_unique<testing::ClosingCoordinator>();
  std::atomic<int> reached{0};  // counted before the coordinator is touched by a run
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  runtime::FakeClock clock;
  IfaceRunHooks h;
  h.ctx = ctx;
  h.clock = &clock;
  auto* o = owner.get();
  // This hook and the next touch the owner without raising reached, since a starter may still ask
  // them while the owner lives.
  h.initial_optimize_done = [o] {
    o->calls++;
    return true;
  };
  h.optimize_running = [o] {
    o->calls++;
    return false;
  };
  h.nodes = [o, &reached] {
    reached++;
    o->calls++;
    return std::vector<std::shared_ptr<const data::Node>>{testing::MakeNode("n0", "192.0.2.1")};
  };
  h.emit = [o, &reached](std::string_view, std::any) {
    reached++;
    o->calls++;
  };
  auto opt = std::make_shared<IfaceOptimizer>(std::move(h));
  opt->ifaceNodeProbe = [&reached](const runtime::Context&, const data::Node&, std::string_view) {
    reached++;
    return std::pair<bool, float>{true, 5};
  };
  cancel();
  ASSERT_EQ(opt->RunningTasks(), 0);  // the close finds nothing running
  const std::vector<std::pair<const char*, std::function<bool()>>> asks = {
      {"retry", [&] { return opt->RetryInterfaceOptimize("eth0"); }},
      {"new interface", [&] { return opt->maybeStartInterfaceOptimize("wlan0"); }},
      {"back from an outage", [&] { return opt->maybeReoptimizeInterface("eth0"); }},
      {"address changed", [&] { return opt->reoptimizeInterfaceForIPChange("usb0"); }},
  };
  for (const auto& [what, ask] : asks) EXPECT_FALSE(ask()) << what;
  owner.reset();  // the caller lets go: the coordinator goes
  // Lets a task started by mistake finish first, so that its calls would be in the count checked
  // below.
  ASSERT_TRUE(Eventually([&] { return opt->RunningTasks() == 0; }));
  EXPECT_EQ(reached.load(), 0);
}

}  // namespace
}  // namespace velkor::coordinator
