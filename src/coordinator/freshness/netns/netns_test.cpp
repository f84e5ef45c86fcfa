// Probe figures in the multi-leg topology: the client's eth0 and wlan0 reach
// one relay namespace through bridges of 10 ms and 25 ms each way. A live
// session of relay "relay1" runs through two entries: 10.76.3.1 answers at
// once, 10.76.3.2 after an added 40 ms. The route observer's own monitoring
// loop probes both over real echo clients; its rounds go through the
// propagation into a relay route store, published once a second, to the
// relay's session and its connection. A rebuild reaches both as well.
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/control/finder.h"
#include "coordinator/freshness/probemetrics.h"
#include "coordinator/freshness/relayrefresh.h"
#include "coordinator/observer/observer.h"
#include "coordinator/observer/targets.h"
#include "coordinator/optimize/probepublish.h"
#include "coordinator/optimize/probing.h"
#include "data/records.h"
#include "impair/entries_testing.h"
#include "impair/legs.h"
#include "netns/netns.h"
#include "responder.h"

namespace velkor::coordinator::freshness {
namespace {

using namespace std::chrono_literals;
namespace netns = tools::netns;
using tools::impair::LegTopology;

RelayRoutePtr Session(const std::vector<std::string>& entries) {
  auto r = std::make_shared<data::RelayRoute>();
  r->set_tag("relay1");
  for (const auto& e : entries) {
    auto* p = r->add_routes();
    p->add_hops()->set_ip(e);
    p->set_avg_latency(100);
    p->set_packet_sent(4);
    p->set_packet_received(4);
    p->set_score(50);
  }
  return r;
}

class FreshnessNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto t = LegTopology::Create(tools::impair::TwoUplinks("vkfrs"));
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    topo_ = std::move(*t);
    const std::string failed = tools::impair::StartEntries(*topo_, "10.76.3.0/24", {{"10.76.3.1", 0}, {"10.76.3.2", 40}}, responders_);
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void TearDown() override {
    for (auto& r : responders_) r->Stop();
    topo_.reset();
  }

