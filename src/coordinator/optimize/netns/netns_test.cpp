// Entry probing in the multi-leg topology: the client's eth0 and wlan0 reach
// one relay namespace through bridges of 10 ms and 25 ms each way. The relay
// namespace holds the node's addresses (10.76.0.1 and fd76::1 besides
// 10.76.0.2), the kernel answers ICMP and echo responders port 9998 (one
// per address; the one on 10.76.0.3 adds 5 ms and drops every third probe).
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "coordinator/optimize/entryrtt.h"
#include "coordinator/optimize/netns/harness.h"
#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/probing.h"
#include "coordinator/optimize/run.h"
#include "coordinator/optimize/testing.h"
#include "data/records.h"
#include "impair/legs.h"
#include "netns/netns.h"
#include "responder.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
namespace netns = tools::netns;
using common::control::Interface;
using tools::impair::LegTopology;

class ProbeNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    tools::impair::LegTopologyOptions o;
    o.prefix = "vklat";
    o.legs = {{"eth0", 10}, {"wlan0", 25}};
    o.services = false;
    auto t = LegTopology::Create(o);
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    topo_ = std::move(*t);
    relay_ = "ip netns exec " + topo_->RelayNs(0) + " ";
    client_ = "ip netns exec " + topo_->ClientNs() + " ";
    const std::string cmds[] = {
        relay_ + "ip addr add 10.76.0.1/32 dev lo",
        relay_ + "ip addr add 10.76.0.2/32 dev lo",
        relay_ + "ip addr add 10.76.0.3/32 dev lo",
        relay_ + "ip -6 addr add fd76::1/128 dev lo",
        client_ + "ip route add 10.76.0.0/24 via " + topo_->RelayAddr(0, false) + " dev eth0 metric 10",
        client_ + "ip route add 10.76.0.0/24 via " + topo_->RelayAddr(1, false) + " dev wlan0 metric 20",
        client_ + "ip -6 route add fd76::/64 via " + topo_->RelayAddr(0, true) + " dev eth0 metric 10",
        client_ + "ip -6 route add fd76::/64 via " + topo_->RelayAddr(1, true) + " dev wlan0 metric 20",
        relay_ + "nft add table inet vklatd",
        relay_ + "nft add chain inet vklatd in '{ type filter hook input priority 0; policy accept; }'",
    };
    for (const auto& c : cmds) ASSERT_TRUE(netns::Sh(c)) << c;
    topo_->RunInRelay(0, [&] {
      for (const char* addr : {"10.76.0.1", "fd76::1", "10.76.0.3"}) {
        tools::echoresponder::Options ro;
        ro.listen = addr;
        ro.failed_hops = {"10.76.0.99"};
        if (std::string(addr) == "10.76.0.3") {
          ro.delay_ms = 5;
          ro.drop_every = 3;
        }
        auto r = tools::echoresponder::Responder::Start(ro);
        ASSERT_TRUE(r.Ok()) << addr << ": " << r.Err().Text();
        responders_.push_back(std::move(*r));
      }
    });
    ASSERT_EQ(responders_.size(), 3u);
    responder_ = responders_[0].get();
  }
  void TearDown() override {
    for (auto& r : responders_) r->Stop();
    topo_.reset();
  }

  // A prober over eth0 and wlan0 of the client namespace, filling cache_;
  // call inside the client namespace.
  std::unique_ptr<EntryProber> Prober() {
    finder_ = common::control::NewDefaultInterfaceFinder();
    EXPECT_FALSE(finder_->Update());
    ifaces_.clear();
    for (const char* n : {"eth0", "wlan0"}) {
      auto i = finder_->ByName(n);
      EXPECT_TRUE(i.Ok()) << n;
      if (i.Ok()) ifaces_.push_back(*i);
    }
    ProbeHooks h = testing::InterfaceProbeHooks(&ifaces_, &finder_, &cache_);
    h.edge_ping = [this](std::string_view, std::string_view, std::string_view, std::string_view, float,
                         runtime::WallTime) { edge_pings_++; };
    return std::make_unique<EntryProber>(std::move(h));
  }

  void Filter(const std::string& rule) {
    ASSERT_TRUE(netns::Sh(relay_ + "nft flush chain inet vklatd in"));
    if (rule.empty()) return;
    ASSERT_TRUE(netns::Sh(relay_ + "nft add rule inet vklatd in " + rule)) << rule;
  }

  std::unique_ptr<LegTopology> topo_;
  std::vector<std::unique_ptr<tools::echoresponder::Responder>> responders_;
  tools::echoresponder::Responder* responder_ = nullptr;  // the one on 10.76.0.1
  std::string relay_, client_;
  std::shared_ptr<common::control::InterfaceFinder> finder_;
  std::vector<Interface> ifaces_;
  IfaceEntryRTT cache_;
  std::atomic<int> edge_pings_{0};
};

