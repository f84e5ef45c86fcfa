/*
 * Drives OptimizeRunner end to end with scripted hooks in place of a network. A test fills in
 * nodes, server legs and probe answers, starts a run, then compares the returned buckets, the
 * stored node routes, the progress record and what the hooks logged. RunRig owns the fake clock
 * and the logs, which a mutex guards because probes and buckets run on other threads. RunGate
 * holds the fakes in place so that a test can look at a run halfway through. The rig must outlive
 * the tasks its runner started, since the hooks point back into it.
 */
#include "coordinator/optimize/run.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "coordinator/optimize/optimize.h"
#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/testing.h"
#include "runtime/timer.h"

namespace velkor::coordinator {
namespace {

using namespace testing;

// The made node is copied so that its flags can be set; callers get it as const and have to copy
// it again to change more. A relay left without an IPv6 address yields IPv4 buckets only.
std::shared_ptr<const data::Node> RunServer(std::string id, std::string ipv4, uint32_t flags, std::string ipv6 = "") {
  auto n = std::make_shared<data::Node>(*MakeNode(std::move(id), std::move(ipv4), std::move(ipv6)));
  n->set_flags(static_cast<data::NodeFlag>(flags));
  return n;
}

// Builds a one-hop route that counts as answered, with three packets sent and three received. The
// two flags decide which buckets can use it: with tcp false, a directly reached relay gets a udp
// bucket while its tcp bucket ends with no candidate paths.
RoutePtr RunAnswer(std::string ip, float avg, bool udp = true, bool tcp = true) {
  auto r = std::make_shared<data::NodeRoute>(MakePath({std::move(ip)}, avg));
  r->set_packet_sent(3);
  r->set_packet_received(3);
  r->set_udp_available(udp);
  r->set_tcp_available(tcp);
  r->set_score(70);
  return r;
}

// The leg carries UDP in any case and TCP only on request, so a default leg can feed udp buckets
// alone.
std::shared_ptr<const data::Route> RunLeg(std::string from, std::string to, uint32_t avg, bool tcp = false) {
  auto r = std::make_shared<data::Route>(*MakeLeg(std::move(from), std::move(to), avg));
  r->set_udp(true);
  r->set_tcp(tcp);
  return r;
}

// A gate the fakes wait at until the test opens it (bounded).
struct RunGate {
  // Guards the fields below: the fakes change them on the run's threads while the test reads them
  // on its own.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // most is the highest number of callers held at one moment and never falls, which is how the
  // bucket limit is measured.
  int waiting = 0, most = 0;
  // The caller is counted before it waits, so Waiting() sees the ones being held. An opened gate
  // stays open and later callers go straight through. After 20 seconds a caller is let go anyway,
  // so a forgotten gate cannot hang the test.
  void Pass() {
    std::unique_lock lock(mu);
    most = std::max(most, ++waiting);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    waiting--;
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  int Waiting() {
    std::lock_guard lock(mu);
    return waiting;
  }
};

// The runner over scripted probes, verifications and stores.
struct RunRig {
  runtime::FakeClock clock;
  OptimizeProgress progress;
  NodeMap nodes;
  RouteTable table;
  chainFailures fails;
  // Guards the answers and the logs the hooks append to. It is not recursive, so a hook must not
  // hold it while calling a script that may lock it too.
  std::mutex mu;
  std::map<std::string, RoutePtr> answers;  // "id-4" / "id-6" -> what the node probe gives
  // When set, it replaces the answers table, so a test can block a probe, move the clock or read
  // the probe's context.
  std::function<RoutePtr(const runtime::Context&, const data::Node&, int v)> probe;
  // Left empty, every check comes back null, and a path that needs one is not kept.
  std::function<RoutePtr(const runtime::Context&, const data::NodeRoute*)> verify;
  std::function<bool()> silent;
  std::vector<std::string> probed, verified, cleared, stored, events, notes;
  std::vector<adapter::FailedRelayReport> reports;
  std::map<std::string, float> rtt_snapshot;
  std::shared_ptr<OptimizeRunner> runner;

