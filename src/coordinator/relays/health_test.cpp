// Unavailable marks, live chain verification, data-plane failures, the
// failure report queue and the relay route session registries.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "coordinator/optimize/paths.h"
#include "coordinator/relays/testing.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using common::logger::Level;
using common::metadata::ParseSocksaddr;

// Fixture around the simulated world w: its clock, connections, route store, and the events,
// patches and logs it records. A path's chain is silent when its key is in failing and answers
// otherwise, so a test picks the outcome by filling that set. Probing runs on tasks, so a test
// calls w.Settle before it reads results or changes what the tasks read.
struct HealthTest : ::testing::Test {
  World w;
  std::set<std::string> failing;  // path keys whose chain stays silent
  // Atomic because the stubbed verification raises it from the tasks that probe while the test
  // thread reads it.
  std::atomic<int> probes{0};

  // Builds a new instance per call, with marks and rate limits of its own; only w, failing and
  // probes carry over. The hook keeps this, so no probing task may outlive the fixture.
  std::shared_ptr<RelayHealth> Health() {
    RelayHealthHooks h = w.Hooks();
    h.verify_chain = [this](const runtime::Context&, const data::NodeRoute* path, std::string_view, int,
                            std::string_view) -> RoutePtr {
      probes++;
      if (failing.count(nodeRoutePathKey(path))) return nullptr;
      auto r = std::make_shared<data::NodeRoute>();
      r->set_packet_sent(1);
      r->set_packet_received(1);
      // 33 differs from the 20 and 30 the tests give their paths, so a published latency of 33 can
      // only come from a probe.
      r->set_avg_latency(33);
      return r;
    };
    // The diagnosis a failure schedules finds nothing to check.
    h.credentials = [] { return nullptr; };
    // Held by a shared_ptr because RelayHealth derives from enable_shared_from_this, which needs a
    // shared owner before it can hand out references to itself.
    return std::make_shared<RelayHealth>(std::move(h));
  }
};

TEST_F(HealthTest, UnavailableMarksEndWithTheirOwnTimer) {
  auto h = Health();
  // An empty key or a zero duration leaves no mark.
  h->Marks().markRelayRouteUnavailable("", 10s);
  h->Marks().markRelayRouteUnavailable("r-ipv4-udp", 0s);
  EXPECT_FALSE(h->Marks().isRelayRouteUnavailable(""));
  EXPECT_FALSE(h->Marks().isRelayRouteUnavailable("r-ipv4-udp"));

  // Marking a marked key again moves its end. The first mark would end at 10 s; the second, made
  // at 5 s for 20 s, ends at 25 s, and the older timer firing at 10 s must not take it away.
  h->Marks().markRelayRouteUnavailable("r-ipv4-udp", 10s);
  w.clock.Advance(5s);
  h->Marks().markRelayRouteUnavailable("r-ipv4-udp", 20s);  // ends at 25 s
  w.clock.Advance(5s);                               // the first timer fires
  EXPECT_TRUE(h->Marks().isRelayRouteUnavailable("r-ipv4-udp"));
  // 5 + 5 + 14 = 24 s, one second before the end. The next advance reaches 25 s exactly, where the
  // mark no longer counts.
  w.clock.Advance(14s);
  EXPECT_TRUE(h->Marks().isRelayRouteUnavailable("r-ipv4-udp"));
  w.clock.Advance(1s);
  EXPECT_FALSE(h->Marks().isRelayRouteUnavailable("r-ipv4-udp"));

  // Clearing ends a mark at once, here with its full 30 s still to run.
  h->Marks().markRelayRouteUnavailable("r-ipv4-tcp", 30s);
  h->Marks().clearRelayRouteUnavailable("r-ipv4-tcp");
  EXPECT_FALSE(h->Marks().isRelayRouteUnavailable("r-ipv4-tcp"));
}

