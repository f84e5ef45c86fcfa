// The relay choice as the coordinator wires it: its stores, the reject hold
// and warning limiter of the trackers, the relay route keys, the leg
// shortage's task, and the operations it only hands on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/logger/logger_testing.h"
#include "common/socket/socket.h"
#include "coordinator/coordinator.h"
#include "coordinator/relaychoice_testing.h"
#include "coordinator/testing.h"
#include "data/records.h"

namespace velkor::coordinator {
namespace {

using common::logger::Level;
using fakes::Eventually;
using namespace std::chrono_literals;

struct Coord {
  runtime::FakeClock clock;
  std::shared_ptr<common::logger::testing::RecordingLogger> log =
      std::make_shared<common::logger::testing::RecordingLogger>();
  std::mutex mu;
  std::vector<std::string> calls;  // under mu
  std::atomic<bool> optimizing{false};
  std::shared_ptr<Coordinator> c;

  Coord() {
    CoordinatorOptions o;
    o.clock = &clock;
    o.logger = log;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    o.refresh_relay_route = [this](const std::string& id, runtime::Duration limit, bool force) {
      Record("refresh " + id + " " + std::to_string(limit / 1ms) + (force ? " forced" : ""));
    };
    o.optimize_running = [this] { return optimizing.load(); };
    o.notify_relay_profile_updated = [this](const std::string& id) { Record("notify " + id); };
    c = Coordinator::New(runtime::Background(), o);
  }
  ~Coord() {
    (void)c->Close();
    EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  }
  void Record(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  template <class Record>
  void Push(Error (Catalog::*handle)(const data::SMCMessage&), const Record& r) {
    data::SMCMessage m;
    m.set_success(true);
    m.set_payload(r.SerializeAsString());
    ASSERT_FALSE(((*c->Parts().catalog).*handle)(m));
  }
};

adapter::InboundContext Relayed(const std::string& host) {
  adapter::InboundContext m = testing::RoutedProfileConnection("p9");
  m.Network = "tcp";
  m.Destination = common::metadata::ParseSocksaddrHostPort(host, 443);
  return m;
}

TEST(RelaySelect, ChoiceOverTheCoordinatorsStores) {
  Coord f;
  auto node = testing::MakeNode("r1", "DE", 50.1, 8.7);
  node->set_ipv6("2001:db8::7");
  f.Push(&Catalog::HandleNodeUpdate, *node);
  f.c->Parts().relay_routes.Store("r1-ipv4-tcp", testing::MakeRoute("r1", {{0, 12}}));
  f.c->Parts().relay_routes.Store("r1-ipv6-tcp", testing::MakeRoute("r1", {{100, 12}}));

  // No server version yet: the node only.
  auto m = Relayed("93.184.216.34");
  f.c->Selection().FindBestNode(m);
  ASSERT_NE(m.Node, nullptr);
  EXPECT_EQ(m.RelayRoute, nullptr);
  auto version = std::make_shared<data::ServerVersion>();
  version->set_id(7);
  version->set_port(443);
  ASSERT_TRUE(f.c->Parts().versions->ApplyServerVersion(version, "push"));
  m = Relayed("93.184.216.34");
  f.c->Selection().FindBestNode(m);
  EXPECT_EQ(m.ServerVersion, f.c->UserAccount().GetServerVersion());
  ASSERT_NE(m.RelayRoute, nullptr);
  EXPECT_EQ(m.RelayRoute, f.c->Parts().relay_routes.Load("r1-ipv4-tcp"));

  // An IPv6 destination: the IPv6 entry has no usable path and the relay
  // has IPv6, so the IPv4 key serves; with a usable IPv6 path its own key.
  const auto v6 = common::metadata::ParseSocksaddrHostPort("2001:db8:1::1", 443);
  EXPECT_EQ(f.c->Optimization().RelayRouteStoreTag("r1", v6, "TCP"), "r1-ipv4-tcp");
  f.c->Parts().relay_routes.Store("r1-ipv6-tcp", testing::MakeRoute("r1", {{0, 9}}));
  EXPECT_EQ(f.c->Optimization().RelayRouteStoreTag("r1", v6, "tcp"), "r1-ipv6-tcp");
  EXPECT_EQ(f.c->Optimization().GetRelayRoutes().size(), 2u);

  // A rejection holds the next like it for 2 s: no relay then.
  auto rejected = Relayed("93.184.216.34");
  rejected.RelayIssue = {"no_relay_available", ""};
  (void)f.c->Selection().RejectConnection(rejected);
  m = Relayed("93.184.216.34");
  f.c->Selection().FindBestNode(m);
  EXPECT_EQ(m.Node, nullptr);
  EXPECT_EQ(m.RelayIssue.Code, "no_relay_available");
  // A game's datagrams every 100 ms, each rejected as the tunnel does while
  // held: the hold's own rejections do not renew it, so 2 s after the real
  // one a relay carries the game.
  int held = 0;
  for (; held < 30; ++held) {
    f.clock.Advance(100ms);
    m = Relayed("93.184.216.34");
    f.c->Selection().FindBestNode(m);
    if (m.Node) break;
    (void)f.c->Selection().RejectConnection(m);
  }
  EXPECT_NE(m.Node, nullptr);
  EXPECT_EQ(held, 19);
  f.clock.Advance(3s);
  m = Relayed("93.184.216.34");
  f.c->Selection().FindBestNode(m);
  EXPECT_NE(m.Node, nullptr);

  // "No relay matched" is written once per 10 s per key.
  for (int i = 0; i < 3; ++i) {
    auto none = Relayed("93.184.216.34");
    none.ExcludeRelays = {"r1"};
    f.c->Selection().FindBestNode(none);
  }
  EXPECT_EQ(f.log->Containing(Level::kWarn, "find-node: no relay matched ").size(), 1u);
}

// The chosen route of a plain profile is trimmed to its direct path when it
// has a working one (the domestic route policy's direct-first step); the
// stored route keeps every path.
TEST(RelaySelect, PlainProfilesGetTheDirectPathFirst) {
  Coord f;
  f.Push(&Catalog::HandleNodeUpdate, *testing::MakeNode("r1", "DE", 50.1, 8.7));
  // The path through an entry is the faster one: direct first still wins.
  auto stored = testing::MakeRoute("r1", {{0, 12}, {0, 30}});
  stored->mutable_routes(0)->mutable_hops(0)->set_ip("198.51.100.9");
  stored->mutable_routes(0)->add_hops()->set_ip("198.51.100.1");
  f.c->Parts().relay_routes.Store("r1-ipv4-tcp", stored);
  auto version = std::make_shared<data::ServerVersion>();
  version->set_id(7);
  version->set_port(443);
  ASSERT_TRUE(f.c->Parts().versions->ApplyServerVersion(version, "push"));

  auto m = Relayed("93.184.216.34");
  f.c->Selection().FindBestNode(m);
  ASSERT_NE(m.RelayRoute, nullptr);
  ASSERT_EQ(m.RelayRoute->routes_size(), 1);
  ASSERT_EQ(m.RelayRoute->routes(0).hops_size(), 1);
  EXPECT_EQ(m.RelayRoute->routes(0).hops(0).ip(), "198.51.100.1");
  EXPECT_EQ(f.c->Parts().relay_routes.Load("r1-ipv4-tcp")->routes_size(), 2);
}

// Choices on several tasks while the catalogue, the node groups and the
// relay routes change under them (the race detector watches this).
TEST(RelaySelect, ChoicesWhileTheStoresChange) {
  Coord f;
  auto version = std::make_shared<data::ServerVersion>();
  version->set_id(1);
  ASSERT_TRUE(f.c->Parts().versions->ApplyServerVersion(version, "push"));
  data::NodeFilter filter;
  filter.add_exclude_countries("xx");
  std::atomic<bool> stop{false};
  std::vector<std::thread> choosers;
  for (int t = 0; t < 3; ++t) {
    choosers.emplace_back([&, t] {
      for (int i = 0; i < 300 && !stop; ++i) {
        auto m = Relayed(t == 0 ? "93.184.216.34" : "2001:db8:1::1");
        auto p = std::make_shared<data::Profile>(*m.Profile);
        p->add_node_group_ids("g1");
        m.Profile = p;
        f.c->Selection().FindBestNode(m);
        (void)f.c->Selection().NextRelay(m);
        auto dns = Relayed("8.8.8.8");
        dns.Destination.Port = 53;
        f.c->Selection().FindBestNodeForDNS(dns);
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    const std::string id = "r" + std::to_string(i % 7);
    f.Push(&Catalog::HandleNodeUpdate, *testing::MakeNode(id, i % 2 ? "DE" : "NL", 50 + i % 3, 8));
    data::NodeGroup g;
    g.set_id("g1");
    g.set_filter(filter.SerializeAsString());
    if (i % 3 == 0) g.add_node_ids(id);
    f.Push(&Catalog::HandleNodeGroupUpdate, g);
    f.c->Parts().relay_routes.Store(id + (i % 2 ? "-ipv4-tcp" : "-ipv6-tcp"),
                                    testing::MakeRoute(id, {{0, 5.0f + i % 9}}));
    if (i % 5 == 0) f.c->Parts().relay_routes.Delete(id + "-ipv4-tcp");
  }
  stop = true;
  for (auto& t : choosers) t.join();
  // Settled: the relays with an IPv4 route serve.
  auto m = Relayed("93.184.216.34");
  f.c->Selection().FindBestNode(m);
  ASSERT_NE(m.Node, nullptr);
  EXPECT_NE(f.c->Parts().relay_routes.Load(m.Node->id() + "-ipv4-tcp"), nullptr);
}

TEST(RelaySelect, LegShortageRunsOnATaskOfItsOwn) {
  Coord f;
  f.optimizing = true;
  f.c->Parts().leg_shortage->LegsRunningOut("r1-ipv4-udp", "has no leg left");
  f.optimizing = false;
  f.c->Parts().leg_shortage->LegsRunningOut("r1-ipv4-udp", "has no leg left");
  f.c->Parts().leg_shortage->LegsRunningOut("r1-ipv6-tcp", "is down to its last leg");
  f.c->Parts().leg_shortage->LegsRunningOut("r2-ipv6-tcp", "is down to its last leg");
  EXPECT_TRUE(Eventually([&] { return f.Calls().size() == 2 && f.c->RunningTasks() == 0; }));
  auto calls = f.Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"refresh r1 2000 forced", "refresh r2 2000 forced"}));
  EXPECT_EQ(f.log->Containing(Level::kInfo, "routes: quick optimize of relay r1: a session has no leg left").size(), 1u);
}

TEST(RelaySelect, ForwardedOperations) {
  Coord f;
  auto status = f.c->Monitoring().GetRouteMonitoringData();
  EXPECT_TRUE(status.Routes.empty());
  EXPECT_EQ(status.Timestamp.time, f.clock.Wall());
  EXPECT_TRUE(f.c->Monitoring().GetLatestRouteProbes().empty());
  EXPECT_FALSE(f.c->Interfaces().HasProbedInternet());
  common::control::Interface wlan;
  wlan.Name = "wlan0";
  wlan.Index = 3;
  f.c->Parts().interfaces->SetAvailableInterfaces({}, {wlan});
  EXPECT_TRUE(f.c->Interfaces().HasProbedInternet());  // IPv6 alone counts
  ASSERT_EQ(f.c->Planning().GetAvailableInterfaces().size(), 1u);
  EXPECT_EQ(f.c->Planning().GetAvailableInterfaces()[0].Name, "wlan0");
  f.c->Stats().ClearDNSCache();  // no DNS router: nothing to clear

  // Profile states whose profiles ask for several paths or no disconnects.
  data::Title title;
  title.set_id("t1");
  title.set_enabled(true);
  f.Push(&Catalog::HandleTitleUpdate, title);
  for (auto [id, flags] : std::vector<std::pair<std::string, uint32_t>>{
           {"multi", data::PROFILE_MULTIPATH}, {"keep", data::PROFILE_PREVENT_DISCONNECT}, {"plain", 0}}) {
    data::Profile p;
    p.set_id(id);
    p.set_title_id("t1");
    p.set_flags(flags);
    p.set_route_action("route");
    f.Push(&Catalog::HandleProfileUpdate, p);
    auto state = std::make_shared<data::ProfileState>();
    state->set_profileid(id);
    state->set_titleid("t1");
    f.c->Parts().user_data->SetProfileOwn(state);
  }
  ASSERT_NE(f.c->Data().GetProfileState("plain"), nullptr);
  NotifyMultipathRelayProfiles(f.c->Parts());
  auto calls = f.Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"notify keep", "notify multi"}));