  // This context plays the coordinator's and is separate from the one given to Run; once it has
  // ended, the runner starts nothing. Hooks not set here, such as update_nodes, answer empty.
  explicit RunRig(runtime::Context ctx = runtime::Background()) {
    RunHooks h;
    h.ctx = std::move(ctx);
    h.clock = &clock;
    h.progress = &progress;
    h.interface_names = [] { return std::vector<std::string>{"eth0"}; };
    h.nodes = [this] { return nodes; };
    h.optimize_route = [this](const runtime::Context& ctx, const data::OptimizeRequest& req, const data::Node& n) {
      // A run over both versions asks for each one in its own request, so a node R is logged as
      // "R-4" and "R-6".
      int v = req.ip() == 2 ? 6 : 4;
      {
        std::lock_guard lock(mu);
        probed.push_back(n.id() + "-" + std::to_string(v));
      }
      // Called with the mutex released: some scripts lock it themselves, and one blocked at a gate
      // would keep the other probes from being logged.
      if (probe) return probe(ctx, n, v);
      std::lock_guard lock(mu);
      auto it = answers.find(n.id() + "-" + std::to_string(v));
      return it == answers.end() ? nullptr : it->second;
    };
    h.emit = [this](std::string_view name, std::any value) {
      std::string e(name);
      // any_cast on a pointer gives null for another type instead of throwing. Events with a
      // progress record become "optimize:0:probe", the others keep their bare name.
      if (auto* rec = std::any_cast<adapter::Ref<data::Optimize>>(&value); rec && *rec)
        e += ":" + std::to_string((*rec)->progress()) + ":" + (*rec)->phase();
      std::lock_guard lock(mu);
      events.push_back(e);
    };
    h.entry_rtt_snapshot = [this] { return rtt_snapshot; };
    h.server_routes = [this] { return table; };
    h.estimate_iface = [](const data::NodeRoute*, std::string_view) { return std::string("eth0"); };
    h.verify_chain = [this](const runtime::Context& ctx, const data::NodeRoute* chain, std::string_view transport,
                            int count, std::string_view iface) -> RoutePtr {
      {
        std::lock_guard lock(mu);
        verified.push_back(nodeRoutePathKey(chain) + "/" + std::string(transport) + "/" + std::to_string(count) +
                           "/" + std::string(iface));
      }
      // Also called outside the lock, so that several checks can wait at a gate at the same time.
      return verify ? verify(ctx, chain) : nullptr;
    };
    h.fails = &fails;
    h.store = [this](const std::string& key, RelayRoutePtr record, bool commit) {
      std::lock_guard lock(mu);
      stored.push_back(key + (commit ? "" : " (no commit)") + ":" + std::to_string(record->routes_size()));
      return record;
    };
    h.clear = [this](const std::string& key, const std::string& relay, const std::string& addr, int v,
                     const std::string& transport, const std::string& reason) {
      std::lock_guard lock(mu);
      cleared.push_back(key + " " + relay + " " + addr + " " + std::to_string(v) + " " + transport + ": " + reason);
    };
    h.relay_service_silent = [this](const runtime::Context&, const std::string&, const std::string&, int,
                                    const std::string&, const PathList&) { return silent && silent(); };
    // Confirms the silence at once, so a relay that fails the first check is certain to reach the
    // down reaction.
    h.confirm_silent = [](const std::string& key, const std::string& addr, int v, const std::string& transport,
                          RelayRoutePtr record, RunHooks::DownFunc down) { down(key, addr, v, transport, record); };
    h.note_relay_dropped = [this](const std::string& key, const std::string& relay, const std::string& addr,
                                  const std::string& transport, runtime::MonoTime, int64_t paths) {
      std::lock_guard lock(mu);
      notes.push_back("dropped " + key + " " + relay + " " + addr + " " + transport + " " + std::to_string(paths));
    };
    h.ban_dead_server = [this](const std::string& addr) {
      std::lock_guard lock(mu);
      notes.push_back("ban " + addr);
    };
    h.report_failed_relay = [this](adapter::FailedRelayReport r) {
      std::lock_guard lock(mu);
      reports.push_back(r);
    };
    // The runner has to be held by a shared_ptr, because its tasks share ownership of it to stay
    // valid after the call that started them.
    runner = std::make_shared<OptimizeRunner>(std::move(h));
  }
  // Bucket tasks may still run after Optimize returned, and their hooks use this rig's members.
  // The wait sits in the destructor body because the members are destroyed only after it.
  ~RunRig() { EXPECT_TRUE(Eventually([&] { return runner->RunningTasks() == 0; })); }

