// A whole optimisation run over the two-uplink topology: the client's eth0
// and wlan0 reach one relay namespace through bridges of 10 ms and 25 ms
// each way. 48 servers: 24 edges and 18 relays answer on their addresses
// (kernel ICMP, an echo responder each for UDP and TCP); 6 relays are
// reached only through an edge, whose responder reports the hop: a firewall
// in front of them refuses the client's own traffic (ICMP admin-prohibited
// for ICMP and UDP, a reset for TCP) while the edges reach them. Each of the
// 5 runs is a fresh runner with an empty entry-RTT cache: accuracy LOW,
// protocol TCP_UDP, IPv4. The same 5 runs follow with a firewall that drops
// that traffic silently instead, printed with the prefix "silent_".
//
// Printed: the run's wall time (p50, min, max), the share of the probe
// phase (up to the last node probe's return) and of the assembly, the
// node probes' durations (answered and unanswered apart), the chain
// verifications, the routes assembled and the host load; the ratio is the
// bound (two waves of 24 node probes at four round trips of the slower
// uplink, plus two waves of chain verifications at two round trips of the
// faster: 480 ms) over the measured p50 of the refusing firewall's runs.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bench.h"
#include "coordinator/optimize/netns/harness.h"
#include "coordinator/optimize/run.h"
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

constexpr int kEdges = 24, kRelays = 24, kEdgeOnly = 6, kRuns = 5;
// One node probe: ICMP, UDP, TCP connect and TCP ping over wlan0 (50 ms
// round trips); one chain verification: TCP connect and ping over eth0.
constexpr double kProbeBoundMs = 4 * 50, kVerifyBoundMs = 2 * 20;
constexpr double kBoundMs = 2 * kProbeBoundMs + 2 * kVerifyBoundMs;

std::string EdgeAddr(int i) { return "10.76.0." + std::to_string(1 + i); }
std::string RelayAddr(int i) { return "10.76.0." + std::to_string(101 + i); }
std::string Id(const char* p, int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%02d", p, i + 1);
  return buf;
}
// The last relays are the edge-only ones.
bool EdgeOnly(int relay) { return relay >= kRelays - kEdgeOnly; }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct RunFigures {
  double wall = 0, probe = 0;
  std::vector<double> answered, unanswered;
  int verifications = 0;
  size_t routes = 0;
};

class Bench {
 public:
  bool Setup() {
    tools::impair::LegTopologyOptions o;
    o.prefix = "vkopt";
    o.legs = {{"eth0", 10}, {"wlan0", 25}};
    o.services = false;
    auto t = tools::impair::LegTopology::Create(o);
    if (!t.Ok()) {
      std::fprintf(stderr, "topology: %s\n", t.Err().Text().c_str());
      return false;
    }
    topo_ = std::move(*t);
    const std::string relay = "ip netns exec " + topo_->RelayNs(0) + " ";
    const std::string client = "ip netns exec " + topo_->ClientNs() + " ";
    std::vector<std::string> cmds = {
        client + "ip route add 10.76.0.0/24 via " + topo_->RelayAddr(0, false) + " dev eth0 metric 10",
        client + "ip route add 10.76.0.0/24 via " + topo_->RelayAddr(1, false) + " dev wlan0 metric 20",
    };
    std::vector<std::string> listen;
    for (int i = 0; i < kEdges; i++) listen.push_back(EdgeAddr(i));
    for (int i = 0; i < kRelays; i++) listen.push_back(RelayAddr(i));
    for (const auto& a : listen) cmds.push_back(relay + "ip addr add " + a + "/32 dev lo");
    // The firewall answers every refused probe: the kernel's default limit
    // of one ICMP error a second per peer would turn most refusals silent.
    cmds.push_back(relay + "sysctl -qw net.ipv4.icmp_ratelimit=0");
    cmds.push_back(relay + "nft add table inet vkopt_fw");
    cmds.push_back(relay + "nft add chain inet vkopt_fw in '{ type filter hook input priority 0; }'");
    for (const auto& c : cmds) {
      if (!netns::Sh(c)) {
        std::fprintf(stderr, "failed: %s\n", c.c_str());
        return false;
      }
    }
    bool ok = true;
    topo_->RunInRelay(0, [&] {
      for (const auto& a : listen) {
        tools::echoresponder::Options ro;
        ro.listen = a;
        auto r = tools::echoresponder::Responder::Start(ro);
        if (!r.Ok()) {
          std::fprintf(stderr, "responder %s: %s\n", a.c_str(), r.Err().Text().c_str());
          ok = false;
          return;
        }
        responders_.push_back(std::move(*r));
      }
    });
    if (!ok) return false;

    auto server = [](std::string id, std::string v4, uint32_t flags) {
      auto n = std::make_shared<data::Node>(*testing::MakeNode(std::move(id), std::move(v4)));
      n->set_flags(static_cast<data::NodeFlag>(flags));
      return std::shared_ptr<const data::Node>(n);
    };
    for (int i = 0; i < kEdges; i++) nodes_[Id("e", i)] = server(Id("e", i), EdgeAddr(i), data::NODE_FLAG_EDGE);
    for (int i = 0; i < kRelays; i++) {
      nodes_[Id("r", i)] = server(Id("r", i), RelayAddr(i), data::NODE_FLAG_RELAY);
      if (!EdgeOnly(i)) continue;
      auto leg = std::make_shared<data::Route>(*testing::MakeLeg(Id("e", i), Id("r", i), 4));
      leg->set_udp(true);
      table_.push_back(leg);
    }
    return true;
  }

