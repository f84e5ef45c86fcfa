// Whole-coordinator optimisation runs over real probes: the relay's address
// is one of this run's own on loopback (127.P.Q.1, from the pid), answered
// by an echo responder, and nothing listens on the relay service port, so
// the relay's service is silent. On the coordinator's fake clock the run's
// full verify confirms the relay down and the dead-servers view shows its
// "relay" row; an entry banned everywhere and the lag fix start the relay
// refresh's committing scoped run, which stores the relay's routes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/logger/logger_testing.h"
#include "common/socket/socket.h"
#include "common/uuid/uuid.h"
#include "coordinator/coordinator.h"
#include "coordinator/relaychoice_testing.h"
#include "coordinator/routepolicy.h"
#include "common/metadata/addr.h"
#include "data/records.h"
#include "responder.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
using common::logger::Level;

// Real time, bounded; a loaded host runs sanitizer builds slowly.
template <class F>
bool Within(runtime::Duration limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string OwnLoopback() {
  const int pid = ::getpid();
  return "127." + std::to_string(1 + pid % 250) + "." + std::to_string(pid / 250 % 250) + ".1";
}

struct RunOnLoopback : ::testing::Test {
  // A node update as the server pushes it.
  void PushNode(const data::Node& n) {
    data::SMCMessage m;
    m.set_success(true);
    m.set_payload(n.SerializeAsString());
    ASSERT_FALSE(c->Parts().catalog->HandleNodeUpdate(m));
  }

  void SetUp() override {
    tools::echoresponder::Options ro;
    ro.listen = relay_ip;
    ro.delay_ms = 3;  // a probe's answer under 1 ms counts as lost
    auto r = tools::echoresponder::Responder::Start(ro);
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    responder = std::move(*r);

    CoordinatorOptions o;
    o.clock = &clock;
    o.logger = log;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    c = Coordinator::New(ctx, o);
    c->Messages().Listen([this](std::string_view event, const std::any&) {
      std::lock_guard lock(mu);
      if (event == "relay-routes") relay_routes_events++;
    });
    data::Node n;
    n.set_id("r1");
    n.set_name("Relay One");
    n.set_ipv4(relay_ip);
    n.set_flags(data::NODE_FLAG_RELAY);
    PushNode(n);
    auto creds = std::make_shared<data::CredentialsPayload>();
    creds->set_user_id("u1");
    creds->set_session_id("s1");
    c->Parts().session->SetCredentials(creds);
    auto version = std::make_shared<data::ServerVersion>();
    version->set_id(7);
    version->set_port(7443);  // nothing listens there on the relay's address
    ASSERT_TRUE(c->Parts().versions->ApplyServerVersion(version, "test"));
  }
  void TearDown() override {
    cancel();
    if (c) {
      (void)c->Close();
      EXPECT_TRUE(Within(30s, [&] { return c->RunningTasks() == 0; }));
    }
    if (responder) responder->Stop();
  }
  int RelayRoutesEvents() {
    std::lock_guard lock(mu);
    return relay_routes_events;
  }
  // Whether the stored route of key has the relay's direct path.
  bool StoredDirect(const std::string& key) {
    auto all = c->Optimization().GetRelayRoutes();
    auto it = all.find(key);
    if (it == all.end() || !it->second) return false;
    for (const auto& p : it->second->routes())
      if (p.hops_size() == 1 && p.hops(0).ip() == relay_ip) return true;
    return false;
  }

  const std::string relay_ip = OwnLoopback();
  runtime::FakeClock clock;
  std::shared_ptr<common::logger::testing::RecordingLogger> log =
      std::make_shared<common::logger::testing::RecordingLogger>();
  std::unique_ptr<tools::echoresponder::Responder> responder;
  runtime::Context ctx;
  runtime::CancelFunc cancel = [] {};
  std::shared_ptr<Coordinator> c;
  std::mutex mu;
  int relay_routes_events = 0;  // under mu
};

TEST_F(RunOnLoopback, SilentRelayConfirmedDownShowsItsRelayRow) {
  data::OptimizeRequest req;
  req.set_protocol(data::OPTIMIZE_PROTOCOL_TCP_UDP);
  req.set_accuracy(data::OPTIMIZE_ACCURACY_LOW);
  auto routes = c->Runs().Optimize(ctx, std::make_shared<data::OptimizeRequest>(req), nullptr);
  ASSERT_TRUE(routes.count("r1-ipv4-udp")) << "the run assembled no udp route";
  // Other relays answer over both transports here: the silence is this relay's.
  for (const char* t : {"udp", "tcp"}) c->Parts().relay_health->Marks().noteRelayCheckWorks("", 4, t);

  // The full verify's rounds wait 15 s and 45 s on the coordinator's clock.
  auto row = [&]() -> std::optional<adapter::DeadServerRecord> {
    for (const auto& r : c->Selection().DeadServers())
      if (r.Kind == "relay" && r.Key == "r1-ipv4-udp") return r;
    return std::nullopt;
  };
  ASSERT_TRUE(Within(60s, [&] {
    if (clock.PendingTimers() > 0) clock.Advance(1s);
    return row().has_value();
  })) << "no relay row";
  auto r = *row();
  EXPECT_EQ(r.Relay, "r1");
  EXPECT_EQ(r.RelayName, "Relay One");
  EXPECT_EQ(r.Server, relay_ip);
  EXPECT_EQ(r.Network, "udp");
  EXPECT_EQ(r.Paths, 1);
  EXPECT_EQ(r.Reason, "relay service silent on every path in every round of the full verify, while other relays answered");
  EXPECT_EQ(log->Containing(Level::kWarn, "relay " + relay_ip + " IPV4-udp: relay service did not answer — not using it")
                .size(),
            1u);
  // Its server is suspect too (marked just after the relay row), and the
  // dropped route is no longer stored.
  EXPECT_TRUE(Within(60s, [&] {
    for (const auto& s : c->Selection().DeadServers())
      if (s.Kind == "server" && s.Key == relay_ip) return true;
    return false;
  }));
  EXPECT_TRUE(Within(60s, [&] { return !c->Optimization().GetRelayRoutes().count("r1-ipv4-udp"); }));
}

// With two internets the relay service is checked over each in the user's
// adapter order. A relay silent on both through the full verify, while no
// relay has answered over either lately, is kept, and the warning names the
// internets in that order. Both are this host's loopback (its index) under
// other names.
TEST_F(RunOnLoopback, TheFullVerifyGoesOverTheInternetsInTheAdapterOrder) {
  std::vector<common::control::Interface> ifaces;
  for (const char* name : {"eth9", "wlan9"}) {
    common::control::Interface i;
    i.Name = name;
    i.Index = 1;
    i.Flags = common::control::kFlagUp | common::control::kFlagRunning;
    ifaces.push_back(i);
  }
  c->Parts().interfaces->SetAvailableInterfaces(ifaces, {});
  c->Interfaces().SetAdapterOrder({"wlan9", "eth9"});
  data::OptimizeRequest req;
  req.set_protocol(data::OPTIMIZE_PROTOCOL_TCP_UDP);
  req.set_accuracy(data::OPTIMIZE_ACCURACY_LOW);
  auto routes = c->Runs().Optimize(ctx, std::make_shared<data::OptimizeRequest>(req), nullptr);
  ASSERT_TRUE(routes.count("r1-ipv4-udp")) << "the run assembled no udp route";
  const std::string kept = "relay " + relay_ip + " IPV4-udp: relay service silent on all ";
  auto warned = [&] { return log->Containing(Level::kWarn, kept); };
  ASSERT_TRUE(Within(60s, [&] {
    if (clock.PendingTimers() > 0) clock.Advance(1s);
    return !warned().empty();
  })) << "no full verify";
  EXPECT_NE(warned()[0].find("but no relay answered over IPV4-udp on [wlan9 eth9]"), std::string::npos) << warned()[0];
  EXPECT_TRUE(c->Optimization().GetRelayRoutes().count("r1-ipv4-udp")) << "the relay was dropped";
}

TEST_F(RunOnLoopback, DeadEntryAndLagFixRemeasureThroughCommittingRuns) {
  // The stored route runs only through an entry that is about to die.
  auto route = std::make_shared<data::RelayRoute>();
  route->set_tag("r1");
  route->set_addr(relay_ip);
  auto* p = route->add_routes();
  p->add_hops()->set_ip("10.7.0.1");
  p->add_hops()->set_ip(relay_ip);
  p->set_udp_available(true);
  c->Parts().relay_routes.Store("r1-ipv4-udp", route);

  // No connected internet: two sessions ban the entry everywhere, and a
  // fresh run of the relay starts on a task of its own.
  c->Parts().dead_entries->ReportDeadEntry("r1-ipv4-udp", "10.7.0.1", "eth0|conn-a");
  c->Parts().dead_entries->ReportDeadEntry("r1-ipv4-udp", "10.7.0.1", "eth0|conn-b");
  EXPECT_EQ(log->Containing(Level::kInfo, "routes: entry 10.7.0.1 carries nothing to relay r1 on every internet").size(),
            1u);
  ASSERT_TRUE(Within(60s, [&] { return StoredDirect("r1-ipv4-udp") && StoredDirect("r1-ipv4-tcp"); }))
      << "the fresh run stored no direct path";
  for (const auto& path : c->Optimization().GetRelayRoutes().at("r1-ipv4-udp")->routes())
    for (const auto& hop : path.hops()) EXPECT_NE(hop.ip(), "10.7.0.1");
  EXPECT_TRUE(Within(10s, [&] { return RelayRoutesEvents() >= 1; }));
  ASSERT_TRUE(Within(30s, [&] { return !optimizeRunning(c->Parts()); }));

  // The lag fix of a profile whose connection rides the relay: the stored
  // routes go, and its fresh run stores them again before it returns.
  ASSERT_TRUE(c->Parts().relay_routes.Delete("r1-ipv4-udp"));
  ASSERT_TRUE(c->Parts().relay_routes.Delete("r1-ipv4-tcp"));
  auto profile = std::make_shared<data::Profile>();
  profile->set_id("p1");
  adapter::InboundContext m;
  m.Network = "udp";
  m.Profile = profile;
  auto riding = std::make_shared<data::RelayRoute>();
  riding->set_tag("r1-ipv4-udp");
  riding->add_routes()->add_hops()->set_ip(relay_ip);
  m.RelayRoute = std::shared_ptr<const data::RelayRoute>(riding);
  auto pair = common::socket::StreamPair();
  ASSERT_TRUE(pair.Ok());
  auto tracked = c->RoutedConnection(ctx, pair->first, m, nullptr, nullptr);
  c->Monitoring().FixProfileLag("p1");
  EXPECT_TRUE(StoredDirect("r1-ipv4-udp"));
  EXPECT_TRUE(StoredDirect("r1-ipv4-tcp"));
  EXPECT_EQ(c->Optimization().ProfileReplanGeneration("p1"), 1u);
  (void)tracked->Close();
}

// A draft carried by a relay measures that relay: its fresh run stores the
// relay's routes, with nothing stored before.
TEST_F(RunOnLoopback, ADraftCarriedByARelayMeasuresIt) {
  ASSERT_TRUE(c->Optimization().GetRelayRoutes().empty());
  const std::string rule = R"({"version":1,"rules":[{"process_path":["/usr/bin/curl"]}]})";
  ASSERT_FALSE(c->Drafts().StartDraftCapture({"d1", rule, "relay", "", "r1"}));
  EXPECT_TRUE(Within(60s, [&] { return StoredDirect("r1-ipv4-udp") && StoredDirect("r1-ipv4-tcp"); }))
      << "the draft's relay was not measured";
  c->Drafts().StopDraftCapture();
  ASSERT_TRUE(Within(30s, [&] { return !optimizeRunning(c->Parts()); }));
}


// This run's own loopback address ending in last.
std::string OwnLoopbackEnding(int last) {
  std::string ip = OwnLoopback();
  return ip.substr(0, ip.rfind('.') + 1) + std::to_string(last);
}

// A connection of a routed profile to destination, as the router asks the
// coordinator for its relay.
adapter::InboundContext RelayedTo(const std::string& network, const std::string& destination) {
  adapter::InboundContext m = testing::RoutedProfileConnection("p9");
  m.Network = network;
  m.Destination = common::metadata::ParseSocksaddr(destination);
  return m;
}

// Choosing a relay checks its chains live, before any connection rides it:
// entry A carries probes on to the relay, entry B answers that the relay
// hop timed out. The UDP route keeps only A's path, measured, and says so
// in a path event; a TCP route with only B's path is marked unavailable.
TEST_F(RunOnLoopback, ChoosingARelayVerifiesItsChainsLive) {
  const std::string a = OwnLoopbackEnding(3), b = OwnLoopbackEnding(4);
  std::vector<std::unique_ptr<tools::echoresponder::Responder>> entries;
  for (const auto& [ip, fails] : {std::pair{a, std::set<std::string>{}}, std::pair{b, std::set{relay_ip}}}) {
    tools::echoresponder::Options ro;
    ro.listen = ip;
    ro.delay_ms = 3;
    ro.failed_hops = fails;
    auto r = tools::echoresponder::Responder::Start(ro);
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    entries.push_back(std::move(*r));
  }
  // Held by the listener too: the coordinator may still emit while it closes.
  struct Seen {
    std::mutex mu;
    std::vector<adapter::RelayPathEvent> events;
  };
  auto seen = std::make_shared<Seen>();
  c->Messages().Listen([seen](std::string_view event, const std::any& v) {
    if (event != "relay-path") return;
    std::lock_guard lock(seen->mu);
    seen->events.push_back(std::any_cast<adapter::RelayPathEvent>(v));
  });
  auto event = [&](const std::string& kind) -> std::optional<adapter::RelayPathEvent> {
    std::lock_guard lock(seen->mu);
    for (const auto& e : seen->events)
      if (e.Kind == kind) return e;
    return std::nullopt;
  };
  auto route = [&](std::vector<std::string> entry_ips, bool udp) {
    auto r = std::make_shared<data::RelayRoute>();
    r->set_tag("r1");
    r->set_addr(relay_ip);
    for (const auto& entry : entry_ips) {
      auto* p = r->add_routes();
      p->add_hops()->set_ip(entry);
      p->add_hops()->set_ip(relay_ip);
      p->set_avg_latency(40);
      p->set_udp_available(udp);
      p->set_tcp_available(!udp);
    }
    return r;
  };
  c->Parts().relay_routes.Store("r1-ipv4-udp", route({a, b}, true));
  c->Parts().relay_routes.Store("r1-ipv4-tcp", route({b}, false));
  // A relay the choice takes: placed on the map, active and public.
  auto relay = testing::MakeNode("r1", "DE", 50.1, 8.7);
  relay->set_ipv4(relay_ip);
  PushNode(*relay);

  auto m = RelayedTo("udp", "203.0.113.5:27015");
  c->Selection().FindBestNode(m);
  ASSERT_NE(m.RelayRoute, nullptr) << m.RelayIssue.Code << " " << (m.Node ? m.Node->id() : "-");
  EXPECT_EQ(m.RelayRoute->routes_size(), 2);
  auto stored = [&](const std::string& key) {
    auto all = c->Optimization().GetRelayRoutes();
    auto it = all.find(key);
    return it == all.end() ? nullptr : it->second;
  };
  ASSERT_TRUE(Within(60s, [&] { return stored("r1-ipv4-udp")->routes_size() == 1; })) << "no trim";
  auto kept = stored("r1-ipv4-udp")->routes(0);
  EXPECT_EQ(kept.hops(0).ip(), a);
  EXPECT_GT(kept.packet_received(), 0);
  EXPECT_NE(kept.avg_latency(), 40);
  ASSERT_TRUE(Within(10s, [&] { return event("chain-verify-trim").has_value(); }));
  EXPECT_EQ(event("chain-verify-trim")->Destination, "kept 1/2 paths");

  m = RelayedTo("tcp", "203.0.113.5:443");
  c->Selection().FindBestNode(m);
  ASSERT_NE(m.RelayRoute, nullptr) << m.RelayIssue.Code << " " << (m.Node ? m.Node->id() : "-");
  ASSERT_TRUE(Within(60s, [&] { return event("chain-verify-unavailable").has_value(); }));
  EXPECT_EQ(event("chain-verify-unavailable")->RouteTag, "r1");
  EXPECT_TRUE(c->Parts().relay_health->Marks().isRelayRouteUnavailable("r1-ipv4-tcp"));
  EXPECT_FALSE(c->Parts().relay_health->Marks().isRelayRouteUnavailable("r1-ipv4-udp"));
  for (auto& e : entries) e->Stop();
}

// The server stops carrying entry B to the relay: the stored route drops
// B's path, the route observer watching it follows the shorter route, and
// the relay that lost a path is measured again, its fresh run storing the
// relay's direct path.
TEST_F(RunOnLoopback, AChangedServerRouteTableMovesWatchersOffLostPathsAndRemeasures) {
  const std::string a = OwnLoopbackEnding(5), b = OwnLoopbackEnding(6);
  for (const auto& [id, ip] : {std::pair{"ea", a}, std::pair{"eb", b}}) {
    data::Node n;
    n.set_id(id);
    n.set_ipv4(ip);
    n.set_flags(data::NODE_FLAG_EDGE);
    PushNode(n);
  }
  auto route = std::make_shared<data::RelayRoute>();
  route->set_tag("r1");
  route->set_addr(relay_ip);
  for (const auto& entry : {a, b}) {
    auto* p = route->add_routes();
    p->add_hops()->set_ip(entry);
    p->add_hops()->set_ip(relay_ip);
    p->set_avg_latency(30);
    p->set_udp_available(true);
  }
  c->Parts().relay_routes.Store("r1-ipv4-udp", route);
  const auto watcher = common::uuid::NewV6();
  StartWatchingRoute(c->Parts(), "r1-ipv4-udp", route, watcher);
  auto watched_paths = [&] {
    for (const auto& r : c->Monitoring().GetRouteMonitoringData().Routes)
      if (r.RouteTag == "r1-ipv4-udp") return static_cast<int>(r.NodeRoutes);
    return -1;
  };
  ASSERT_EQ(watched_paths(), 2);

  data::RoutesPayload table;
  auto* leg = table.add_routes();
  leg->set_node_id("r1");
  leg->set_edge_id("ea");
  leg->set_ip_version(data::IPV4);
  leg->set_avg_latency(10);
  leg->set_udp(true);
  table.mutable_update()->mutable_last_update_at()->set_seconds(1700000000);
  data::SMCMessage answer;
  answer.set_type(data::CMD_ROUTES_DATA);
  answer.set_success(true);
  answer.set_payload(table.SerializeAsString());
  ASSERT_FALSE(HandleRoutesData(c->Parts(), answer));

  EXPECT_TRUE(Within(30s, [&] { return watched_paths() == 1; })) << watched_paths();
  EXPECT_TRUE(Within(10s, [&] { return RelayRoutesEvents() >= 1; }));
  ASSERT_TRUE(Within(60s, [&] { return StoredDirect("r1-ipv4-udp"); })) << "the relay was not measured again";
  for (const auto& p : c->Optimization().GetRelayRoutes().at("r1-ipv4-udp")->routes())
    for (const auto& hop : p.hops()) EXPECT_NE(hop.ip(), b);
  EXPECT_EQ(log->Containing(Level::kInfo, "routes: 1 path(s) to relay r1 lost their server route (r1-ipv4-udp)").size(),
            1u);
  c->Parts().observer->StopWatching("r1-ipv4-udp", watcher);
}

// A plain profile's connections whose route (as a relay session's refresh
// hands it on) has the relay's direct path and a faster one through an
// entry: one tagged with the relay id, as the relay choice tags it, one
// with the route key, as a route started on the other transport's paths
// is tagged. The route observer probes the route as the relay choice would
// hand it out: the direct path only, so the entry's responder hears
// nothing. The profile's lag fix explores the relay's route by its key.
TEST_F(RunOnLoopback, ProbesFollowTheRoutePolicyAndTheLagFixExploresTheRelay) {
  const std::string entry = OwnLoopbackEnding(7);
  tools::echoresponder::Options ro;
  ro.listen = entry;
  ro.delay_ms = 3;
  auto entry_responder = tools::echoresponder::Responder::Start(ro);
  ASSERT_TRUE(entry_responder.Ok()) << entry_responder.Err().Text();
  auto relay = testing::MakeNode("r1", "DE", 50.1, 8.7);
  relay->set_ipv4(relay_ip);
  PushNode(*relay);
  auto route = std::make_shared<data::RelayRoute>();
  route->set_tag("r1");
  route->set_addr(relay_ip);
  for (const auto& hops : {std::vector<std::string>{relay_ip}, std::vector<std::string>{entry, relay_ip}}) {
    auto* p = route->add_routes();
    for (const auto& h : hops) p->add_hops()->set_ip(h);
    p->set_avg_latency(hops.size() == 1 ? 30 : 12);
    p->set_udp_available(true);
    p->set_tcp_available(true);
  }
  c->Parts().relay_routes.Store("r1-ipv4-udp", route);

  auto m = RelayedTo("udp", "203.0.113.5:27015");
  c->Selection().FindBestNode(m);
  ASSERT_NE(m.RelayRoute, nullptr);
  ASSERT_EQ(m.RelayRoute->routes_size(), 1) << "the choice hands out the direct path";
  m.RelayRoute = std::shared_ptr<const data::RelayRoute>(route);
  auto keyed = std::make_shared<data::RelayRoute>(*route);
  keyed->set_tag("r1-ipv4-udp");
  std::vector<std::shared_ptr<adapter::Conn>> tracked;
  for (const auto& r : {route, keyed}) {
    m.RelayRoute = std::shared_ptr<const data::RelayRoute>(r);
    auto pair = common::socket::StreamPair();
    ASSERT_TRUE(pair.Ok());
    tracked.push_back(c->RoutedConnection(ctx, pair->first, m, nullptr, nullptr));
  }
  const std::string watched = route->tag();
  auto keys = c->Parts().observer->Routes().WatchedKeys();
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(keys, (std::vector<std::string>{"r1", "r1-ipv4-udp"}));

  auto explored_at = [&](const std::string& key) {
    auto a = c->Parts().observer->Routes().Activity(key);
    std::shared_lock lock(a->Mutex);
    return a->ExploreAt;
  };
  ASSERT_EQ(explored_at("r1-ipv4-udp"), runtime::MonoTime{});
  c->Monitoring().FixProfileLag("p9");
  EXPECT_EQ(explored_at("r1-ipv4-udp"), clock.Now()) << "the lag fix explored nothing";

  const uint64_t relay_before = responder->Answers();
  c->Parts().observer->forceProbeRoute(watched);
  EXPECT_TRUE(Within(30s, [&] { return responder->Answers() > relay_before; })) << "the direct path was not probed";
  // The probe's own follow-ups (a repair may explore too) are done first.
  ASSERT_TRUE(Within(30s, [&] { return c->Parts().observer->RunningTasks() == 0; }));
  EXPECT_EQ((*entry_responder)->Answers(), 0u) << "the path the policy trims was probed";
  for (auto& t : tracked) (void)t->Close();
  (*entry_responder)->Stop();
}

// A profile limited to the relay's country and kept off routes through the
// user's own country, whose relay is reached only first through a server in
// that country (the home country fallback here, no client country being
// known): the route policy leaves that relay no path, so the choice finds
// none ready in the selection, measures the relay in the background and
// warns with that reason.
TEST_F(RunOnLoopback, TheSelectionRecoveryFollowsTheDomesticRoutePolicy) {
  const std::string entry = OwnLoopbackEnding(8);
  data::Node edge;
  edge.set_id("ea");
  edge.set_country(std::string(kFallbackHomeCountry));
  edge.set_ipv4(entry);
  edge.set_flags(data::NODE_FLAG_EDGE);
  auto relay = testing::MakeNode("r1", "DE", 50.1, 8.7);
  relay->set_ipv4(relay_ip);
  PushNode(edge);
  PushNode(*relay);
  auto route = std::make_shared<data::RelayRoute>();
  route->set_tag("r1");
  route->set_addr(relay_ip);
  auto* p = route->add_routes();
  p->add_hops()->set_ip(entry);
  p->add_hops()->set_ip(relay_ip);
  p->set_avg_latency(30);
  p->set_udp_available(true);
  c->Parts().relay_routes.Store("r1-ipv4-udp", route);

  auto m = RelayedTo("udp", "203.0.113.5:27015");
  auto state = std::make_shared<data::ProfileState>(*m.ProfileState.load());
  state->set_mode(data::ROUTING_MODE_COUNTRY);
  state->add_countries("DE");
  state->set_allow_local_routes(false);
  m.ProfileState = std::shared_ptr<const data::ProfileState>(state);
  c->Selection().FindBestNode(m);
  auto warned = [&] { return log->Containing(Level::kWarn, "find-node: no relay in mode="); };
  ASSERT_TRUE(Within(10s, [&] { return !warned().empty(); }))
      << ::testing::PrintToString(log->Messages(Level::kWarn));
  EXPECT_NE(warned()[0].find("is ready for udp; measuring 1 in the background, trying them in order ("),
            std::string::npos)
      << warned()[0];
  EXPECT_NE(warned()[0].find(": 1 usable, all first through a server in your country)"), std::string::npos)
      << warned()[0];
  EXPECT_EQ(m.RelayRoute, nullptr) << "handed out a path through the user's country";
  // The background measuring is done before the coordinator closes.
  ASSERT_TRUE(Within(60s, [&] { return !optimizeRunning(c->Parts()); }));

  // With routes through the user's country allowed, the relay is taken.
  auto allowed = RelayedTo("udp", "203.0.113.5:27015");
  auto open = std::make_shared<data::ProfileState>(*state);
  open->set_allow_local_routes(true);
  allowed.ProfileState = std::shared_ptr<const data::ProfileState>(open);
  c->Selection().FindBestNode(allowed);
  ASSERT_NE(allowed.Node, nullptr);
  EXPECT_EQ(allowed.Node->id(), "r1");
  EXPECT_NE(allowed.RelayRoute, nullptr) << allowed.RelayIssue.Code;
}

// The relay a profile used lately is kept while it is nearly as fast as the
// new pick, as fast as the route policy lets it be: its fast path runs
// first through a server in the user's country, which this profile stays
// off, so its slow direct path is what counts and the new pick wins.
TEST_F(RunOnLoopback, TheRecentRelayIsKeptOnlyAsFastAsTheDomesticRoutePolicyLetsIt) {
  const std::string entry = OwnLoopbackEnding(9), other_ip = OwnLoopbackEnding(10);
  tools::echoresponder::Options ro;
  ro.listen = other_ip;
  ro.delay_ms = 3;
  auto other = tools::echoresponder::Responder::Start(ro);
  ASSERT_TRUE(other.Ok()) << other.Err().Text();
  data::Node edge;
  edge.set_id("ea");
  edge.set_country(std::string(kFallbackHomeCountry));
  edge.set_ipv4(entry);
  edge.set_flags(data::NODE_FLAG_EDGE);
  auto r1 = testing::MakeNode("r1", "DE", 50.1, 8.7);
  r1->set_ipv4(relay_ip);
  auto r2 = testing::MakeNode("r2", "DE", 50.2, 8.7);
  r2->set_ipv4(other_ip);
  PushNode(edge);
  PushNode(*r1);
  PushNode(*r2);
  // Paths by hops and average latency.
  auto store = [&](const std::string& relay, const std::string& addr,
                   const std::vector<std::pair<std::vector<std::string>, int>>& paths) {
    auto route = std::make_shared<data::RelayRoute>();
    route->set_tag(relay);
    route->set_addr(addr);
    for (const auto& [hops, ms] : paths) {
      auto* p = route->add_routes();
      for (const auto& h : hops) p->add_hops()->set_ip(h);
      p->set_avg_latency(ms);
      p->set_udp_available(true);
    }
    c->Parts().relay_routes.Store(relay + "-ipv4-udp", route);
  };

  auto state = std::make_shared<data::ProfileState>(*RelayedTo("udp", "203.0.113.5:27015").ProfileState.load());
  state->set_allow_local_routes(false);
  auto connection = [&] {
    auto m = RelayedTo("udp", "203.0.113.5:27015");
    m.ProfileState = std::shared_ptr<const data::ProfileState>(state);
    c->Selection().FindBestNode(m);
    return m;
  };

  store("r1", relay_ip, {{{relay_ip}, 30}});
  store("r2", other_ip, {{{other_ip}, 60}});
  auto first = connection();
  ASSERT_NE(first.Node, nullptr);
  ASSERT_EQ(first.Node->id(), "r1");
  clock.Advance(30s);
  store("r1", relay_ip, {{{entry, relay_ip}, 10}, {{relay_ip}, 100}});
  store("r2", other_ip, {{{other_ip}, 60}});
  auto next = connection();
  ASSERT_NE(next.Node, nullptr);
  EXPECT_EQ(next.Node->id(), "r2") << "kept on r1 by a path through the user's country";
  EXPECT_TRUE(log->Containing(Level::kDebug, "find-node: staying on relay=").empty());
  ASSERT_TRUE(Within(30s, [&] { return !optimizeRunning(c->Parts()); }));
  (*other)->Stop();
}

}  // namespace
}  // namespace velkor::coordinator