data::OptimizeRequest Request(int protocol, int accuracy, int ip) {
  data::OptimizeRequest r;
  r.set_protocol(static_cast<data::OptimizeProtocol>(protocol));
  r.set_accuracy(static_cast<data::OptimizeAccuracy>(accuracy));
  r.set_ip(static_cast<data::OptimizeIP>(ip));
  return r;
}

TEST_F(ProbeNetns, DualStackNodeOverBothUplinksFillsTheCache) {
  auto node = testing::MakeNode("lat-1", "10.76.0.1", "fd76::1");
  topo_->RunInClient([&] {
    auto prober = Prober();
    for (int ip : {data::OPTIMIZE_PROTOCOL_IPV4, data::OPTIMIZE_PROTOCOL_IPV6}) {
      // Five UDP probes: one slow first packet (neighbour discovery, a busy
      // machine) cannot turn the order of the uplinks round.
      auto r = prober->OptimizeRoute(runtime::Background(),
                                     Request(data::OPTIMIZE_PROTOCOL_UDP, data::OPTIMIZE_ACCURACY_MEDIUM, ip), *node);
      ASSERT_TRUE(r) << ip;
      EXPECT_TRUE(r->udp_available() && r->tcp_available() && r->icmp_available()) << ip;
      EXPECT_GE(r->avg_latency(), 20) << ip;  // eth0: 10 ms each way
      // eth0's, not wlan0's (a 50 ms round trip, more on a busy host).
      const char* version = ip == data::OPTIMIZE_PROTOCOL_IPV6 ? "ipv6" : "ipv4";
      EXPECT_LT(r->avg_latency(), cache_.Lookup("wlan0", "lat-1", version, "udp")) << ip;
      EXPECT_EQ(r->hops(0).ip(), ip == data::OPTIMIZE_PROTOCOL_IPV6 ? "fd76::1" : "10.76.0.1");
    }
  });
  auto snap = cache_.Snapshot();
  EXPECT_EQ(snap.size(), 12u);  // 2 interfaces x 2 versions x 3 transports
  for (const char* v : {"ipv4", "ipv6"}) {
    for (const char* t : {"icmp", "udp", "tcp"}) {
      float eth = cache_.Lookup("eth0", "lat-1", v, t), wlan = cache_.Lookup("wlan0", "lat-1", v, t);
      EXPECT_GE(eth, 20) << v << " " << t;
      EXPECT_GE(wlan, 50) << v << " " << t;
      if (std::string(t) == "udp") {
        EXPECT_LT(eth, wlan) << v;
      }
    }
    EXPECT_EQ(cache_.FastestIfaceTo("lat-1", v, "udp"), "eth0");
  }
  EXPECT_EQ(edge_pings_.load(), 12);
}