  // ip 0 probes both versions, 1 only IPv4 and 2 only IPv6. The rest of the request keeps its
  // defaults, which take in every node.
  adapter::RelayRouteMap Run(int ip, runtime::Context ctx = runtime::Background()) {
    data::OptimizeRequest req;
    req.set_ip(static_cast<data::OptimizeIP>(ip));
    return runner->Optimize(ctx, req, nullptr);
  }
  std::vector<std::string> Keys(const adapter::RelayRouteMap& m) {
    std::vector<std::string> out;
    for (const auto& [k, r] : m) out.push_back(k + ":" + std::to_string(r->routes_size()));
    return out;
  }
  // The first hop's address tells routes apart, so tests store markers such as "stale" or "kept"
  // in its place; "-" means nothing is stored under the key.
  std::string NodeRoute(const std::string& key) {
    auto r = runner->NodeRoutes().Load(key);
    return r ? r->hops(0).ip() : "-";
  }
};

using Strings = std::vector<std::string>;

// A probe without a reply removes the stored route of its version, while a version that was not
// probed keeps its own. With ip 2, E-ipv4 therefore stays "stale", but the bare E goes because E
// gave no answer in this run.
TEST(OptimizeRun, NodeKeysDirectBucketsAndProgress) {
  struct Case {
    int ip;
    Strings keys;     // R-ipv4, R-ipv6, R, E-ipv4, E
    // Both versions over two nodes make 2 x 2 = 4, with E counted for IPv6 although it has no such
    // address; IPv6 alone makes 1 x 2 = 2.
    int probe_total;  // versions x items
    Strings buckets;
    Strings cleared;
  } cases[] = {
      {0, {"10.0.0.9", "-", "10.0.0.9", "-", "-"}, 4, {"R-ipv4-tcp:1", "R-ipv4-udp:1"},
       {"R-ipv6-udp R 2001:db8::9 6 udp: no candidate paths", "R-ipv6-tcp R 2001:db8::9 6 tcp: no candidate paths"}},
      {2, {"-", "2001:db8::9", "2001:db8::9", "stale", "-"}, 2, {"R-ipv6-tcp:1", "R-ipv6-udp:1"},
       {"R-ipv4-udp R 10.0.0.9 4 udp: no candidate paths", "R-ipv4-tcp R 10.0.0.9 4 tcp: no candidate paths"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    RunRig rig;
    rig.nodes = {{"R", RunServer("R", "10.0.0.9", data::NODE_FLAG_RELAY, "2001:db8::9")},
                 {"E", RunServer("E", "10.0.0.1", data::NODE_FLAG_EDGE)}};
    rig.answers = {{"R-4", RunAnswer("10.0.0.9", 30)}, {"R-6", RunAnswer("2001:db8::9", 20)}};
    if (c.ip == 0) rig.answers.erase("R-6");  // the IPv6 probe ran and got no reply
    for (const char* k : {"R-ipv6", "E-ipv4", "E"}) rig.runner->NodeRoutes().Store(k, RunAnswer("stale", 1));
    auto routes = rig.Run(c.ip);

    Strings keys;
    for (const char* k : {"R-ipv4", "R-ipv6", "R", "E-ipv4", "E"}) keys.push_back(rig.NodeRoute(k));
    EXPECT_EQ(keys, c.keys);
    auto sorted = rig.cleared;
    EXPECT_EQ(rig.Keys(routes), c.buckets);
    EXPECT_EQ(sorted.size(), c.cleared.size());
    // Buckets run side by side and clear in no fixed order, so each expected entry is looked up
    // instead of compared by position.
    for (const auto& want : c.cleared) EXPECT_NE(std::find(sorted.begin(), sorted.end(), want), sorted.end()) << want;
    EXPECT_TRUE(rig.verified.empty());  // a direct path needs no check

    auto rec = rig.progress.get();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->probe_total(), c.probe_total);
    EXPECT_EQ(rec->probe_completed(), c.probe_total);
    // R has two addresses and two transports, so 2 x 2 = 4 buckets in both cases. Those of a
    // version that was not probed, and those without candidates, count as completed too.
    EXPECT_EQ(rec->verify_total(), 4);
    EXPECT_EQ(rec->verify_completed(), 4);
    EXPECT_TRUE(rec->is_complete());
    EXPECT_EQ(rec->progress(), 100);
  }
}

// An empty answer that arrives after the deadline says nothing about the node, so it must not
// delete stored routes the way a probe without a reply does in time.
TEST(OptimizeRun, CutShortRunKeepsStoredRoutes) {
  RunRig rig;
  rig.nodes = {{"R", RunServer("R", "10.0.0.9", data::NODE_FLAG_RELAY)}, {"E", RunServer("E", "10.0.0.1", data::NODE_FLAG_EDGE)}};
  for (const char* k : {"R-ipv4", "R", "E-ipv4", "E"}) rig.runner->NodeRoutes().Store(k, RunAnswer("kept", 5));
  auto [ctx, cancel] =
      runtime::WithTimeout(runtime::WithClock(runtime::Background(), rig.clock), std::chrono::seconds(1), &rig.clock);
  // Every probe outlasts the run's deadline and comes back empty.
  rig.probe = [&](const runtime::Context&, const data::Node&, int) -> RoutePtr {
    // Two seconds against a limit of one: the first probe to get here already ends the run,
    // whichever node it is for.
    rig.clock.Advance(std::chrono::seconds(2));
    return nullptr;
  };
  auto routes = rig.Run(1, ctx);
  cancel();
  for (const char* k : {"R-ipv4", "R", "E-ipv4", "E"}) EXPECT_EQ(rig.NodeRoute(k), "kept") << k;
  EXPECT_TRUE(routes.empty());
  EXPECT_TRUE(rig.cleared.empty());  // no bucket started once the run had ended
  auto rec = rig.progress.get();
  ASSERT_TRUE(rec);
  // The record is closed even though the run was cut short; otherwise a reader would see it
  // running forever.
  EXPECT_TRUE(rec->is_complete());
  EXPECT_EQ(rec->probe_total(), 2);
}

TEST(OptimizeRun, NoItemsStillAssemblesFromStoredRoutes) {
  RunRig rig;
  rig.nodes = {{"R", RunServer("R", "10.0.0.9", data::NODE_FLAG_RELAY)}};
  rig.runner->NodeRoutes().Store("R-ipv4", RunAnswer("10.0.0.9", 30));
  data::OptimizeRequest req;
  // A specific selection with no items selects no node, unlike the default selection, so the one
  // stored route is all the assembly has to work with.
  req.set_selection(data::OPTIMIZE_SELECTION_SPECIFIC);
  req.set_ip(static_cast<data::OptimizeIP>(1));
  auto routes = rig.runner->Optimize(runtime::Background(), req, nullptr);
  EXPECT_TRUE(rig.probed.empty());
  EXPECT_EQ(rig.Keys(routes), (Strings{"R-ipv4-tcp:1", "R-ipv4-udp:1"}));
  auto rec = rig.progress.get();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->probe_total(), 0);
  EXPECT_TRUE(rec->is_complete());
}

// An edge-only relay: its path enters at E and is checked end to end.
struct EdgeNet : RunRig {
  EdgeNet() {
    // R2 has no scripted answer, so its own probe gets no reply and the leg from E is the only way
    // to reach it.
    nodes = {{"E", RunServer("E", "10.0.0.1", data::NODE_FLAG_EDGE)},
             {"R2", RunServer("R2", "10.0.0.20", data::NODE_FLAG_RELAY)}};
    answers = {{"E-4", RunAnswer("10.0.0.1", 20, true, false)}};  // E answers over UDP only
    table = {RunLeg("E", "R2", 10)};
  }
};

TEST(OptimizeRun, EdgeOnlyRelayGetsCheckedTwoHopRoute) {
  EdgeNet rig;
  // The fake answers with the entry hop alone, yet the result below has both hops: the hops come
  // from the candidate and the latency from the check. 33 is neither the probe's 20 nor 20 + 10
  // with the leg, so its source is plain.
  rig.verify = [](const runtime::Context&, const data::NodeRoute* chain) -> RoutePtr {
    return RunAnswer(chain->hops(0).ip(), 33);
  };
  auto routes = rig.Run(1);
  ASSERT_EQ(rig.Keys(routes), Strings{"R2-ipv4-udp:1"});
  const auto& path = routes.at("R2-ipv4-udp")->routes(0);
  EXPECT_EQ(nodeRoutePathKey(&path), "10.0.0.1->10.0.0.20");
  EXPECT_EQ(path.avg_latency(), 33);  // the checked figure, not the estimate
  EXPECT_EQ(rig.verified, Strings{"10.0.0.1->10.0.0.20/udp/1/eth0"});
  EXPECT_EQ(rig.stored, Strings{"R2-ipv4-udp:1"});
  EXPECT_EQ(rig.cleared, Strings{"R2-ipv4-tcp R2 10.0.0.20 4 tcp: no candidate paths"});
}

TEST(OptimizeRun, NonCommittingRunStoresNothing) {
  EdgeNet rig;
  rig.verify = [](const runtime::Context&, const data::NodeRoute* chain) { return RunAnswer(chain->hops(0).ip(), 33); };
  // Without commit the store hook is still called, told not to commit. The tcp bucket has no
  // candidates here either, but this time nothing is cleared.
  auto ctx = runtime::WithValue(runtime::Background(), assembleCommitKey, false);
  ctx = runtime::WithValue(ctx, optimizeRelayScopeKey, RelayScope{{"R2", true}});
  auto routes = rig.Run(1, ctx);
  EXPECT_EQ(rig.Keys(routes), Strings{"R2-ipv4-udp:1"});
  EXPECT_EQ(rig.stored, Strings{"R2-ipv4-udp (no commit):1"});
  EXPECT_TRUE(rig.cleared.empty());
  EXPECT_FALSE(rig.progress.get());  // a scoped run leaves the record alone
}

// A first silent check does not hold the route back: it is stored and returned, and only the
// confirmed silence clears it, notes the drop, bans the address and reports the relay.
TEST(OptimizeRun, SilentRelayStoredThenDropped) {
  RunRig rig;
  rig.nodes = {{"R", RunServer("R", "10.0.0.9", data::NODE_FLAG_RELAY)}};
  rig.answers = {{"R-4", RunAnswer("10.0.0.9", 30, true, false)}};
  rig.silent = [] { return true; };
  rig.runner->NodeRoutes().Store("R", RunAnswer("10.0.0.9", 30));
  auto routes = rig.Run(1);
  EXPECT_EQ(rig.Keys(routes), Strings{"R-ipv4-udp:1"});
  // The checks below read the clear, the note and the ban without waiting again, so they count on
  // the report coming last.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(rig.mu);
    return rig.reports.size() == 1;
  }));
  std::lock_guard lock(rig.mu);
  EXPECT_EQ(rig.stored, Strings{"R-ipv4-udp:1"});
  std::sort(rig.cleared.begin(), rig.cleared.end());
  EXPECT_EQ(rig.cleared, (Strings{"R-ipv4-tcp R 10.0.0.9 4 tcp: no candidate paths",
                                  "R-ipv4-udp R 10.0.0.9 4 udp: relay service did not answer"}));
  EXPECT_EQ(rig.notes, (Strings{"dropped R-ipv4-udp R 10.0.0.9 udp 1", "ban 10.0.0.9"}));
  const auto& r = rig.reports[0];
  EXPECT_EQ(r.RelayID, "R");
  EXPECT_EQ(r.RelayAddr, "10.0.0.9");
  EXPECT_EQ(r.Kind, "service-down");
  EXPECT_EQ(r.Trigger, "optimize");
  EXPECT_EQ(r.Network, "udp");
  EXPECT_TRUE(r.EchoAnswered);
  EXPECT_EQ(r.PathsChecked, 1);
  // The single path goes straight to the relay, so one path was checked and none of them through
  // an edge.
  EXPECT_EQ(r.EdgePathsChecked, 0);
}