  std::unique_ptr<LegTopology> topo_;
  std::vector<std::unique_ptr<tools::echoresponder::Responder>> responders_;
};

TEST_F(FreshnessNetns, LiveFiguresReachStoreSessionAndConnection) {
  const std::string key = "relay1";
  const std::string store_key = "relay1-ipv4-udp";

  std::mutex mu;  // guards everything below that the tasks touch
  RelayRoutePatch store = {{store_key, Session({"10.76.3.1", "10.76.3.2"})}};
  RelayRoutePtr flow_route = Session({"10.76.3.1", "10.76.3.2"});
  std::vector<RelayRoutePtr> session;       // the relay route session of the store key
  std::vector<RelayRoutePtr> flow_updates;  // the connection's relay route
  std::vector<float> flow_live;
  std::vector<common::control::Interface> ifaces;
  std::shared_ptr<common::control::InterfaceFinder> finder;

  auto each_flow = [&](const std::function<void(const RouteFlow&)>& visit) {
    RouteFlow f;
    {
      std::lock_guard lock(mu);
      f.route = flow_route;
    }
    f.network = "udp";
    f.update_relay_route = [&](RelayRoutePtr r) {
      std::lock_guard lock(mu);
      flow_updates.push_back(r);
      flow_route = r;
    };
    f.apply_live_probe = [&](const ProbedRouteSlot& s) {
      std::lock_guard lock(mu);
      flow_live.push_back(s.Latency);
    };
    visit(f);
  };
  RefreshHooks rh;
  rh.ctx = runtime::Background();
  rh.load = [&](std::string_view k) -> RelayRoutePtr {
    std::lock_guard lock(mu);
    auto it = store.find(std::string(k));
    return it == store.end() ? nullptr : it->second;
  };
  rh.store = [&](const std::string& k, RelayRoutePtr r) {
    std::lock_guard lock(mu);
    store[k] = std::move(r);
  };
  rh.notify_relay_route_updated = [&](const std::string& k, RelayRoutePtr r) {
    std::lock_guard lock(mu);
    if (k == store_key) session.push_back(std::move(r));
  };
  rh.each_flow = each_flow;
  RelayRoutePatch rebuilt;
  rh.optimize = [&](const runtime::Context&, const std::vector<std::string>&) { return rebuilt; };
  rh.relay_optimize_items = [](const std::string& relay, bool) { return std::vector<std::string>{relay}; };
  RelayRefresh refresh(std::move(rh));

  PublishHooks ph;
  ph.ctx = runtime::Background();
  ph.store = [&](const std::string& k, RelayRoutePtr r) {
    std::lock_guard lock(mu);
    store[k] = std::move(r);
  };
  ph.load = [&](std::string_view k) -> RelayRoutePtr {
    std::lock_guard lock(mu);
    auto it = store.find(std::string(k));
    return it == store.end() ? nullptr : it->second;
  };
  ph.publish_relay_route_patch = [&](const RelayRoutePatch& p) { refresh.syncCommittedRelayRoutes(p); };
  auto publisher = std::make_shared<ProbePublisher>(std::move(ph), nullptr);

  ProbeMetricSources src;
  src.store = [&] {
    std::lock_guard lock(mu);
    return store;
  };
  src.each_flow = each_flow;
  src.default_iface = [] { return std::string("eth0"); };
  src.publish_probe_patch = [&](const std::string& k, const RelayRoutePatch& changed) {
    publisher->publishProbePatch(k, changed);
  };

  observer::TargetHooks th;
  th.live_legs = [](const std::string&) {
    std::vector<charts::RelayTagLeg> legs;
    for (const char* i : {"eth0", "wlan0"}) {
      for (const char* p : {"10.76.3.1", "10.76.3.2"}) legs.push_back({{i, "udp", p, false}, false});
    }
    return legs;
  };
  observer::TargetPlanner planner(th);
  observer::ObserverHooks h;
  h.probe_targets = [&](const std::string& k) { return planner.liveProbeTargetsForRelay(k); };
  h.pool.find_interface = [&](std::string_view name, bool) -> std::optional<common::control::Interface> {
    std::lock_guard lock(mu);
    for (const auto& i : ifaces) {
      if (i.Name == name) return i;
    }
    return std::nullopt;
  };
  h.pool.new_pinger = [&](const common::control::Interface* iface, const observer::RouteProbeTarget& t)
      -> std::pair<observer::PingerRef, observer::CloseFunc> {
    observer::PingerRef p = NewEchoClient(t.network, observer::kProbeClientTimeout, iface, finder);
    return {p, [p] { (void)p->Close(); }};
  };
  h.propagate_probe_metrics = [&](const std::string& k, const std::vector<ProbedRouteSlot>& slots) {
    if (!slots.empty()) (void)propagateRouteProbeMetrics(src, k, slots);
  };

  std::shared_ptr<observer::RouteObserver> obs;
  // Ticks reach the locals above: stop them before the locals go.
  struct Stop {
    std::shared_ptr<observer::RouteObserver>& o;
    std::shared_ptr<ProbePublisher>& p;
    ~Stop() {
      if (o) o->StopMonitoring();
      for (int i = 0; i < 5000 && ((o && o->RunningTasks() > 0) || p->RunningTasks() > 0); i++)
        std::this_thread::sleep_for(1ms);
    }
  } stop{obs, publisher};

  // The entry's measured figure in the store, 0 while it holds the first one.
  auto in_store = [&](const char* entry) {
    std::lock_guard lock(mu);
    for (const auto& p : store.at(store_key)->routes()) {
      if (p.hops(0).ip() == entry && p.avg_latency() != 100) return p.avg_latency();
    }
    return 0.0f;
  };
  topo_->RunInClient([&] {
    finder = common::control::NewDefaultInterfaceFinder();
    ASSERT_FALSE(finder->Update());
    for (const char* n : {"eth0", "wlan0"}) {
      auto i = finder->ByName(n);
      ASSERT_TRUE(i.Ok()) << n;
      std::lock_guard lock(mu);
      ifaces.push_back(*i);
    }
    obs = std::make_shared<observer::RouteObserver>(h, runtime::Background());
    common::uuid::UUID id{};
    id.bytes[0] = 1;
    obs->StartWatching(key, flow_route, true, id);
    obs->StartMonitoring(observer::kMonitorPeriod);
    // Game traffic keeps the route at 500 ms; the first round ends within
    // about a second, its publication within the next second. A loaded host
    // only ever adds to a figure: the least one stored of each entry counts.
    // How close they come to the links' delays is bench/run optimize's.
    float delayed = 0, prompt = 0;
    auto least = [](float& kept, float now) {
      if (now > 0 && (kept == 0 || now < kept)) kept = now;
    };
    for (int i = 0; i < 300 && (delayed == 0 || prompt == 0 || prompt >= delayed); i++) {
      obs->Routes().NotifyDataActivity(key, 1000 * i, 1000 * i, 0);
      std::this_thread::sleep_for(100ms);
      least(delayed, in_store("10.76.3.2"));
      least(prompt, in_store("10.76.3.1"));
    }
    // eth0's 20 ms round trip (the default interface) plus the added 40 ms:
    // no host makes it shorter.
    EXPECT_GE(delayed, 60);
    // The delay is put on the entry that has it.
    EXPECT_GT(prompt, 0);
    EXPECT_LT(prompt, delayed);
    for (int i = 0; i < 30; i++) {
      {
        std::lock_guard lock(mu);
        // The live figures reach the connection on their own step, after
        // the route may have.
        if (!session.empty() && !flow_updates.empty() && !flow_live.empty()) break;
      }
      obs->Routes().NotifyDataActivity(key, 100000 + i, 100000 + i, 0);
      std::this_thread::sleep_for(100ms);
    }
    std::lock_guard lock(mu);
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(session.back(), store.at(store_key));
    ASSERT_FALSE(flow_updates.empty());
    EXPECT_FALSE(flow_live.empty());
  });
  if (HasFatalFailure()) return;

  // A rebuild whose first path enters through 10.76.3.2 only.
  obs->StopMonitoring();
  for (int i = 0; i < 5000 && obs->RunningTasks() > 0; i++) std::this_thread::sleep_for(1ms);
  rebuilt[store_key] = Session({"10.76.3.2"});
  {
    std::lock_guard lock(mu);
    session.clear();
    flow_updates.clear();
    // An unanswered first path gives way.
    auto stale = std::make_shared<data::RelayRoute>(*store.at(store_key));
    stale->mutable_routes(0)->set_packet_received(0);
    store[store_key] = stale;
  }
  auto patch = refresh.refreshWatchedRelayRoute("relay1", kRefreshLimit, true);
  ASSERT_TRUE(patch);
  std::lock_guard lock(mu);
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0]->routes(0).hops(0).ip(), "10.76.3.2");
  ASSERT_EQ(flow_updates.size(), 1u);
  EXPECT_EQ(flow_updates[0], session[0]);
}

}  // namespace
}  // namespace velkor::coordinator::freshness
