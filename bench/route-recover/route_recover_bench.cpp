// A relay route's recovery after the entry server of its first path stops
// answering. The client's eth0 and wlan0 reach one relay namespace through
// bridges of 10 ms and 25 ms each way; edges e1 (at once) and e2 (30 ms
// added) lead to relay r1 (30 ms added, answering on its own address too).
// A first optimisation run (accuracy LOW, TCP_UDP, IPv4) leaves the relay's
// first paths entering through e1. Each of the 10 runs then drops e1's
// traffic (nftables in the relay namespace) and asks for its recheck the
// way a failed entry dial does; the background re-measurement loop and the
// relay rebuild are wired over the real entry prober and optimisation run
// as the coordinator wires them, with the system clock.
//
// Measured: from the drop and the recheck until a relay route session
// receives a route of the relay whose first path avoids e1 (and until every
// route that entered through e1 does). The loop starts anew before each run
// at an offset of i × 300 ms, so the runs spread over the 3 s tick's phase.
// The bound is the timers on this path: the 5 s recheck delay, e1's probe
// time-outs at LOW (ICMP 1 s, UDP 1 s, TCP 3 × 2 s), up to one 3 s tick
// and the rebuild's round trips (0.5 s): 16.5 s; the ratio is the bound
// over the measured p95.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bench.h"
#include "coordinator/freshness/relayrefresh.h"
#include "coordinator/freshness/serverrefresh.h"
#include "coordinator/optimize/entryrtt.h"
#include "coordinator/optimize/netns/harness.h"
#include "coordinator/optimize/progress.h"
#include "coordinator/optimize/relaykeys.h"
#include "coordinator/optimize/run.h"
#include "coordinator/optimize/serverlegs.h"
#include "coordinator/optimize/testing.h"
#include "data/records.h"
#include "impair/legs.h"
#include "netns/netns.h"
#include "responder.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace netns = tools::netns;
using common::control::Interface;
using namespace coordinator;

constexpr int kRuns = 10;
constexpr const char* kE1 = "10.76.6.1";
constexpr const char* kE2 = "10.76.6.2";
constexpr const char* kRelay = "10.76.6.9";
constexpr double kBoundMs = 5000 + 1000 + 1000 + 3 * 2000 + 3000 + 500;
constexpr auto kRunLimit = 40s;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool FirstEntersThrough(const data::RelayRoute* r, const std::string& addr) {
  return r && r->routes_size() > 0 && r->routes(0).hops_size() > 0 && r->routes(0).hops(0).ip() == addr;
}

struct RunFigures {
  std::optional<double> first, all;  // ms
  std::string entry;                  // the new first path's entry
  // e1's measurement: its start after the drop and its length; the rebuild's length.
  std::optional<double> measure_at, measure, rebuild;
};

class Bench {
 public:
  bool Setup() {
    tools::impair::LegTopologyOptions o;
    o.prefix = "vkrrc";
    o.legs = {{"eth0", 10}, {"wlan0", 25}};
    o.services = false;
    auto t = tools::impair::LegTopology::Create(o);
    if (!t.Ok()) {
      std::fprintf(stderr, "topology: %s\n", t.Err().Text().c_str());
      return false;
    }
    topo_ = std::move(*t);
    relay_ns_ = "ip netns exec " + topo_->RelayNs(0) + " ";
    const std::string client = "ip netns exec " + topo_->ClientNs() + " ";
    const std::vector<std::string> cmds = {
        client + "ip route add 10.76.6.0/24 via " + topo_->RelayAddr(0, false) + " dev eth0 metric 10",
        client + "ip route add 10.76.6.0/24 via " + topo_->RelayAddr(1, false) + " dev wlan0 metric 20",
        relay_ns_ + "ip addr add " + kE1 + "/32 dev lo",
        relay_ns_ + "ip addr add " + kE2 + "/32 dev lo",
        relay_ns_ + "ip addr add " + kRelay + "/32 dev lo",
        relay_ns_ + "nft add table inet vkrrc",
        relay_ns_ + "nft 'add chain inet vkrrc in { type filter hook input priority 0; }'",
    };
    for (const auto& c : cmds) {
      if (!netns::Sh(c)) {
        std::fprintf(stderr, "failed: %s\n", c.c_str());
        return false;
      }
    }
    bool ok = true;
    topo_->RunInRelay(0, [&] {
      for (auto [addr, delay] : {std::pair{kE1, 0}, std::pair{kE2, 30}, std::pair{kRelay, 30}}) {
        tools::echoresponder::Options ro;
        ro.listen = addr;
        ro.delay_ms = delay;
        auto r = tools::echoresponder::Responder::Start(ro);
        if (!r.Ok()) {
          std::fprintf(stderr, "responder %s: %s\n", addr, r.Err().Text().c_str());
          ok = false;
          return;
        }
        responders_.push_back(std::move(*r));
      }
    });
    if (!ok) return false;

    auto server = [](std::string id, std::string v4, uint32_t flags) {
      auto n = std::make_shared<data::Node>(*testing::MakeNode(id, std::move(v4)));
      n->set_name(id);
      n->set_flags(static_cast<data::NodeFlag>(flags));
      return std::shared_ptr<const data::Node>(n);
    };
    nodes_["e1"] = server("e1", kE1, data::NODE_FLAG_EDGE);
    nodes_["e2"] = server("e2", kE2, data::NODE_FLAG_EDGE);
    nodes_["r1"] = server("r1", kRelay, data::NODE_FLAG_RELAY);
    for (const char* e : {"e1", "e2"}) {
      auto leg = std::make_shared<data::Route>(*testing::MakeLeg(e, "r1", 4));
      leg->set_udp(true);
      table_.push_back(leg);
    }
    req_.set_protocol(data::OPTIMIZE_PROTOCOL_TCP_UDP);
    req_.set_accuracy(data::OPTIMIZE_ACCURACY_LOW);
    req_.set_ip(data::OPTIMIZE_PROTOCOL_IPV4);
    return true;
  }