  // The game-packet flag of a tracked connection: the stored profile's
  // flags, else those of the record's own copy.
  namespace sock = common::socket;
  auto l = sock::ListenTCP(sock::Address::Loopback4());
  ASSERT_TRUE(l.Ok());
  auto d = sock::DialTCP((*l)->LocalAddress());
  auto a = (*l)->Accept();
  ASSERT_TRUE(d.Ok() && a.Ok());
  auto m = Relayed("93.184.216.34");
  auto game = std::make_shared<data::Profile>(*m.Profile);
  game->set_flags(data::PROFILE_GAME_PACKET);
  m.Profile = game;
  auto tracked = f.c->RoutedConnection(runtime::Background(), *a, m, nullptr, nullptr);
  common::uuid::UUID id;
  f.c->Parts().trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
    id = t->Metadata().ID;
    return false;
  });
  EXPECT_TRUE(RouteCarriesGamePackets(f.c->Parts(), id));
  EXPECT_FALSE(RouteCarriesGamePackets(f.c->Parts(), common::uuid::UUID()));
  data::Profile stored;
  stored.set_id("p9");
  f.Push(&Catalog::HandleProfileUpdate, stored);
  EXPECT_FALSE(RouteCarriesGamePackets(f.c->Parts(), id));
  (void)tracked->Close();
  (void)(*d)->Close();
}