TEST_F(HealthTest, LiveChainVerification) {
  // The first three paths reach the relay through an entry hop, while direct has the relay as its
  // single hop. A path's key joins its hops with "->", which is the form the failing sets below
  // use.
  const auto a = MakePath({"10.0.0.1", "10.9.0.1"}, 30);
  const auto b = MakePath({"10.0.0.2", "10.9.0.1"}, 30);
  const auto c = MakePath({"10.0.0.3", "10.9.0.1"}, 30);
  const auto direct = MakePath({"10.9.0.1"}, 20);
  struct Case {
    const char* name;
    std::string network;
    std::vector<data::NodeRoute> paths;
    std::set<std::string> failing;
    bool live;
    int probes;
    int kept;  // paths of the published patch; -1 none
    const char* event;
    bool marked;
  };
  // Paths with an entry hop are probed and direct ones are not, yet a direct one counts as kept:
  // direct beside a failing a costs 1 probe and keeps 1 of 2. Some silent paths trim a udp route
  // but leave a tcp route as it is. When no path is left, either network gets the mark instead of
  // a patch.
  const Case cases[] = {
      {"direct paths only", "udp", {direct, direct}, {}, false, 0, -1, nullptr, false},
      {"udp trims a failing path", "udp", {a, b, c}, {"10.0.0.2->10.9.0.1"}, false, 3, 2, "chain-verify-trim", false},
      {"tcp never trims", "tcp", {a, b, c}, {"10.0.0.2->10.9.0.1"}, false, 3, -1, nullptr, false},
      {"all failing marks", "udp", {a, b}, {"10.0.0.1->10.9.0.1", "10.0.0.2->10.9.0.1"}, false, 2, -1,
       "chain-verify-unavailable", true},
      {"all failing over tcp marks too", "tcp", {a}, {"10.0.0.1->10.9.0.1"}, false, 1, -1,
       "chain-verify-unavailable", true},
      {"a failing path beside a direct one", "udp", {direct, a}, {"10.0.0.1->10.9.0.1"}, false, 1, 1,
       "chain-verify-trim", false},
      {"live paths on the relay", "udp", {a}, {"10.0.0.1->10.9.0.1"}, true, 0, -1, nullptr, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The world outlives the cases, so what the last one recorded is cleared. The 4 s limit per
    // key needs no reset, as h is new in each round.
    w.store.clear();
    w.events.clear();
    w.patches.clear();
    w.conns.clear();
    // Changed only after the Settle that ends the previous round, since probing tasks read this
    // set without a lock.
    failing = tc.failing;
    probes = 0;
    auto route = MakeRelayRoute("r1", "10.9.0.1", tc.paths);
    // An open connection that holds this route makes its paths live, and the case then expects no
    // probe at all. Its last download stays at the zero time: carrying the route is enough,
    // without having received anything.
    if (tc.live) w.conns.push_back({"r1", false, 0, route});
    auto h = Health();
    // The IPv4 destination and the network choose the key, here r1-ipv4-udp or r1-ipv4-tcp.
    h->scheduleLiveRelayChainVerify("r1", ParseSocksaddr("203.0.113.5:27015"), tc.network, route);
    ASSERT_TRUE(w.Settle(*h));
    EXPECT_EQ(probes.load(), tc.probes);
    if (tc.kept < 0) {
      EXPECT_TRUE(w.patches.empty());
    } else {
      ASSERT_EQ(w.patches.size(), 1u);
      auto it = w.patches[0].find("r1-ipv4-udp");
      ASSERT_NE(it, w.patches[0].end());
      EXPECT_EQ(it->second->routes_size(), tc.kept);
      EXPECT_EQ(it->second->tag(), "r1");
      EXPECT_EQ(it->second->addr(), "10.9.0.1");
      // A probed path is published with its measured 33, while a direct one, never probed, keeps
      // its own 20.
      EXPECT_EQ(it->second->routes(0).avg_latency(), tc.paths[0].hops_size() == 1 ? 20 : 33);
    }
    auto events = w.Events();
    if (!tc.event) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].Kind, tc.event);
      EXPECT_EQ(events[0].RouteTag, "r1");
      // A trim event carries a count in Destination, such as "kept 2/3 paths", where the
      // unavailable event carries the real destination.
      if (std::string(tc.event) == "chain-verify-trim") {
        EXPECT_EQ(events[0].Destination,
                  "kept " + std::to_string(tc.kept) + "/" + std::to_string(tc.paths.size()) + " paths");
      } else {
        EXPECT_EQ(events[0].Destination, "203.0.113.5:27015");
        EXPECT_EQ(events[0].IsTCP, tc.network == "tcp");
      }
    }
    EXPECT_EQ(h->Marks().isRelayRouteUnavailable("r1-ipv4-" + tc.network), tc.marked);
    // The clock has not moved since the failure asked for a diagnosis, so a second request for the
    // same relay is turned away.
    if (tc.marked) {
      // The mark lasts 45 s, and a diagnosis was started with the reason.
      EXPECT_FALSE(h->scheduleRelayDiagnosis("r1", "again"));
      w.clock.Advance(44s);
      EXPECT_TRUE(h->Marks().isRelayRouteUnavailable("r1-ipv4-" + tc.network));
      w.clock.Advance(1s);
      EXPECT_FALSE(h->Marks().isRelayRouteUnavailable("r1-ipv4-" + tc.network));
    }
    // Waits out what the failure and the clock advances started, before the next round clears the
    // world under it.
    ASSERT_TRUE(w.Settle(*h));
  }
}