  void Teardown() {
    (void)netns::Sh(relay_ns_ + "nft delete table inet vkrrc");
    for (auto& r : responders_) r->Stop();
    topo_.reset();
  }

  // Everything inside the client namespace (the tasks started there stay).
  std::vector<RunFigures> RunAll(std::string* failure) {
    std::vector<RunFigures> out;
    topo_->RunInClient([&] {
      finder_ = common::control::NewDefaultInterfaceFinder();
      (void)finder_->Update();
      ifaces_ = testing::NamedInterfaces(*finder_, {"eth0", "wlan0"});
      prober_ = std::make_unique<EntryProber>(testing::InterfaceProbeHooks(&ifaces_, &finder_, &cache_));
      RunHooks h = testing::ProberRunHooks(prober_.get(), &cache_, &nodes_, &table_, &store_, &progress_, &fails_);
      h.mark_node_measured = [this](const std::string& id, const std::string& version) {
        std::lock_guard lock(mu_);
        if (server_) server_->markNodeMeasured(id, version);
      };
      runner_ = std::make_shared<OptimizeRunner>(std::move(h));
      data::OptimizeRequest global = req_;
      global.set_selection(data::OPTIMIZE_SELECTION_GLOBAL);
      (void)runner_->Optimize(runtime::Background(), global, nullptr);
      (void)testing::Eventually([&] { return runner_->RunningTasks() == 0; });
      {
        std::lock_guard lock(store_.mu);
        initial_ = store_.routes;
      }
      for (const auto& [key, r] : initial_) {
        if (FirstEntersThrough(r.get(), kE1)) through_e1_.push_back(key);
      }
      e1_v4_ = runner_->NodeRoutes().Load("e1-ipv4");
      e1_ = runner_->NodeRoutes().Load("e1");
      if (through_e1_.empty() || !e1_v4_) {
        *failure = "the first run left no route entering through e1";
        for (const auto& [key, r] : initial_)
          std::fprintf(stderr, "  %s: first entry %s\n", key.c_str(),
                       r && r->routes_size() > 0 && r->routes(0).hops_size() > 0 ? r->routes(0).hops(0).ip().c_str()
                                                                                   : "-");
        return;
      }
      for (int run = 0; run < kRuns; run++) out.push_back(RunOnce(run));
      (void)testing::Eventually([&] { return runner_->RunningTasks() == 0; });
    });
    return out;
  }

  size_t ThroughE1() const { return through_e1_.size(); }

 private:
  RelayRoutePtr Load(std::string_view key) {
    std::lock_guard lock(store_.mu);
    auto it = store_.routes.find(std::string(key));
    return it == store_.routes.end() ? nullptr : it->second;
  }

  std::vector<freshness::NodePtr> NodeList() {
    std::vector<freshness::NodePtr> out;
    for (const auto& [id, n] : nodes_) out.push_back(n);
    return out;
  }

