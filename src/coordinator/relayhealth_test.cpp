// The coordinator's relay health wiring: routes answers fill the server
// route table, relay sessions registered through the contract get routes,
// and the relay-ready interfaces leave warming ones out.
#include <gtest/gtest.h>

#include <mutex>

#include "common/logger/logger_testing.h"
#include "coordinator/coordinator.h"
#include "coordinator/testing.h"
#include "data/records.h"

namespace velkor::coordinator {
namespace {

struct RelayWiring : ::testing::Test {
  void SetUp() override {
    CoordinatorOptions o;
    o.startup_out = nullptr;
    // A path that should not exist keeps the real machine's hardware out of the tests.
    o.hardware_root = "/nonexistent";
    o.logger = log;
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    c = Coordinator::New(ctx, o);
  }
  // The context is cancelled first so that running tasks can stop, then the coordinator is closed.
  // Waiting for the count to reach zero makes a task that outlives its coordinator fail the test
  // that started it.
  void TearDown() override {
    cancel();
    (void)c->Close();
    EXPECT_TRUE(fakes::Eventually([&] { return c->RunningTasks() == 0; }));
  }
  // Initialised with the fixture, so it is ready when SetUp hands it to the options.
  std::shared_ptr<common::logger::testing::RecordingLogger> log =
      std::make_shared<common::logger::testing::RecordingLogger>();
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::shared_ptr<Coordinator> c;
};

TEST_F(RelayWiring, RoutesAnswersFillTheTable) {
  data::RoutesPayload payload;
  // Two legs that end at the same node but start from different edges. Each shows up in the
  // expected key as version, edge and node, so the first is IPV4|a|r.
  for (auto [from, to] : {std::pair{"a", "r"}, std::pair{"b", "r"}}) {
    auto* r = payload.add_routes();
    r->set_edge_id(from);
    r->set_node_id(to);
    r->set_ip_version(data::IPV4);
  }
  payload.mutable_update()->mutable_last_update_at()->set_seconds(1700000000);
  data::SMCMessage m;
  m.set_type(data::CMD_ROUTES_DATA);
  ASSERT_TRUE(data::SetPayload(&m, payload));
  // An Error that holds nothing converts to false, so this expects success.
  EXPECT_FALSE(HandleRoutesData(c->Parts(), m));
  EXPECT_EQ(serverRouteLegsKey(c->Parts().server_routes->serverRoutes()), "IPV4|a|r,IPV4|b|r");
  const auto kept = Received(c->Parts(), data::CMD_ROUTES_DATA);
  EXPECT_NE(kept, nullptr);

  // Without its time, or undecodable: the table, and the answer the offline
  // snapshot keeps, stay.
  data::RoutesPayload timeless;
  // The message is reused and keeps its type, so if this answer were stored it would land where
  // the good one is kept.
  ASSERT_TRUE(data::SetPayload(&m, timeless));
  EXPECT_FALSE(HandleRoutesData(c->Parts(), m));
  EXPECT_EQ(log->Containing(common::logger::Level::kError, "empty routes data received").size(), 1u);
  // Each of these bytes says that another one follows, so the first number never ends and decoding
  // has to fail.
  m.set_payload("\xff\xff\xff");
  EXPECT_EQ(HandleRoutesData(c->Parts(), m).Text(), "unmarshal routes");
  EXPECT_EQ(serverRouteLegsKey(c->Parts().server_routes->serverRoutes()), "IPV4|a|r,IPV4|b|r");
  EXPECT_EQ(Received(c->Parts(), data::CMD_ROUTES_DATA), kept);
}

// A profile the server deletes takes its chart history with it (its live
// legs and traffic meters); another profile's stays.
TEST_F(RelayWiring, ARemovedProfileTakesItsChartHistory) {
  // A borrowed pointer: the store belongs to the coordinator's options and is valid for as long as
  // the coordinator is.
  auto* charts = c->Parts().options.chart_store.get();
  ASSERT_NE(charts, nullptr);
  for (const char* id : {"p1", "p2"}) {
    data::Profile p;
    p.set_id(id);
    data::SMCMessage push;
    push.set_success(true);
    push.set_payload(p.SerializeAsString());
    // The profile has to be in the catalog first, so that the later delete is one of a known
    // profile.
    ASSERT_FALSE(c->Parts().catalog->HandleProfileUpdate(push));
    // Together with the counters call below, this puts an entry for each profile into both maps
    // checked at the end. Without them, the checks on p1 would pass for no reason.
    charts->SetRelaySessionLegs(id, "r1-ipv4-udp", common::uuid::NewV4(),
                                std::vector<adapter::RelayLeg>{{"eth0", "udp", "10.0.0.9", false}});
    (void)charts->RelayLegCounters(id, "eth0");
  }
  data::SMCMessage gone;
  gone.set_type(data::BROADCAST_PROFILE_DELETE);
  // The delete message carries the bare id, unlike the update above, whose payload is a serialized
  // profile.
  gone.set_payload("p1");
  ASSERT_FALSE(c->Parts().catalog->HandleDelete(gone));
  // The test reads the store's maps directly, so it has to take their mutex itself.
  std::lock_guard lock(charts->mu);
  EXPECT_FALSE(charts->live.contains("p1"));
  EXPECT_FALSE(charts->traffic.contains("p1"));
  EXPECT_TRUE(charts->live.contains("p2"));
  EXPECT_TRUE(charts->traffic.contains("p2"));
}

TEST_F(RelayWiring, SessionsAndReadyInterfacesThroughTheContract) {
  std::shared_ptr<adapter::Coordinator> contract = c;
  auto id = common::uuid::NewV4();
  int calls = 0;
  contract->Selection().RegisterRelayRouteSession("r1-ipv4-udp", "p1", id, [&](adapter::Ref<data::RelayRoute> r) {
    if (r) calls++;
  });
  // The callback runs inside this call, which is why the count can be checked on the next line
  // without waiting.
  c->Parts().relay_health->Sessions().notifyRelayRouteUpdated("r1-ipv4-udp", std::make_shared<data::RelayRoute>());
  EXPECT_EQ(calls, 1);
  contract->Selection().UnregisterRelayRouteSession("r1-ipv4-udp", "p1", id);
  // With its only session gone the key itself goes too, and no empty entry stays behind.
  EXPECT_FALSE(c->Parts().relay_health->Sessions().RouteSessions().has("r1-ipv4-udp"));

  EXPECT_EQ(contract->Planning().FilterRelayReadyInterfaces({"eth0", "wlan0"}), (std::vector<std::string>{"eth0", "wlan0"}));
  c->Parts().warmup->markIfaceRouteWarming("wlan0");
  EXPECT_EQ(contract->Planning().FilterRelayReadyInterfaces({"eth0", "wlan0"}), std::vector<std::string>{"eth0"});
  // Checked while wlan0 is still warming: an empty list stays empty and does not turn into a list
  // of all ready interfaces.
  EXPECT_TRUE(contract->Planning().FilterRelayReadyInterfaces({}).empty());
}

TEST_F(RelayWiring, AssembledRoutesStoredAnnouncedAndCleared) {
  // The listener can run on another thread, so events is touched only under this mutex.
  std::mutex mu;
  std::vector<adapter::RelayRouteMap> events;
  c->Messages().Listen([&](std::string_view event, const std::any& value) {
    if (event != "relay-routes") return;
    std::lock_guard lock(mu);
    events.push_back(std::any_cast<adapter::RelayRouteMap>(value));
  });
  std::shared_ptr<adapter::Coordinator> contract = c;
  int calls = 0;
  contract->Selection().RegisterRelayRouteSession("r1-ipv4-udp", "p1", common::uuid::NewV4(),
                                      [&](adapter::Ref<data::RelayRoute> r) {
                                        // Counts only announcements with exactly one path, so the
                                        // cleared route, which has none, would not add to the
                                        // count.
                                        if (r && r->routes_size() == 1) calls++;
                                      });
  auto rec = std::make_shared<data::RelayRoute>();
  rec->set_tag("r1");
  rec->set_addr("10.0.0.9");
  auto* path = rec->add_routes();
  path->add_hops()->set_ip("10.0.0.9");
  path->set_avg_latency(20);
  // One packet sent and one received: the path has an answered probe behind it.
  path->set_packet_sent(1);
  path->set_packet_received(1);

  // Not committing: handed back, neither stored nor announced.
  ASSERT_TRUE(storeAssembledRelayRoute(c->Parts(), "r1-ipv4-udp", rec, false));
  EXPECT_EQ(c->Parts().relay_routes.Load("r1-ipv4-udp"), nullptr);
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(storeAssembledRelayRoute(c->Parts(), "r1-ipv4-udp", rec, true));
  EXPECT_NE(c->Parts().relay_routes.Load("r1-ipv4-udp"), nullptr);
  EXPECT_EQ(calls, 1);

  // Clearing a key that isn't stored must announce nothing. The single event expected below proves
  // it, since this call would otherwise have added a second.
  clearRelayRouteTag(c->Parts(), "r1-ipv4-tcp", "r1", "10.0.0.9", 4, "tcp", "no candidate paths");  // not stored
  clearRelayRouteTag(c->Parts(), "r1-ipv4-udp", "r1", "10.0.0.9", 4, "udp", "chain verify failed");
  EXPECT_EQ(c->Parts().relay_routes.Load("r1-ipv4-udp"), nullptr);
  ASSERT_TRUE(fakes::Eventually([&] {
    std::lock_guard lock(mu);
    return !events.empty();
  }));
  // The first event alone isn't enough: the queue has to drain, so that an unwanted second event
  // would arrive before the count is checked.
  EXPECT_TRUE(fakes::Eventually([&] { return c->Parts().events->Pending() == 0; }));
  // Taken only after the waits, because both the listener and the first wait's condition lock this
  // mutex.
  std::lock_guard lock(mu);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].size(), 1u);
  // The event still names the route that has left the store, with its tag and address but no
  // paths, so a listener can tell which one was cleared.
  auto cleared = events[0].at("r1-ipv4-udp");
  EXPECT_EQ(cleared->tag(), "r1");
  EXPECT_EQ(cleared->addr(), "10.0.0.9");
  EXPECT_EQ(cleared->routes_size(), 0);
}