TEST_F(HealthTest, LiveVerificationRunsOncePer4sPerKey) {
  auto h = Health();
  auto route = MakeRelayRoute("r1", "10.9.0.1", {MakePath({"10.0.0.1", "10.9.0.1"}, 30)});
  auto v6 = ParseSocksaddr("[2001:db8::1]:443");
  // The route has one path, so a verification that runs costs one probe. "UDP" adds none beside
  // "udp", and neither do icmp, an empty relay id or a null route.
  for (auto net : {"udp", "UDP", "tcp", "icmp"}) h->scheduleLiveRelayChainVerify("r1", v6, net, route);
  h->scheduleLiveRelayChainVerify("", v6, "udp", route);
  h->scheduleLiveRelayChainVerify("r1", v6, "udp", nullptr);
  ASSERT_TRUE(w.Settle(*h));
  EXPECT_EQ(probes.load(), 2);  // r1-ipv6-udp and r1-ipv6-tcp
  // Refused at 0 s, as the udp run above has just used the key; allowed again at exactly 4 s.
  EXPECT_FALSE(h->tryBeginLiveChainVerify("r1-ipv6-udp"));
  w.clock.Advance(4s);
  EXPECT_TRUE(h->tryBeginLiveChainVerify("r1-ipv6-udp"));
}

// Once the coordinator's context has ended its parts may go at any time:
// no task is started that would call back into them.
TEST_F(HealthTest, NothingStartsOnceTheContextEnded) {
  auto h = Health();
  w.cancel();
  auto route = MakeRelayRoute("r1", "10.9.0.1", {MakePath({"10.0.0.1", "10.9.0.1"}, 30)});
  h->scheduleLiveRelayChainVerify("r1", ParseSocksaddr("203.0.113.5:27015"), "udp", route);
  // Read before Settle, which would wait for a started task and so hide it.
  EXPECT_EQ(h->RunningTasks(), 0);
  ASSERT_TRUE(w.Settle(*h));
  EXPECT_EQ(probes.load(), 0);
}

TEST_F(HealthTest, ReceivingConnectionBlocksTheDataPlaneMark) {
  auto h = Health();
  w.store["r1-ipv4-udp"] = MakeRelayRoute("r1", "10.9.0.1", {});
  // Only the first connection counts for r1: the second is on another relay and the third is
  // closed. That is why the log line says 1 connection.
  w.conns = {{"r1", false, 4096, nullptr, w.clock.Now()},
             {"r2", false, 1, nullptr, w.clock.Now()},
             {"r1", true, 10, nullptr, w.clock.Now()}};
  auto dest = ParseSocksaddr("198.51.100.7:3074");
  h->MarkRelayDataPlaneUnreachable("r1", dest, "udp", "dial-timeout");
  EXPECT_FALSE(h->Marks().isRelayRouteUnavailable("r1-ipv4-udp"));
  EXPECT_EQ(w.log->Containing(Level::kDebug, "relay data-plane check failed relay=r1 udp reason=dial-timeout — "
                                             "not marking, 1 connection(s) receiving on it")
                .size(),
            1u);
  // Receiving is now: 4.9 s after its last download it still blocks, at 5 s
  // (a session gone quiet, the closed one beside it never counted) no more.
  w.clock.Advance(4900ms);
  h->MarkRelayDataPlaneUnreachable("r1", dest, "udp", "dial-timeout");
  EXPECT_FALSE(h->Marks().isRelayRouteUnavailable("r1-ipv4-udp"));
  w.clock.Advance(100ms);
  // The upper-case network still lands on the key r1-ipv4-udp, and the empty reason is logged as
  // data-plane-unreachable.
  h->MarkRelayDataPlaneUnreachable("r1", dest, "UDP", "");
  EXPECT_TRUE(h->Marks().isRelayRouteUnavailable("r1-ipv4-udp"));
  EXPECT_EQ(w.log->Containing(Level::kWarn, "relay data-plane unreachable relay=r1 udp addr=10.9.0.1 "
                                            "reason=data-plane-unreachable — marking unavailable for 45s")
                .size(),
            1u);
  // One event in total: the two calls that were held back by the receiving connection sent none.
  auto events = w.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "data-plane-unreachable");
  EXPECT_EQ(events[0].Entry, "10.9.0.1");
  EXPECT_FALSE(events[0].IsTCP);
  // Already marked: nothing more.
  h->MarkRelayDataPlaneUnreachable("r1", dest, "udp", "dial-refused");
  EXPECT_EQ(w.Events().size(), 1u);
  // The mark also starts a diagnosis, whose task has to end while w still exists.
  ASSERT_TRUE(w.Settle(*h));
}