// A server route table that drops a stored path's leg re-measures its
// relay at once: forced, within the refresh limit.
TEST(RelaySelect, ARelayThatLostAPathIsMeasuredAgainForced) {
  Coord f;
  auto edge = testing::MakeNode("e1", "NL", 52.3, 4.9);
  edge->set_ipv4("10.0.0.1");
  auto relay = testing::MakeNode("r1", "DE", 50.1, 8.7);
  relay->set_ipv4("10.0.0.9");
  f.Push(&Catalog::HandleNodeUpdate, *edge);
  f.Push(&Catalog::HandleNodeUpdate, *relay);
  auto route = testing::MakeRoute("r1", {{.hop = "10.0.0.1"}});
  route->mutable_routes(0)->add_hops()->set_ip("10.0.0.9");
  f.c->Parts().relay_routes.Store("r1-ipv4-udp", route);
  auto table = [&](const char* from) {
    data::RoutesPayload payload;
    auto* r = payload.add_routes();
    r->set_edge_id(from);
    r->set_node_id("r1");
    r->set_ip_version(data::IPV4);
    payload.mutable_update()->mutable_last_update_at()->set_seconds(1700000000);
    data::SMCMessage m;
    m.set_type(data::CMD_ROUTES_DATA);
    EXPECT_TRUE(data::SetPayload(&m, payload));
    EXPECT_FALSE(HandleRoutesData(f.c->Parts(), m));
  };
  table("e1");
  table("e2");  // the path's leg e1 -> r1 is gone
  ASSERT_TRUE(Eventually([&] {
    auto calls = f.Calls();
    return std::find(calls.begin(), calls.end(), "refresh r1 5000 forced") != calls.end();
  })) << ::testing::PrintToString(f.Calls());
  EXPECT_EQ(f.c->Parts().relay_routes.Load("r1-ipv4-udp")->routes_size(), 0);
}

}  // namespace
}  // namespace velkor::coordinator