// Ten relays behind one edge, each over tcp and udp, make 20 buckets that all need a check. Eight
// are held at the gate until the run's time is up, and the other twelve never get a slot.
TEST(OptimizeRun, EightBucketsAtATimeAndTheWaitEnds) {
  RunRig rig;
  rig.nodes = {{"E", RunServer("E", "10.0.0.1", data::NODE_FLAG_EDGE)}};
  rig.answers = {{"E-4", RunAnswer("10.0.0.1", 20)}};
  for (int i = 0; i < 10; i++) {
    std::string id = "R" + std::to_string(i);
    rig.nodes[id] = RunServer(id, "10.0.1." + std::to_string(i + 1), data::NODE_FLAG_RELAY);
    rig.table.push_back(RunLeg("E", id, 10, true));
  }
  RunGate gate;
  rig.verify = [&](const runtime::Context&, const data::NodeRoute*) -> RoutePtr {
    gate.Pass();
    return nullptr;
  };
  // Run blocks this thread until the fake time passes, so the clock has to be moved from another
  // one.
  std::thread advancer([&] {
    // Once the eight slots are taken and the wait is armed (the run's
    // deadline and the wait's timer), the run's 45 s and the 3 s grace pass.
    if (Eventually([&] { return gate.Waiting() == kBucketSlots && rig.clock.PendingTimers() >= 2; }))
      rig.clock.Advance(std::chrono::seconds(48));
    else
      gate.Open();
  });
  auto routes = rig.Run(1);
  advancer.join();
  EXPECT_TRUE(routes.empty());
  auto rec = rig.progress.get();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->verify_total(), 20);
  EXPECT_EQ(rec->verify_completed(), 20);  // the missing steps added at once
  EXPECT_TRUE(rec->is_complete());
  gate.Open();
  // gate was declared after rig and is destroyed before it, so the held checks must be gone here;
  // the wait in the rig's destructor would come too late.
  EXPECT_TRUE(Eventually([&] { return rig.runner->RunningTasks() == 0; }));
  {
    std::lock_guard lock(gate.mu);
    EXPECT_EQ(gate.most, kBucketSlots);
  }
  std::lock_guard lock(rig.mu);
  EXPECT_EQ(rig.verified.size(), size_t(kBucketSlots));  // the others gave up when the run ended
  // The eight released checks came back null, so their buckets clear; the twelve that gave up
  // clear nothing.
  EXPECT_EQ(rig.cleared.size(), size_t(kBucketSlots));   // late buckets still clear
}