// A report with every checked field set. The two path counts differ, 3 and 2, so swapped fields
// would show.
adapter::FailedRelayReport Failure(std::string relay, std::string kind = "service-down",
                                   std::string trigger = "dial-timeout") {
  adapter::FailedRelayReport f;
  f.RelayID = std::move(relay);
  f.RelayAddr = "10.9.0.1";
  f.Kind = std::move(kind);
  f.Trigger = std::move(trigger);
  f.EchoAnswered = true;
  f.PathsChecked = 3;
  f.EdgePathsChecked = 2;
  return f;
}

TEST_F(HealthTest, FailureReportFieldsAndKinds) {
  auto h = Health();
  h->ReportFailedRelay(Failure("r1"));
  ASSERT_TRUE(w.Settle(*h));
  h->ReportFailedRelay(Failure("r2", "unreachable", "lost-session"));
  ASSERT_TRUE(w.Settle(*h));
  // None of these three is sent: a relay judged fine, a report without a relay id, and one made
  // while statistics are off.
  h->ReportFailedRelay(Failure("r3", "fine"));
  h->ReportFailedRelay(Failure(""));
  w.stats_on = false;
  h->ReportFailedRelay(Failure("r4"));
  ASSERT_TRUE(w.Settle(*h));
  auto sent = w.Sent();
  ASSERT_EQ(sent.size(), 2u);
  const auto& r = sent[0];
  // A UUID as text: 32 hex digits and 4 hyphens.
  EXPECT_EQ(r.report_id().size(), 36u);
  EXPECT_EQ(r.device_hash(), "dev-1");
  EXPECT_EQ(r.app_version(), "1.2.3");
  EXPECT_EQ(r.client_version(), "unknown");
  EXPECT_EQ(r.os(), "windows");
  EXPECT_EQ(r.at(), std::chrono::duration_cast<std::chrono::milliseconds>(w.clock.Wall().time_since_epoch()).count());
  // Equal because the clock stood still between making and sending the report; a later attempt
  // moves sent_at alone.
  EXPECT_EQ(r.sent_at(), r.at());
  EXPECT_EQ(r.relay_id(), "r1");
  EXPECT_EQ(r.relay_addr(), "10.9.0.1");
  EXPECT_EQ(r.server_version_id(), 7u);
  EXPECT_EQ(r.server_version_port(), 7443);
  EXPECT_EQ(r.kind(), data::RELAY_FAILURE_SERVICE_DOWN);
  EXPECT_EQ(r.trigger(), "dial-timeout");
  EXPECT_EQ(r.network(), "");
  EXPECT_TRUE(r.echo_answered());
  EXPECT_EQ(r.paths_checked(), 3u);
  EXPECT_EQ(r.edge_paths_checked(), 2u);
  EXPECT_EQ(sent[1].kind(), data::RELAY_FAILURE_UNREACHABLE);
  EXPECT_NE(sent[0].report_id(), sent[1].report_id());
}