  RunFigures RunOnce(int run) {
    // Back to the state after the first run.
    {
      std::lock_guard lock(store_.mu);
      store_.routes = initial_;
    }
    runner_->NodeRoutes().Store("e1-ipv4", e1_v4_);
    if (e1_) runner_->NodeRoutes().Store("e1", e1_);

    std::mutex fig_mu;
    std::condition_variable fig_cv;
    RunFigures f;
    std::vector<std::string> recovered;  // under fig_mu
    Clock::time_point t0{};              // under fig_mu

    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    freshness::RefreshHooks rh;
    rh.ctx = ctx;
    rh.load = [this](std::string_view key) { return Load(key); };
    rh.store = [this](const std::string& key, RelayRoutePtr r) {
      std::lock_guard lock(store_.mu);
      store_.routes[key] = std::move(r);
    };
    // The relay route sessions of the store keys.
    rh.notify_relay_route_updated = [&](const std::string& key, RelayRoutePtr r) {
      const auto now = Clock::now();
      std::lock_guard lock(fig_mu);
      if (std::find(through_e1_.begin(), through_e1_.end(), key) == through_e1_.end()) return;
      if (!r || r->routes_size() == 0 || FirstEntersThrough(r.get(), kE1)) return;
      if (std::find(recovered.begin(), recovered.end(), key) != recovered.end()) return;
      recovered.push_back(key);
      if (!f.first) {
        f.first = Ms(now - t0);
        f.entry = r->routes(0).hops_size() > 0 ? r->routes(0).hops(0).ip() : "";
      }
      if (recovered.size() == through_e1_.size()) f.all = Ms(now - t0);
      fig_cv.notify_all();
    };
    rh.optimize = [this](const runtime::Context& c, const std::vector<std::string>& items) {
      data::OptimizeRequest r = req_;
      r.set_selection(data::OPTIMIZE_SELECTION_SPECIFIC);
      for (const auto& i : items) r.add_items(i);
      return runner_->Optimize(c, r, nullptr);
    };
    rh.relay_optimize_items = [this](const std::string& relay, bool all) {
      NodeMap edges;
      for (const auto& [id, n] : nodes_)
        if (n->flags() & data::NODE_FLAG_EDGE) edges[id] = n;
      const NodeMap entries = routeEntryNodes(nodes_, edges, table_);
      return freshness::relayOptimizeItems(relay, nodes_, entries, all, [this](const std::string& id) {
        std::lock_guard lock(mu_);
        return server_ && server_->nodeMeasurementFresh(id);
      });
    };
    rh.stable_entry_dead = [this](const data::NodeRoute& path) {
      if (path.hops_size() == 0) return false;
      auto [id, version] = nodeIDAndVersionForIP(path.hops(0).ip(), nodes_);
      {
        std::lock_guard lock(mu_);
        if (id.empty() || !server_ || !server_->nodeMeasurementFresh(id)) return false;
      }
      return runner_->NodeRoutes().Load(id + "-" + version) == nullptr;
    };
    auto refresh = std::make_unique<freshness::RelayRefresh>(std::move(rh));

    std::vector<std::thread> loops;
    freshness::ServerRefreshHooks sh;
    sh.ctx = ctx;
    sh.nodes = [this] { return NodeList(); };
    sh.route_ip = [] { return 1; };
    sh.paused = [] { return false; };
    sh.measure = [&, this](const runtime::Context& c, const data::Node& node, int version) -> RoutePtr {
      data::OptimizeRequest r = req_;
      r.set_selection(data::OPTIMIZE_SELECTION_SPECIFIC);
      r.add_items(node.id());
      r.set_ip(version == 6 ? data::OPTIMIZE_PROTOCOL_IPV6 : data::OPTIMIZE_PROTOCOL_IPV4);
      const auto a = Clock::now();
      RoutePtr out = prober_->OptimizeRoute(c, r, node);
      const auto b = Clock::now();
      std::lock_guard lock(fig_mu);
      if (node.id() == "e1" && !f.measure) {
        f.measure_at = Ms(a - t0);
        f.measure = Ms(b - a);
      }
      return out;
    };
    sh.node_route = [this](const std::string& key) { return runner_->NodeRoutes().Load(key); };
    sh.store_node_route = [this](const std::string& key, RoutePtr r) {
      if (r) runner_->NodeRoutes().Store(key, std::move(r));
      else runner_->NodeRoutes().Delete(key);
    };
    sh.relay_routes = [this] {
      std::lock_guard lock(store_.mu);
      return store_.routes;
    };
    sh.rebuild_relay = [&](const std::string& relay) {
      const auto a = Clock::now();
      (void)refresh->refreshWatchedRelayRoute(relay, freshness::kRefreshLimit, false);
      const auto b = Clock::now();
      std::lock_guard lock(fig_mu);
      if (!f.rebuild) f.rebuild = Ms(b - a);
    };
    sh.go = [&loops](std::function<void()> fn) { loops.emplace_back(std::move(fn)); };
    {
      std::lock_guard lock(mu_);
      server_ = std::make_unique<freshness::ServerRefresh>(std::move(sh));
      // Every server measured by the first run: the loop measures nothing
      // but the recheck.
      for (const auto& [id, n] : nodes_) server_->markNodeMeasured(id, "ipv4");
      server_->startServerRefreshLoop();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300 * (run % 10)));