TEST(OptimizeRun, FullRunOnceAtATime) {
  RunRig rig;
  rig.nodes = {{"R", RunServer("R", "10.0.0.9", data::NODE_FLAG_RELAY)}};
  rig.answers = {{"R-4", RunAnswer("10.0.0.9", 30)}};
  rig.rtt_snapshot = {{"eth0|R|ipv4|udp", 30}};
  RunGate gate;
  rig.probe = [&](const runtime::Context&, const data::Node& n, int v) -> RoutePtr {
    gate.Pass();
    std::lock_guard lock(rig.mu);
    // A missing entry is inserted as null by operator[], which is why the lock is needed; R-6 has
    // no answer and counts as no reply.
    return rig.answers[n.id() + "-" + std::to_string(v)];
  };
  rig.runner->StartOptimizing(false);
  EXPECT_TRUE(rig.runner->optimizeRunning());
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() > 0; }));
  // The first run is known to be held at the gate, so this call surely meets a raised running
  // flag.
  rig.runner->StartOptimizing(true);  // only re-emits the record
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return !rig.runner->optimizeRunning(); }));
  EXPECT_TRUE(rig.runner->initialOptimizeDone());
  std::lock_guard lock(rig.mu);
  std::sort(rig.probed.begin(), rig.probed.end());
  // Both versions are probed although R has no IPv6 address.
  EXPECT_EQ(rig.probed, (Strings{"R-4", "R-6"}));  // once: the second start probed nothing
  ASSERT_GE(rig.events.size(), 5u);
  EXPECT_EQ(rig.events[0], "optimize:0:probe");
  EXPECT_EQ(rig.events.back(), "optimize:100:done");
  auto has = [&](const std::string& e) { return std::count(rig.events.begin(), rig.events.end(), e); };
  EXPECT_EQ(has("relay-routes"), 1);
  EXPECT_EQ(has("iface-entry-rtt"), 2);  // before the assembly and at the end
}