TEST_F(HealthTest, FailureQueueDedupesCapsAndAges) {
  RelayFailureQueue q;
  // Makes a report with nothing but its creation time in milliseconds, the value its age is
  // measured from.
  auto at = [&](runtime::WallTime t) {
    auto r = std::make_shared<data::RelayFailureReport>();
    r->set_at(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
    return r;
  };
  runtime::WallTime t0 = w.clock.Wall();
  EXPECT_TRUE(q.add("r|service-down|x|", at(t0), t0));
  // A refused report does not renew its key: had this one at 299 s done so, the add at 300 s would
  // be refused too.
  EXPECT_FALSE(q.add("r|service-down|x|", at(t0 + 299s), t0 + 299s));
  EXPECT_TRUE(q.add("r|service-down|x|", at(t0 + 300s), t0 + 300s));
  // Forgetting a key after 300 s leaves its queued report in place, so both wait.
  EXPECT_EQ(q.size(), 2u);

  RelayFailureQueue full;
  std::vector<RelayFailureQueue::ReportPtr> all;
  for (int i = 0; i < 51; i++) {
    all.push_back(at(t0));
    all.back()->set_relay_id("r" + std::to_string(i));
    // An add succeeds even when it pushes the oldest report out, as the 51st does here.
    ASSERT_TRUE(full.add("k" + std::to_string(i), all.back(), t0));
  }
  EXPECT_EQ(full.size(), 50u);
  EXPECT_EQ(full.next(t0), all[1]);  // the oldest went
  // A report older than 1800 s when its turn comes is dropped unsent.
  EXPECT_EQ(full.next(t0 + 1800s), all[1]);
  EXPECT_EQ(full.next(t0 + 1801s), nullptr);
  EXPECT_EQ(full.size(), 0u);

  // done removes only the front.
  RelayFailureQueue two;
  auto a = at(t0), b = at(t0);
  two.add("a", a, t0);
  two.add("b", b, t0);
  // Reports are told apart by pointer, not content: a and b hold the same time, and b is ignored
  // because a is in front.
  two.done(b);
  EXPECT_EQ(two.size(), 2u);
  two.done(a);
  EXPECT_EQ(two.next(t0), b);
}

TEST_F(HealthTest, UnsentReportWaitsForTheNextSender) {
  auto h = Health();
  int calls = 0;
  // The first attempt fails in transport, which keeps the report queued. Later, r2 is refused by
  // the server and anything else is accepted; both outcomes take the report off the queue.
  w.answer = [&](const data::RelayFailureReport& r) {
    calls++;
    if (calls == 1) return ReportOutcome{common::exceptions::New("request timeout after 1m0s"), false, ""};
    if (r.relay_id() == "r2") return ReportOutcome{{}, false, "bad relay"};
    return ReportOutcome{{}, true, ""};
  };
  h->ReportFailedRelay(Failure("r1"));
  ASSERT_TRUE(w.Settle(*h));
  EXPECT_EQ(h->Failures().size(), 1u);
  EXPECT_EQ(w.log->Containing(Level::kDebug, "relay failure report: send: request timeout after 1m0s").size(), 1u);
  w.clock.Advance(2s);
  // Queuing r2 starts a sender that works from the oldest on, so r1 goes out a second time before
  // r2. That makes three sends for two reports.
  h->ReportFailedRelay(Failure("r2"));
  ASSERT_TRUE(w.Settle(*h));
  auto sent = w.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].relay_id(), "r1");
  EXPECT_EQ(sent[1].sent_at() - sent[1].at(), 2000);  // sent_at is the latest attempt
  EXPECT_EQ(sent[2].relay_id(), "r2");
  EXPECT_EQ(w.log->Containing(Level::kDebug, "relay failure report: server rejected " + sent[2].report_id() +
                                              ": bad relay")
                .size(),
            1u);
  EXPECT_EQ(h->Failures().size(), 0u);
  // Without the server: queued, not sent.
  w.can_sync = false;
  h->ReportFailedRelay(Failure("r3"));
  ASSERT_TRUE(w.Settle(*h));
  EXPECT_EQ(w.Sent().size(), 3u);
  EXPECT_EQ(h->Failures().size(), 1u);
}