TEST_F(ProbeNetns, DropsBindingHopsAndBudget) {
  auto node = testing::MakeNode("lat-1", "10.76.0.1");
  topo_->RunInClient([&] {
    auto prober = Prober();
    auto req = Request(data::OPTIMIZE_PROTOCOL_TCP_UDP, data::OPTIMIZE_ACCURACY_LOW, data::OPTIMIZE_PROTOCOL_IPV4);

    // The probe leaves on the bound uplink.
    const std::string cap = "/tmp/" + topo_->ClientNs() + "-wlan0.txt";
    const std::string err = "/tmp/" + topo_->ClientNs() + "-wlan0.err";
    std::thread dump([&] {
      // Braces: Sh discards the group's output, not the files'.
      netns::Sh("{ " + client_ + "timeout 10 tcpdump -l -n -A -i wlan0 -c 1 'udp and dst port 9998' > " + cap +
                " 2> " + err + "; }");
    });
    // tcpdump says "listening on" once its capture is open.
    for (int i = 0; i < 200 && netns::Out("cat " + err + " 2>/dev/null").find("listening on") == std::string::npos;
         i++)
      std::this_thread::sleep_for(25ms);
    const uint64_t eth_tx = netns::TxPackets("eth0");
    auto on_wlan = prober->optimizeRouteOnInterface(runtime::Background(), req, *node, "wlan0");
    EXPECT_LT(netns::TxPackets("eth0") - eth_tx, 3u);  // none of the probes
    dump.join();
    ASSERT_TRUE(on_wlan);
    EXPECT_GE(on_wlan->avg_latency(), 50);
    std::ifstream in(cap);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("VRN-PING-TEST"), std::string::npos) << text.str() << netns::Out("cat " + err);
    netns::Sh("rm -f " + cap + " " + err);

    // Three UDP probes of which the responder drops the third; its 5 ms adds
    // to eth0's 20.
    auto lossy = testing::MakeNode("lat-3", "10.76.0.3");
    auto three = prober->optimizeRouteOnInterface(
        runtime::Background(), Request(data::OPTIMIZE_PROTOCOL_UDP, data::OPTIMIZE_ACCURACY_LOW, 1), *lossy, "eth0");
    ASSERT_TRUE(three);
    EXPECT_EQ(three->packet_sent(), 3);
    EXPECT_EQ(three->packet_received(), 2);
    EXPECT_EQ(three->packet_loss(), 33.333332f);
    EXPECT_GE(three->avg_latency(), 25);
    EXPECT_TRUE(three->udp_available() && three->tcp_available());

    // ICMP dropped at the relay.
    Filter("icmp type echo-request drop");
    auto r = prober->OptimizeRoute(runtime::Background(), req, *node);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->icmp_available());
    EXPECT_TRUE(r->udp_available());
    EXPECT_EQ(r->packet_sent(), 1);

    // UDP 9998 dropped: TCP carries the accuracy count.
    Filter("udp dport 9998 drop");
    r = prober->OptimizeRoute(runtime::Background(), req, *node);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->udp_available());
    EXPECT_TRUE(r->tcp_available());
    EXPECT_TRUE(r->icmp_available());
    EXPECT_EQ(r->packet_sent(), 3);
    EXPECT_EQ(r->packet_received(), 3);
    Filter("");

    // A chain whose second hop the relay reports not "OK" is lost.
    auto bad = testing::MakePath({"10.76.0.1", "10.76.0.99"}, 0);
    auto good = testing::MakePath({"10.76.0.1", "10.76.0.2"}, 0);
    auto lost = prober->verifyRelayChainOnInterface(runtime::Background(), &bad, "udp", 2, "eth0");
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->packet_sent(), 2);
    EXPECT_EQ(lost->packet_received(), 0);
    auto ok = prober->verifyRelayChainOnInterface(runtime::Background(), &good, "tcp", 2, "eth0");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->packet_received(), 2);

    // 50 ms left: nothing is sent.
    const uint64_t answers = responder_->Answers();
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 50ms);
    EXPECT_FALSE(prober->OptimizeRoute(ctx, req, *node));
    cancel();
    EXPECT_EQ(responder_->Answers(), answers);
  });
}