// A full run asked once the coordinator's context ended (by the user, on a
// coordinator the caller still holds) starts nothing: its hooks would reach
// into the coordinator after the caller let it go.
TEST(OptimizeRun, NoFullRunOnceTheContextEnded) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  // The rig is given the cancellable context as the coordinator's, which is the one
  // StartOptimizing has to look at.
  RunRig rig(ctx);
  rig.nodes = {{"R", RunServer("R", "10.0.0.9", data::NODE_FLAG_RELAY)}};
  rig.answers = {{"R-4", RunAnswer("10.0.0.9", 30)}};
  cancel();
  ASSERT_EQ(rig.runner->RunningTasks(), 0);  // the close finds nothing running
  rig.runner->StartOptimizing(true);
  EXPECT_FALSE(rig.runner->optimizeRunning());
  ASSERT_TRUE(Eventually([&] { return rig.runner->RunningTasks() == 0; }));
  std::lock_guard lock(rig.mu);
  EXPECT_EQ(rig.probed, Strings{});
  EXPECT_EQ(rig.events, Strings{});
}

// The one-node test and the runs by selection come on the user's thread: a
// close that ends the context must find them counted, and none starts after.
TEST(OptimizeRun, UsersCallsAreCountedAndNoneStartsOnceTheContextEnded) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  RunRig rig(ctx);
  rig.nodes = {{"nyc", RunServer("nyc", "10.0.0.2", data::NODE_FLAG_EDGE)}};
  RunGate gate;
  rig.probe = [&](const runtime::Context&, const data::Node&, int) -> RoutePtr {
    gate.Pass();
    return nullptr;
  };
  // The call returns only after its probes, so it needs its own thread while the test looks at the
  // task count.
  std::thread user([&] { rig.runner->OptimizeSpecificNode("nyc"); });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() > 0; }));
  EXPECT_GT(rig.runner->RunningTasks(), 0);  // what the close waits for
  cancel();
  gate.Open();
  user.join();
  ASSERT_TRUE(Eventually([&] { return rig.runner->RunningTasks() == 0; }));

  {
    // The first call left its own entries, which would hide whether the later calls probe or emit
    // anything.
    std::lock_guard lock(rig.mu);
    rig.probed.clear();
    rig.events.clear();
  }
  data::OptimizeRequest global;
  EXPECT_TRUE(rig.runner->OptimizeSpecificNode("nyc").empty());
  EXPECT_TRUE(rig.runner
                  ->OptimizeBySelection(data::OPTIMIZE_SELECTION_GLOBAL, data::OPTIMIZE_PROTOCOL_TCP_UDP,
                                        data::OPTIMIZE_PROTOCOL_IPV4, data::OPTIMIZE_ACCURACY_LOW, {})
                  .empty());
  // The context passed in is still live, so the refusal can only come from the coordinator's ended
  // one.
  EXPECT_TRUE(rig.runner->Optimize(runtime::Background(), global, nullptr).empty());
  EXPECT_EQ(rig.runner->RunningTasks(), 0);
  std::lock_guard lock(rig.mu);
  EXPECT_EQ(rig.probed, Strings{});
  EXPECT_EQ(rig.events, Strings{});
}