// A working path's hops are noted alive in the coordinator's dead-entry
// memory: a suspect server's ban and its row in the view go, and for the
// next 120 s it is not banned again.
TEST_F(RelayWiring, WorkingPathsReviveSuspectServers) {
  auto path = [](std::vector<std::string> hops) {
    data::NodeRoute r;
    for (auto& h : hops) r.add_hops()->set_ip(h);
    return r;
  };
  auto rows = [&] {
    std::vector<std::string> out;
    for (const auto& r : c->Selection().DeadServers()) out.push_back(r.Kind + " " + r.Key);
    return out;
  };
  // Sets the starting point: the ban must show up both in the view and in serverAlive, or its
  // removal below would prove nothing.
  c->Parts().relay_health->Servers().banDeadServer("10.0.0.2");
  EXPECT_EQ(rows(), std::vector<std::string>{"server 10.0.0.2"});
  EXPECT_FALSE(c->Parts().relay_health->Servers().serverAlive("10.0.0.2"));

  auto working = path({"10.0.0.2", "10.9.0.1"});
  c->Parts().relay_health->Servers().noteRouteServersAlive(&working);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(c->Parts().relay_health->Servers().serverAlive("10.0.0.2"));
  EXPECT_TRUE(c->Parts().relay_health->Servers().serverAlive("10.9.0.1"));
  c->Parts().relay_health->Servers().banDeadServer("10.0.0.2");
  EXPECT_TRUE(rows().empty());
  // Asks the record directly as well, so an empty view can't hide a ban that was still stored.
  EXPECT_FALSE(c->Parts().dead_entries->Record().serverBanned("10.0.0.2", c->Parts().dead_entries->Now()));
}

}  // namespace
}  // namespace velkor::coordinator
