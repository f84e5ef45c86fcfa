// The coordinator's relay health wiring: routes answers fill the server
// route table, relay sessions registered through the contract get routes,
// and the relay-ready interfaces leave warming ones out.
#include <gtest/gtest.h>

#include "coordinator/coordinator.h"
#include "coordinator/testing.h"
#include "data/records.h"

namespace velkor::coordinator {
namespace {

struct RelayWiring : ::testing::Test {
  void SetUp() override {
    CoordinatorOptions o;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    c = Coordinator::New(ctx, o);
  }
  void TearDown() override {
    cancel();
    (void)c->Close();
    EXPECT_TRUE(fakes::Eventually([&] { return c->RunningTasks() == 0; }));
  }
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::shared_ptr<Coordinator> c;
};

TEST_F(RelayWiring, RoutesAnswersFillTheTable) {
  data::RoutesPayload payload;
  for (auto [from, to] : {std::pair{"a", "r"}, std::pair{"b", "r"}}) {
    auto* r = payload.add_routes();
    r->set_edge_id(from);
    r->set_node_id(to);
    r->set_ip_version(data::IPV4);
  }
  data::SMCMessage m;
  m.set_type(data::CMD_ROUTES_DATA);
  ASSERT_TRUE(data::SetPayload(&m, payload));
  EXPECT_FALSE(c->HandleRoutesData(m));
  EXPECT_EQ(serverRouteLegsKey(c->Routes().serverRoutes()), "IPV4|a|r,IPV4|b|r");
  EXPECT_NE(c->Received(data::CMD_ROUTES_DATA), nullptr);
  m.set_payload("\xff\xff\xff");
  EXPECT_EQ(c->HandleRoutesData(m).Text(), "unmarshal routes");
  EXPECT_EQ(c->Routes().serverRoutes().size(), 2u);  // the old table stays
}

TEST_F(RelayWiring, SessionsAndReadyInterfacesThroughTheContract) {
  std::shared_ptr<adapter::Coordinator> contract = c;
  auto id = common::uuid::NewV4();
  int calls = 0;
  contract->RegisterRelayRouteSession("r1-ipv4-udp", "p1", id, [&](adapter::Ref<data::RelayRoute> r) {
    if (r) calls++;
  });
  c->Relays().notifyRelayRouteUpdated("r1-ipv4-udp", std::make_shared<data::RelayRoute>());
  EXPECT_EQ(calls, 1);
  contract->UnregisterRelayRouteSession("r1-ipv4-udp", "p1", id);
  EXPECT_FALSE(c->Relays().RouteSessions().has("r1-ipv4-udp"));

  EXPECT_EQ(contract->FilterRelayReadyInterfaces({"eth0", "wlan0"}), (std::vector<std::string>{"eth0", "wlan0"}));
  c->Warmup().markIfaceRouteWarming("wlan0");
  EXPECT_EQ(contract->FilterRelayReadyInterfaces({"eth0", "wlan0"}), std::vector<std::string>{"eth0"});
  EXPECT_TRUE(contract->FilterRelayReadyInterfaces({}).empty());
}

}  // namespace
}  // namespace velkor::coordinator