TEST(OptimizeRun, NodeTestAndSelections) {
  RunRig rig;
  auto fr = RunServer("fra", "10.0.0.1", data::NODE_FLAG_EDGE);
  // RunServer returns a const node, so the copy is what can be given a country, name and region.
  auto de = std::make_shared<data::Node>(*fr);
  de->set_country("DE");
  de->set_name("Frankfurt");
  de->set_region("eu");
  auto us = std::make_shared<data::Node>(*RunServer("nyc", "10.0.0.2", data::NODE_FLAG_EDGE));
  us->set_country("US");
  us->set_name("New York");
  us->set_region("na");
  rig.nodes = {{"fra", de}, {"nyc", us}};
  std::optional<runtime::Duration> left;
  rig.probe = [&](const runtime::Context& ctx, const data::Node&, int) -> RoutePtr {
    std::lock_guard lock(rig.mu);
    // The fake clock does not move here, so what is left equals the whole timeout: 1 s for the
    // one-node test and 180 s for a run by selection.
    if (auto d = ctx.Deadline()) left = *d - rig.clock.Now();
    return nullptr;
  };
  rig.runner->OptimizeSpecificNode("nyc");
  std::sort(rig.probed.begin(), rig.probed.end());
  EXPECT_EQ(rig.probed, (Strings{"nyc-4", "nyc-6"}));
  EXPECT_EQ(left, std::chrono::seconds(1));

  struct Case {
    // Country, city and region match whatever the letter case, "de" finding "DE". A specific
    // selection is returned as given, with its duplicate and the unknown "gone".
    data::OptimizeSelection sel;
    Strings items, want;
  } cases[] = {
      {data::OPTIMIZE_SELECTION_COUNTRY, {"de"}, {"fra"}},
      {data::OPTIMIZE_SELECTION_CITY, {"NEW YORK"}, {"nyc"}},
      {data::OPTIMIZE_SELECTION_REGIONAL, {"EU", "na"}, {"fra", "nyc"}},
      {data::OPTIMIZE_SELECTION_SPECIFIC, {"nyc", "nyc", "gone"}, {"nyc", "nyc", "gone"}},
      {data::OPTIMIZE_SELECTION_GLOBAL, {}, {"fra", "nyc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(selectionNodeIDs(c.sel, c.items, rig.nodes), c.want) << c.sel;

  rig.probed.clear();
  rig.runner->OptimizeBySelection(data::OPTIMIZE_SELECTION_COUNTRY, data::OPTIMIZE_PROTOCOL_TCP_UDP,
                                  data::OPTIMIZE_PROTOCOL_IPV4, data::OPTIMIZE_ACCURACY_LOW, {"de"});
  EXPECT_EQ(rig.probed, Strings{"fra-4"});
  EXPECT_EQ(left, std::chrono::seconds(180));
}

TEST(OptimizeRun, RelayProbePingsBestOfEitherVersion) {
  NodeMap nodes{{"R", RunServer("R", "10.0.0.9", data::NODE_FLAG_RELAY, "2001:db8::9")},
                {"E", RunServer("E", "10.0.0.1", data::NODE_FLAG_EDGE)}};
  // With no packets received, its 5 ms must not win over the answered routes. The cast is allowed
  // because RunAnswer created the object as non-const.
  auto lost = RunAnswer("10.0.0.9", 5);
  std::const_pointer_cast<data::NodeRoute>(lost)->set_packet_received(0);
  NodeRouteView stored{{"R-ipv4", RunAnswer("10.0.0.9", 40)}, {"R-ipv6", RunAnswer("2001:db8::9", 35)},
                       {"R", lost}, {"E-ipv4", RunAnswer("10.0.0.1", 10)}, {"gone", RunAnswer("10.9.9.9", 1)}};
  // Of R's 40 and 35 the lower stays. E's 10 is left out as edge-only, and "gone" because no such
  // node exists.
  EXPECT_EQ(relayProbePings(stored, nodes), (std::map<std::string, float>{{"R", 35}}));
}

}  // namespace
}  // namespace velkor::coordinator
