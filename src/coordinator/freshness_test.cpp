// The coordinator's freshness wiring: the tunnel's recheck contract, a
// background rebuild published to the relay route sessions and the front
// end, probe figures stored through the probe publication, and the merge
// that lets a first path whose entry stopped answering give way.
#include <gtest/gtest.h>

#include <mutex>

#include "coordinator/coordinator.h"
#include "coordinator/freshness/scope.h"
#include "coordinator/optimize/assembly.h"
#include "coordinator/testing.h"
#include "data/records.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;

// Builds a route with a single path of two hops, the entry and then the relay. The tag is "r"
// whatever key the route is later stored under.
std::shared_ptr<data::RelayRoute> Through(const std::string& entry, float avg, int32_t score) {
  auto r = std::make_shared<data::RelayRoute>();
  r->set_tag("r");
  r->set_addr("10.0.0.9");
  auto* p = r->add_routes();
  p->add_hops()->set_ip(entry);
  p->add_hops()->set_ip("10.0.0.9");
  p->set_avg_latency(avg);
  p->set_score(score);
  p->set_packet_sent(4);
  p->set_packet_received(4);
  return r;
}

// Runs a real Coordinator on a fake clock with the optimizer replaced by a function that returns
// answer. The relay r and the entries e1 and e2 are loaded through the catalogue before each test,
// so a test only stores routes, sets answer and triggers the work.
struct Freshness : ::testing::Test {
  void SetUp() override {
    CoordinatorOptions o;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    o.clock = &clock;
    o.initial_optimize_done = [] { return true; };
    o.optimize_run = [this](const runtime::Context& ctx, Ref<data::OptimizeRequest> request) {
      std::lock_guard lock(mu);
      runs++;
      // Notes what the context of a rebuild says: the run must not commit its own result, and its
      // scope must hold r but not x.
      uncommitted = !assembleShouldCommit(ctx);
      scoped = freshness::relayInScope(ctx, "r") && !freshness::relayInScope(ctx, "x");
      items.assign(request->items().begin(), request->items().end());
      return answer;
    };
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    c = Coordinator::New(ctx, o);
    c->Messages().Listen([this](std::string_view event, const std::any& value) {
      // The any_cast relies on this event carrying a RelayRouteMap; another type would throw.
      if (event != "relay-routes") return;
      std::lock_guard lock(mu);
      events.push_back(std::any_cast<adapter::RelayRouteMap>(value));
    });
    for (auto [id, ip, flags] : {std::tuple{"r", "10.0.0.9", data::NODE_FLAG_RELAY},
                                 std::tuple{"e1", "10.0.0.1", data::NODE_FLAG_EDGE},
                                 std::tuple{"e2", "10.0.0.2", data::NODE_FLAG_EDGE}}) {
      data::Node n;
      n.set_id(id);
      n.set_name(id);
      n.set_ipv4(ip);
      n.set_flags(flags);
      data::SMCMessage m;
      m.set_success(true);
      m.set_payload(n.SerializeAsString());
      // The update goes in as a serialized server message, and a false result means it was
      // accepted.
      ASSERT_FALSE(c->Parts().catalog->HandleNodeUpdate(m));
      // Fresh: the background loop measures nothing here.
      c->Parts().server_refresh->markNodeMeasured(id, "ipv4");
      c->Parts().server_refresh->markNodeMeasured(id, "ipv6");
    }
  }
  void TearDown() override {
    cancel();
    (void)c->Close();
    // Waits for the background tasks to end, because the hooks and the listener capture this
    // fixture and must not run once it is gone.
    EXPECT_TRUE(fakes::Eventually([&] { return c->RunningTasks() == 0; }));
  }
  size_t Events() {
    std::lock_guard lock(mu);
    return events.size();
  }

  runtime::FakeClock clock;
  // Guards what the optimizer hook and the listener write, since events can arrive from another
  // thread.
  std::mutex mu;
  int runs = 0;
  bool uncommitted = false, scoped = false;
  std::vector<std::string> items;
  adapter::RelayRouteMap answer;
  std::vector<adapter::RelayRouteMap> events;
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  // Declared last so that this reference goes before the clock and the mutex that the
  // Coordinator's callbacks use.
  std::shared_ptr<Coordinator> c;
};

