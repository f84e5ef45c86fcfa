// The coordinator's optimisation wiring: the full run through the contract
// with its events and progress, the relay probe pings and the path pings
// over the node route store the runs fill, and the probe checks.
#include <gtest/gtest.h>

#include <mutex>

#include "coordinator/coordinator.h"
#include "coordinator/testing.h"
#include "data/records.h"

namespace velkor::coordinator {
namespace {

struct OptimizeWiring : ::testing::Test {
  void SetUp() override {
    CoordinatorOptions o;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    c = Coordinator::New(ctx, o);
    c->Messages().Listen([this](std::string_view event, const std::any&) {
      std::lock_guard lock(mu);
      events.emplace_back(event);
    });
    // Loopback only: nothing leaves the machine.
    Node("r1", "127.0.0.1", data::NODE_FLAG_RELAY);
    Node("e1", "127.0.0.2", data::NODE_FLAG_EDGE);
  }
  void TearDown() override {
    cancel();
    (void)c->Close();
    EXPECT_TRUE(fakes::Eventually([&] { return c->RunningTasks() == 0; }));
  }
  void Node(const std::string& id, const std::string& ipv4, uint32_t flags) {
    data::Node n;
    n.set_id(id);
    n.set_name(id);
    n.set_ipv4(ipv4);
    n.set_flags(static_cast<data::NodeFlag>(flags));
    data::SMCMessage m;
    m.set_success(true);
    m.set_payload(n.SerializeAsString());
    ASSERT_FALSE(c->Parts().catalog->HandleNodeUpdate(m));
  }
  int Count(const std::string& event) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }
  static std::shared_ptr<const data::NodeRoute> Answered(const std::string& ip, float avg) {
    auto r = std::make_shared<data::NodeRoute>();
    r->add_hops()->set_ip(ip);
    r->set_packet_sent(3);
    r->set_packet_received(3);
    r->set_avg_latency(avg);
    r->set_min_latency(static_cast<int32_t>(avg));
    r->set_max_latency(static_cast<int32_t>(avg));
    r->set_udp_available(true);
    return r;
  }

  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::shared_ptr<Coordinator> c;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(OptimizeWiring, FullRunThroughTheContract) {
  std::shared_ptr<adapter::Coordinator> contract = c;
  EXPECT_FALSE(contract->Runs().GetOptimize());
  contract->Runs().StartOptimizing(false);
  ASSERT_TRUE(fakes::Eventually([&] { return !optimizeRunning(c->Parts()) && initialOptimizeDone(c->Parts()); }));
  auto rec = contract->Runs().GetOptimize();
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->is_complete());
  EXPECT_EQ(rec->progress(), 100);
  EXPECT_EQ(rec->phase(), "done");
  EXPECT_EQ(rec->probe_total(), 2);  // two nodes over IPv4 (no IPv6 internet here)
  EXPECT_EQ(rec->verify_total(), 2);  // r1 over IPv4: udp and tcp
  ASSERT_TRUE(fakes::Eventually([&] { return Count("relay-routes") == 1; }));
  EXPECT_GE(Count("optimize"), 2);
  // The pending mark no longer applies once a run has shown its record.
  markOptimizePending(c->Parts());
  EXPECT_TRUE(contract->Runs().GetOptimize()->is_complete());
}

TEST_F(OptimizeWiring, NodeRouteStoreFeedsProbePingsAndPathPings) {
  std::shared_ptr<adapter::Coordinator> contract = c;
  EXPECT_TRUE(contract->Runs().RelayProbePings().empty());
  c->Parts().optimizer->NodeRoutes().Store("r1-ipv4", Answered("127.0.0.1", 40));
  c->Parts().optimizer->NodeRoutes().Store("r1", Answered("127.0.0.1", 40));
  c->Parts().optimizer->NodeRoutes().Store("e1", Answered("127.0.0.2", 12));
  c->Parts().optimizer->NodeRoutes().Store("e1-ipv4", Answered("127.0.0.2", 12));
  EXPECT_EQ(contract->Runs().RelayProbePings(), (std::map<std::string, float>{{"r1", 40}}));

  // No interface known: the client leg to the edge shows its stored entry route.
  auto rows = contract->Runs().ListPathPings(false);
  ASSERT_TRUE(rows.Ok());
  ASSERT_FALSE(rows->empty());
  const auto& leg = rows->front();
  EXPECT_EQ(leg.Key, "user_edge|user|e1|4");
  EXPECT_EQ(leg.FromName, "You");
  EXPECT_EQ(leg.AvgLatency, 12);
  EXPECT_TRUE(leg.Ok);

  struct Case {
    const char *kind, *from, *to, *err;
  } cases[] = {
      {"user_edge", "user", "", "missing to_id"},
      {"user_edge", "user", "gone", "edge not found"},
      {"edge_relay", "e1", "r1", "no server route from e1 to r1"},
      {"sideways", "e1", "r1", "unknown path kind \"sideways\""},
  };
  for (const auto& k : cases) {
    auto r = contract->Runs().ProbePath(k.kind, k.from, k.to);
    ASSERT_FALSE(r.Ok()) << k.err;
    EXPECT_EQ(r.Err().Text(), k.err);
  }
}

}  // namespace
}  // namespace velkor::coordinator