  // The edge-only relays' firewall: traffic that did not come from the
  // edges (over lo) is refused, or with silent dropped.
  bool Firewall(bool silent) {
    std::string set;
    for (int i = 0; i < kRelays; i++)
      if (EdgeOnly(i)) set += (set.empty() ? "" : ", ") + RelayAddr(i);
    const std::string nft = "ip netns exec " + topo_->RelayNs(0) + " nft ";
    const std::string match = "add rule inet vkopt_fw in iifname != \"lo\" ip daddr '{ " + set + " }' ";
    std::vector<std::string> cmds = {nft + "flush chain inet vkopt_fw in"};
    if (silent) {
      cmds.push_back(nft + match + "drop");
    } else {
      cmds.push_back(nft + match + "meta l4proto tcp reject with tcp reset");
      cmds.push_back(nft + match + "reject with icmp type admin-prohibited");
    }
    for (const auto& c : cmds) {
      if (!netns::Sh(c)) {
        std::fprintf(stderr, "failed: %s\n", c.c_str());
        return false;
      }
    }
    return true;
  }

  void Teardown() {
    for (auto& r : responders_) r->Stop();
    topo_.reset();
  }

  // Every run inside the client namespace (the runner's tasks start there).
  std::vector<RunFigures> RunAll() {
    std::vector<RunFigures> out;
    topo_->RunInClient([&] {
      for (int run = 0; run < kRuns; run++) out.push_back(RunOnce());
    });
    return out;
  }

 private:
  RunFigures RunOnce() {
    std::shared_ptr<common::control::InterfaceFinder> finder = common::control::NewDefaultInterfaceFinder();
    (void)finder->Update();
    const std::vector<Interface> ifaces = testing::NamedInterfaces(*finder, {"eth0", "wlan0"});
    IfaceEntryRTT cache;
    EntryProber prober(testing::InterfaceProbeHooks(&ifaces, &finder, &cache));

    RunFigures f;
    std::mutex mu;
    testing::RunStore store;
    chainFailures fails;
    OptimizeProgress progress;
    Clock::time_point last_probe{};
    RunHooks h = testing::ProberRunHooks(&prober, &cache, &nodes_, &table_, &store, &progress, &fails);
    // Timed around the shared wiring's own calls.
    h.optimize_route = [&, probe = h.optimize_route](const runtime::Context& ctx, const data::OptimizeRequest& r,
                                                     const data::Node& n) {
      auto t0 = Clock::now();
      auto route = probe(ctx, r, n);
      auto t1 = Clock::now();
      std::lock_guard lock(mu);
      (route ? f.answered : f.unanswered).push_back(Ms(t1 - t0));
      last_probe = std::max(last_probe, t1);
      return route;
    };
    h.verify_chain = [&, verify = h.verify_chain](const runtime::Context& ctx, const data::NodeRoute* chain,
                                                  std::string_view transport, int count, std::string_view iface) {
      {
        std::lock_guard lock(mu);
        f.verifications++;
      }
      return verify(ctx, chain, transport, count, iface);
    };
    auto runner = std::make_shared<OptimizeRunner>(std::move(h));

    data::OptimizeRequest req;
    req.set_protocol(data::OPTIMIZE_PROTOCOL_TCP_UDP);
    req.set_accuracy(data::OPTIMIZE_ACCURACY_LOW);
    req.set_ip(data::OPTIMIZE_PROTOCOL_IPV4);
    auto t0 = Clock::now();
    auto routes = runner->Optimize(runtime::Background(), req, nullptr);
    auto t1 = Clock::now();
    // Late bucket tasks hold the hooks' captures.
    (void)testing::Eventually([&] { return runner->RunningTasks() == 0; });
    std::lock_guard lock(mu);
    f.wall = Ms(t1 - t0);
    f.probe = last_probe > t0 ? Ms(last_probe - t0) : 0;
    f.routes = routes.size();
    return f;
  }