TEST_F(Freshness, FailedEntryDialQueuesARecheck) {
  auto* rechecker = adapter::OptionalOf(c.get()).entry_rechecker;
  ASSERT_NE(rechecker, nullptr);
  // An IPv4-mapped IPv6 address, which must still find e1 by its plain IPv4 address and ask for
  // version 4.
  auto addr = common::netip::ParseAddr("::ffff:10.0.0.1");
  ASSERT_TRUE(addr.Ok());
  rechecker->RecheckEntry(*addr);
  // The time is passed in, so the clock stays put. Asking at 4 s finds nothing and does not use up
  // the recheck, which is then due at 5 s.
  EXPECT_FALSE(c->Parts().server_refresh->dueRecheck(clock.Now() + 4s).first);
  auto [node, version] = c->Parts().server_refresh->dueRecheck(clock.Now() + 5s);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->id(), "e1");
  EXPECT_EQ(version, 4);
}

TEST_F(Freshness, RebuildReachesSessionsAndTheFrontEnd) {
  c->Parts().relay_routes.Store("r-ipv4-udp", Through("10.0.0.1", 30, 90));
  std::shared_ptr<adapter::Coordinator> contract = c;
  std::vector<std::string> session;
  contract->Selection().RegisterRelayRouteSession("r-ipv4-udp", "p1", common::uuid::NewV4(), [&](adapter::Ref<data::RelayRoute> r) {
    if (r && r->routes_size() > 0) session.push_back(r->routes(0).hops(0).ip());
  });
  // The entry of the first path was just measured without an answer (no
  // entry route): the first path gives way though its old figures rank best.
  answer["r-ipv4-udp"] = Through("10.0.0.2", 45, 80);
  // Has the best figures of all but belongs to a relay outside the scope, so it must not be
  // stored.
  answer["x-ipv4-udp"] = Through("10.0.0.2", 1, 99);
  c->Parts().server_refresh->queueRelayRebuild({"r-ipv4-udp"});
  c->Parts().server_refresh->serverRefreshTick();
  {
    // The lock is kept to this block because the optimizer hook and Events() take the same mutex;
    // holding it longer would deadlock the test.
    std::lock_guard lock(mu);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(uncommitted);
    EXPECT_TRUE(scoped);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items[0], "r");
  }
  auto stored = c->Parts().relay_routes.Load("r-ipv4-udp");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->routes(0).hops(0).ip(), "10.0.0.2");
  EXPECT_EQ(c->Parts().relay_routes.Load("x-ipv4-udp"), nullptr);
  // Exactly one call with the new entry, already made when the tick returns. The front end event
  // below may come later and is waited for.
  EXPECT_EQ(session, std::vector<std::string>{"10.0.0.2"});
  ASSERT_TRUE(fakes::Eventually([&] { return Events() == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(events[0].count("r-ipv4-udp"), 1u);
  }
  // Within 15 s a second rebuild of the relay is refused.
  c->Parts().server_refresh->queueRelayRebuild({"r"});
  // The fake clock has not moved since the first rebuild, so this tick falls inside the 15 s and
  // the optimizer is not run again.
  c->Parts().server_refresh->serverRefreshTick();
  std::lock_guard lock(mu);
  EXPECT_EQ(runs, 1);
}

TEST_F(Freshness, ProbeFiguresStoredAndPublished) {
  c->Parts().relay_routes.Store("r-ipv4-udp", Through("10.0.0.1", 30, 90));
  charts::ProbedRouteSlot slot;
  // The key joins the hop addresses and has to match the stored path, while Network selects the
  // "udp" route of the relay. The probe then replaces 30 ms and score 90 with 80 ms and 60.
  slot.PathKey = "10.0.0.1->10.0.0.9";
  slot.Latency = 80;
  slot.Network = "udp";
  slot.Score = 60;
  propagateProbeMetrics(c->Parts(), "r", {slot});
  auto stored = c->Parts().relay_routes.Load("r-ipv4-udp");
  ASSERT_TRUE(stored);
  EXPECT_FLOAT_EQ(stored->routes(0).avg_latency(), 80);
  EXPECT_EQ(stored->routes(0).score(), 60);
  EXPECT_TRUE(fakes::Eventually([&] { return Events() == 1; }));

  // Within the second: stored at once, published when the second is up.
  slot.Latency = 90;
  propagateProbeMetrics(c->Parts(), "r", {slot});
  EXPECT_FLOAT_EQ(c->Parts().relay_routes.Load("r-ipv4-udp")->routes(0).avg_latency(), 90);
  // No second has passed on the fake clock, so the new figure is in the store while the front end
  // has still had one event.
  EXPECT_EQ(Events(), 1u);
  clock.Advance(1s);
  EXPECT_TRUE(fakes::Eventually([&] { return Events() == 2; }));
}

}  // namespace
}  // namespace velkor::coordinator