TEST_F(HealthTest, RelayRouteSessions) {
  auto h = Health();
  common::uuid::UUID zero, a = common::uuid::NewV4(), b = common::uuid::NewV4();
  std::vector<std::string> seen;
  auto cb = [&](std::string name) {
    // Records the session's name with the route's tag, or "none" when it is called without a
    // route.
    return [&seen, name](adapter::Ref<data::RelayRoute> r) { seen.push_back(name + (r ? ":" + r->tag() : ":none")); };
  };
  h->Sessions().RegisterRelayRouteSession("", "p1", a, cb("empty-key"));
  h->Sessions().RegisterRelayRouteSession("r1-ipv4-udp", "p1", zero, cb("zero"));
  h->Sessions().RegisterRelayRouteSession("r1-ipv4-udp", "p1", a, nullptr);
  EXPECT_TRUE(h->Sessions().RouteSessions().keys().empty());
  EXPECT_TRUE(h->Sessions().ProfileSessions().keys().empty());

  h->Sessions().RegisterRelayRouteSession("r1-ipv4-udp", "p1", a, cb("a"));
  h->Sessions().RegisterRelayRouteSession("r1-ipv4-udp", "", b, cb("b"));
  // A null route reaches no session; otherwise seen would also hold "a:none" and "b:none".
  h->Sessions().notifyRelayRouteUpdated("r1-ipv4-udp", nullptr);
  h->Sessions().notifyRelayRouteUpdated("r1-ipv4-udp", MakeRelayRoute("r1", "10.9.0.1", {}));
  // Sorted because the order in which sessions are called is not part of the check. No Settle is
  // needed, as the callbacks have run when notify returns.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a:r1", "b:r1"}));
  seen.clear();
  // A profile change calls the same callback without a route. Session b registered with an empty
  // profile, so it is not reached, and notifying the empty profile reaches nobody.
  h->Sessions().notifyRelayProfileUpdated("p1");
  h->Sessions().notifyRelayProfileUpdated("");
  EXPECT_EQ(seen, (std::vector<std::string>{"a:none"}));

  // The route key stays while b is registered under it, but a was the last session of p1, so that
  // profile's entry goes with it.
  h->Sessions().UnregisterRelayRouteSession("r1-ipv4-udp", "p1", a);
  EXPECT_TRUE(h->Sessions().RouteSessions().has("r1-ipv4-udp"));
  EXPECT_FALSE(h->Sessions().ProfileSessions().has("p1"));
  h->Sessions().UnregisterRelayRouteSession("r1-ipv4-udp", "", b);
  EXPECT_TRUE(h->Sessions().RouteSessions().keys().empty());
}

TEST_F(HealthTest, RouteObserverGetsTheRouteUnderKeyAndTag) {
  RelayHealthHooks hooks = w.Hooks();
  std::vector<std::string> keys;
  hooks.update_route = [&](std::string_view key, RelayRoutePtr) { keys.emplace_back(key); };
  auto h = std::make_shared<RelayHealth>(std::move(hooks));
  h->Sessions().notifyRelayRouteUpdated("r1-ipv4-udp", MakeRelayRoute("r1", "", {}));
  h->Sessions().notifyRelayRouteUpdated("r1-ipv4-tcp", MakeRelayRoute("", "", {}));
  h->Sessions().notifyRelayRouteUpdated("r1", MakeRelayRoute("r1", "", {}));
  // The observer gets the key first and then the tag, unless the tag is empty or equals the key.
  // The three calls therefore give two, one and one entries.
  EXPECT_EQ(keys, (std::vector<std::string>{"r1-ipv4-udp", "r1", "r1-ipv4-tcp", "r1"}));
}

// Sessions of one key come and go on many threads while the key's inner map
// is emptied and made again: no registration is lost.
TEST_F(HealthTest, RegistrationRacesKeepEveryLiveSession) {
  auto h = Health();
  constexpr int kThreads = 8, kRounds = 300;
  // Sized before the threads start, so each writes its own slot and the vector never reallocates
  // under them.
  std::vector<common::uuid::UUID> keep(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        auto id = common::uuid::NewV4();
        h->Sessions().RegisterRelayRouteSession("r1-ipv4-udp", "p1", id, [](adapter::Ref<data::RelayRoute>) {});
        h->Sessions().UnregisterRelayRouteSession("r1-ipv4-udp", "p1", id);
        // Runs at rounds 0, 50 and so on to 250, so callbacks are also walked while other threads
        // add and remove them.
        if (i % 50 == 0) h->Sessions().notifyRelayRouteUpdated("r1-ipv4-udp", MakeRelayRoute("r1", "", {}));
      }
      keep[t] = common::uuid::NewV4();
      // This registration stays. It would be lost if it went into an inner map that another
      // thread's unregister had just emptied and dropped, and fewer than 8 callbacks would remain
      // below.
      h->Sessions().RegisterRelayRouteSession("r1-ipv4-udp", "p1", keep[t], [](adapter::Ref<data::RelayRoute>) {});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(h->Sessions().RouteSessions().callbacks("r1-ipv4-udp").size(), size_t(kThreads));
  EXPECT_EQ(h->Sessions().ProfileSessions().callbacks("p1").size(), size_t(kThreads));
  for (const auto& id : keep) h->Sessions().UnregisterRelayRouteSession("r1-ipv4-udp", "p1", id);
  EXPECT_FALSE(h->Sessions().RouteSessions().has("r1-ipv4-udp"));
}

}  // namespace
}  // namespace velkor::coordinator