    const bool dropped = netns::Sh(relay_ns_ + "nft add rule inet vkrrc in ip daddr " + kE1 + " drop");
    {
      std::unique_lock lock(fig_mu);
      t0 = Clock::now();
    }
    if (dropped) {
      std::lock_guard lock(mu_);
      server_->RecheckEntry(kE1);
    }
    {
      std::unique_lock lock(fig_mu);
      (void)fig_cv.wait_for(lock, kRunLimit, [&] { return !dropped || f.all.has_value(); });
    }
    cancel();
    for (auto& t : loops) t.join();
    (void)testing::Eventually([&] { return runner_->RunningTasks() == 0; });
    (void)netns::Sh(relay_ns_ + "nft flush chain inet vkrrc in");
    {
      std::lock_guard lock(mu_);
      server_.reset();
    }
    std::lock_guard lock(fig_mu);
    return f;
  }

  std::unique_ptr<tools::impair::LegTopology> topo_;
  std::string relay_ns_;
  std::vector<std::unique_ptr<tools::echoresponder::Responder>> responders_;
  NodeMap nodes_;
  RouteTable table_;
  data::OptimizeRequest req_;

  std::shared_ptr<common::control::InterfaceFinder> finder_;
  std::vector<Interface> ifaces_;
  IfaceEntryRTT cache_;
  std::unique_ptr<EntryProber> prober_;
  testing::RunStore store_;
  chainFailures fails_;
  OptimizeProgress progress_;
  std::shared_ptr<OptimizeRunner> runner_;

  RelayRoutePatch initial_;
  std::vector<std::string> through_e1_;
  RoutePtr e1_v4_, e1_;

  std::mutex mu_;  // guards server_
  std::unique_ptr<freshness::ServerRefresh> server_;
};

}  // namespace
}  // namespace velkor

const int summary = [] {
  velkor::bench::SetSummary([] {
    using namespace velkor;
    if (geteuid() != 0) {
      std::fprintf(stderr, "bench route-recover: needs root for network namespaces\n");
      return;
    }
    bench::Report("host_load_1m_before", bench::HostLoad());
    Bench b;
    if (!b.Setup()) {
      b.Teardown();
      return;
    }
    std::string failure;
    auto runs = b.RunAll(&failure);
    b.Teardown();
    if (!failure.empty()) {
      std::fprintf(stderr, "bench route-recover: %s\n", failure.c_str());
      return;
    }
    std::vector<double> first, all, measure_at, measure, rebuild;
    int missed = 0, via_e2 = 0, via_relay = 0;
    for (const auto& r : runs) {
      if (r.measure_at) measure_at.push_back(*r.measure_at);
      if (r.measure) measure.push_back(*r.measure);
      if (r.rebuild) rebuild.push_back(*r.rebuild);
      if (!r.first) {
        missed++;
        continue;
      }
      first.push_back(*r.first);
      if (r.all) all.push_back(*r.all);
      if (r.entry == kE2) via_e2++;
      if (r.entry == kRelay) via_relay++;
    }
    std::sort(first.begin(), first.end());
    // p95 by nearest rank (of 10 runs, the slowest); no figure when a run
    // never recovered.
    double p95 = 0;
    if (missed == 0 && !first.empty()) p95 = first[std::min(first.size() - 1, (first.size() * 95 + 99) / 100 - 1)];
    bench::Report("runs", static_cast<double>(runs.size()));
    bench::Report("runs_not_recovered", static_cast<double>(missed));
    bench::Report("routes_entering_through_e1", static_cast<double>(b.ThroughE1()));
    bench::Report("runs_new_entry_e2", static_cast<double>(via_e2));
    bench::Report("runs_new_entry_relay_direct", static_cast<double>(via_relay));
    bench::Report("e1_measure_start_p50_ms", bench::Median(&measure_at));
    bench::Report("e1_measure_p50_ms", bench::Median(&measure));
    bench::Report("rebuild_p50_ms", bench::Median(&rebuild));
    bench::Report("recover_min_ms", first.empty() ? 0 : first.front());
    bench::Report("recover_max_ms", first.empty() ? 0 : first.back());
    bench::Report("recover_p50_ms", bench::Median(&first));
    bench::Report("recover_p95_ms", p95);
    bench::Report("recover_all_routes_p50_ms", bench::Median(&all));
    bench::Report("host_load_1m_after", bench::HostLoad());
    bench::Report("bound_ms", kBoundMs);
    bench::Report("ratio", p95 > 0 ? kBoundMs / p95 : 0);
  });
  return 0;
}();