  std::unique_ptr<tools::impair::LegTopology> topo_;
  std::vector<std::unique_ptr<tools::echoresponder::Responder>> responders_;
  NodeMap nodes_;
  RouteTable table_;
};

// The figures of one topology's runs under the prefix; returns the p50.
double Summarise(const std::string& prefix, const std::vector<RunFigures>& runs) {
  auto report = [&](const std::string& key, double v) { bench::Report(prefix + key, v); };
  std::vector<double> wall, probe, assembly, answered, unanswered;
  int verifications = 0;
  size_t routes = 0;
  double sum_wall = 0, sum_probe = 0;
  for (const auto& r : runs) {
    wall.push_back(r.wall);
    probe.push_back(r.probe);
    assembly.push_back(r.wall - r.probe);
    answered.insert(answered.end(), r.answered.begin(), r.answered.end());
    unanswered.insert(unanswered.end(), r.unanswered.begin(), r.unanswered.end());
    verifications = std::max(verifications, r.verifications);
    routes = std::max(routes, r.routes);
    sum_wall += r.wall;
    sum_probe += r.probe;
  }
  report("runs", static_cast<double>(runs.size()));
  report("wall_min_ms", wall.empty() ? 0 : *std::min_element(wall.begin(), wall.end()));
  report("wall_max_ms", wall.empty() ? 0 : *std::max_element(wall.begin(), wall.end()));
  double p50 = bench::Median(&wall);
  report("wall_p50_ms", p50);
  report("probe_phase_p50_ms", bench::Median(&probe));
  report("assembly_phase_p50_ms", bench::Median(&assembly));
  report("probe_phase_share", sum_wall > 0 ? sum_probe / sum_wall : 0);
  report("assembly_phase_share", sum_wall > 0 ? 1 - sum_probe / sum_wall : 0);
  report("node_probes_per_run", runs.empty() ? 0 : static_cast<double>(answered.size() + unanswered.size()) / runs.size());
  report("answered_probe_p50_ms", bench::Median(&answered));
  report("unanswered_probe_p50_ms", bench::Median(&unanswered));
  report("chain_verifications_per_run", static_cast<double>(verifications));
  report("routes_assembled", static_cast<double>(routes));
  return p50;
}

}  // namespace
}  // namespace velkor

const int summary = [] {
  velkor::bench::SetSummary([] {
    using namespace velkor;
    if (geteuid() != 0) {
      std::fprintf(stderr, "bench optimize: needs root for network namespaces\n");
      return;
    }
    bench::Report("host_load_1m_before", bench::HostLoad());
    Bench b;
    if (!b.Setup() || !b.Firewall(false)) {
      b.Teardown();
      return;
    }
    auto refused = b.RunAll();
    std::vector<RunFigures> silent;
    if (b.Firewall(true)) silent = b.RunAll();
    b.Teardown();
    bench::Report("answered_probe_bound_ms", kProbeBoundMs);
    bench::Report("assembly_bound_ms", 2 * kVerifyBoundMs);
    const double p50 = Summarise("", refused);
    (void)Summarise("silent_", silent);
    bench::Report("host_load_1m_after", bench::HostLoad());
    bench::Report("bound_ms", kBoundMs);
    bench::Report("ratio", p50 > 0 ? kBoundMs / p50 : 0);
  });
  return 0;
}();