// A whole run over both uplinks: the dual-stack relay r1 answers directly,
// the relay r9 (10.76.0.60, nothing listens there) only behind the edge e2
// (10.76.0.2), whose responder reports the hop to r9; later it reports r9
// lost, and the stored two-hop routes are kept twice, then cleared.
TEST_F(ProbeNetns, RunAssemblesDirectAndEdgeOnlyRelays) {
  std::unique_ptr<tools::echoresponder::Responder> edge;
  auto start_edge = [&](bool relay_lost) {
    if (edge) edge->Stop();
    topo_->RunInRelay(0, [&] {
      tools::echoresponder::Options ro;
      ro.listen = "10.76.0.2";
      if (relay_lost) ro.failed_hops = {"10.76.0.60"};
      auto r = tools::echoresponder::Responder::Start(ro);
      ASSERT_TRUE(r.Ok()) << r.Err().Text();
      edge = std::move(*r);
    });
  };
  start_edge(false);
  ASSERT_TRUE(edge);

  auto server = [](std::string id, std::string v4, std::string v6, uint32_t flags) {
    auto n = std::make_shared<data::Node>(*testing::MakeNode(std::move(id), std::move(v4), std::move(v6)));
    n->set_flags(static_cast<data::NodeFlag>(flags));
    return std::shared_ptr<const data::Node>(n);
  };
  NodeMap nodes{{"r1", server("r1", "10.76.0.1", "fd76::1", data::NODE_FLAG_RELAY)},
                {"e2", server("e2", "10.76.0.2", "", data::NODE_FLAG_EDGE)},
                {"r9", server("r9", "10.76.0.60", "", data::NODE_FLAG_RELAY)}};
  auto leg = std::make_shared<data::Route>(*testing::MakeLeg("e2", "r9", 4));
  leg->set_udp(true);
  RouteTable table{leg};

  testing::RunStore run_store;
  std::mutex& mu = run_store.mu;
  auto& store = run_store.routes;
  std::vector<std::string> events, cleared;  // under mu
  chainFailures fails;
  OptimizeProgress progress;
  topo_->RunInClient([&] {
    auto prober = Prober();
    RunHooks h = testing::ProberRunHooks(prober.get(), &cache_, &nodes, &table, &run_store, &progress, &fails);
    h.emit = [&](std::string_view e, std::any) {
      std::lock_guard lock(mu);
      events.emplace_back(e);
    };
    h.clear = [&](const std::string& key, const std::string&, const std::string&, int, const std::string&,
                  const std::string& reason) {
      std::lock_guard lock(mu);
      if (store.erase(key)) cleared.push_back(key + ": " + reason);
    };
    auto runner = std::make_shared<OptimizeRunner>(std::move(h));

    data::OptimizeRequest req;
    req.set_protocol(data::OPTIMIZE_PROTOCOL_TCP_UDP);
    req.set_accuracy(data::OPTIMIZE_ACCURACY_LOW);
    auto routes = runner->Optimize(runtime::Background(), req, nullptr);
    std::vector<std::string> keys;
    for (const auto& [k, r] : routes) keys.push_back(k);
    // Dual stack prefers the IPv4 measurements: the IPv6 buckets have no direct path.
    EXPECT_EQ(keys, (std::vector<std::string>{"r1-ipv4-tcp", "r1-ipv4-udp", "r9-ipv4-tcp", "r9-ipv4-udp"}));
    ASSERT_TRUE(routes.count("r9-ipv4-udp"));
    const auto& two_hop = routes.at("r9-ipv4-udp")->routes(0);
    EXPECT_EQ(nodeRoutePathKey(&two_hop), "10.76.0.2->10.76.0.60");
    EXPECT_GE(two_hop.avg_latency(), 20);  // checked over eth0
    EXPECT_EQ(routes.at("r1-ipv4-udp")->routes(0).hops(0).ip(), "10.76.0.1");
    auto rec = progress.get();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->progress(), 100);
    EXPECT_EQ(rec->phase(), "done");
    EXPECT_EQ(rec->verify_total(), 6);  // r1: four buckets, r9: two
    EXPECT_TRUE(runner->NodeRoutes().Load("e2-ipv4"));
    EXPECT_FALSE(runner->NodeRoutes().Load("r9-ipv4"));  // probed to its time-out: no route
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(std::count(events.begin(), events.end(), "iface-entry-rtt"), 1);
    }

    // The edge now reports r9 lost: kept, kept, then cleared.
    start_edge(true);
    for (int run = 1; run <= 3; run++) {
      SCOPED_TRACE(run);
      auto again = runner->Optimize(runtime::Background(), req, nullptr);
      std::lock_guard lock(mu);
      for (const char* key : {"r9-ipv4-udp", "r9-ipv4-tcp"}) {
        EXPECT_EQ(again.count(key), run < 3 ? 1u : 0u) << key;
        EXPECT_EQ(store.count(key), run < 3 ? 1u : 0u) << key;
      }
    }
    EXPECT_TRUE(testing::Eventually([&] { return runner->RunningTasks() == 0; }));
    std::lock_guard lock(mu);
    std::sort(cleared.begin(), cleared.end());
    EXPECT_EQ(cleared, (std::vector<std::string>{"r9-ipv4-tcp: chain verify failed", "r9-ipv4-udp: chain verify failed"}));
  });
  edge->Stop();
}

}  // namespace
}  // namespace velkor::coordinator
