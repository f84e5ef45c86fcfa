// The coordinator as the programs assemble it (NewForEngine, which both
// `velkor --coordinator` and the desktop service call): every hook of every
// service is set, except the few below that are optional by design.
#include "coordinator/wiring.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <tuple>

#include "coordinator/coordinator.h"
#include "common/socket/socket.h"
#include "coordinator/engine.h"
#include "data/records.h"
#include "process/searcher.h"
#include "runtime/context.h"

namespace velkor::coordinator {
namespace {

struct Optional {
  std::string service;
  std::string path;
  const char* reason;
};

template <class H, class Member>
Optional Opt(const char* service, Member member, const char* reason) {
  return {service, HookPath<H>(member), reason};
}

// Hooks with a built-in answer when empty, test seams, and the traffic
// meter's, which exists only with packet capture.
std::vector<Optional> OptionalHooks() {
  return {
      Opt<observer::ObserverHooks>("observer", [](auto& h) -> auto& { return h.after_result; }, "test seam"),
      Opt<RelayHealthHooks>("relay_health", [](auto& h) -> auto& { return h.check_relay_on; },
                            "test seam: the process-wide relay check when empty"),
      Opt<RelayHealthHooks>("relay_health", [](auto& h) -> auto& { return h.chain_verify; },
                            "test seam: the process-wide chain verification when empty"),
      Opt<ProbeHooks>("entry_prober", [](auto& h) -> auto& { return h.new_pinger; }, "the real echo clients when empty"),
      Opt<ProbeHooks>("relay_health_prober", [](auto& h) -> auto& { return h.new_pinger; },
                      "the real echo clients when empty"),
      Opt<legs::LoadBalanceHooks>("load_balance", [](auto& h) -> auto& { return h.random53; }, "getrandom when empty"),
      Opt<trackers::AppTrafficHooks>("app_traffic", [](auto& h) -> auto& { return h.sleep; },
                                     "a sleep on the clock when empty"),
      Opt<RelayChoiceHooks>("relay_chooser", [](auto& h) -> auto& { return h.log_once_per_minute; },
                            "the choice's own once-a-minute gate when empty"),
      Opt<trackers::RejectHooks>("rejections", [](auto& h) -> auto& { return h.selection_text; },
                                 "the profile state's own selection text when empty"),
      Opt<AccountHooks>("account", [](auto& h) -> auto& { return h.request_context; },
                        "the coordinator's context when empty"),
      Opt<profiles::Hooks>("profiles", [](auto& h) -> auto& { return h.seen_programs; },
                           "the traffic meter's: none without packet capture"),
      Opt<profiles::Hooks>("profiles", [](auto& h) -> auto& { return h.traffic_rows; },
                           "the traffic meter's: none without packet capture"),
  };
}

// Every service the coordinator assembles notes its hooks.
const char* const kServices[] = {
    "account", "adapter_networks", "app_traffic", "catalog", "chart_store", "dead_entries", "entry_prober",
    "gateways", "iface_runs", "lag_fix", "lag_repair", "leg_planner", "leg_shortage", "leg_switcher",
    "load_balance", "observer", "offline_cache", "optimizer", "probe_publisher", "probe_targets", "profile_logs",
    "probe_metrics", "profile_rules", "profiles", "rejections", "relay_chooser", "relay_health", "relay_health_prober", "relay_refresh",
    "server_refresh", "server_routes", "stats_loop", "takeover", "tickets", "trackers", "views", "warmup",
};

TEST(CoordinatorWiring, EveryRequiredHookIsSet) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  EngineSettings settings;
  settings.internet_checks = true;  // as the programs run it
  auto built = NewForEngine(ctx, nullptr, settings);
  auto* c = dynamic_cast<Coordinator*>(built.get());
  ASSERT_NE(c, nullptr);
  auto records = c->Wiring().Records();
  for (const char* name : kServices) EXPECT_TRUE(records.count(name)) << "service not noted: " << name;

  std::set<std::pair<std::string, std::string>> optional;
  for (const auto& o : OptionalHooks()) {
    ASSERT_FALSE(o.path.empty()) << o.service << ": not a hook member";
    optional.insert({o.service, o.path});
  }
  std::vector<std::string> unset;
  for (const auto& [service, record] : records) {
    for (const auto& [path, set] : record.set) {
      if (!set && !optional.count({service, path})) unset.push_back(service + " " + record.type.name() + " " + path);
    }
  }
  for (const auto& u : unset) ADD_FAILURE() << "unset hook: " << u;
  cancel();
  (void)built->Close();
}

// The coordinator the programs build, closed at the end of each test.
struct ProductCoordinator {
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::shared_ptr<adapter::Coordinator> built;
  Coordinator* c = nullptr;

  ProductCoordinator() {
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    built = NewForEngine(ctx, nullptr, EngineSettings{});
    c = dynamic_cast<Coordinator*>(built.get());
  }
  ~ProductCoordinator() {
    cancel();
    (void)built->Close();
    for (int i = 0; i < 20000 && c->RunningTasks() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

TEST(CoordinatorWiring, LegCountersFillTheRouteChartMeters) {
  ProductCoordinator p;
  auto [up, down] = p.built->RelayLegCounters("p1", "eth0");
  ASSERT_TRUE(up && down);
  up(1200);
  down(300);
  up(34);
  auto* store = p.c->RouteChartsOf();
  std::lock_guard lock(store->mu);
  auto it = store->traffic.find(std::string_view("p1"));
  ASSERT_NE(it, store->traffic.end());
  auto meter = it->second.legMeters.at("eth0");
  EXPECT_EQ(meter->up.load(), 1234);
  EXPECT_EQ(meter->down.load(), 300);
}

TEST(CoordinatorWiring, EmptyLegReportStaysAReport) {
  ProductCoordinator p;
  auto conn = common::uuid::NewV6();
  auto* store = p.c->RouteChartsOf();
  auto held = [&] {
    std::lock_guard lock(store->mu);
    auto it = store->live.find(std::string_view("p1"));
    return it != store->live.end() && it->second.count(conn) > 0;
  };
  p.built->SetRelaySessionLegs("p1", "relay-ipv4-udp", conn,
                               std::vector<adapter::RelayLeg>{{"eth0", "udp", "10.0.0.1", false}});
  ASSERT_TRUE(held());
  // Every leg down is still a live connection without legs.
  p.built->SetRelaySessionLegs("p1", "relay-ipv4-udp", conn, std::vector<adapter::RelayLeg>{});
  EXPECT_TRUE(held());
  p.built->SetRelaySessionLegs("p1", "", conn, std::nullopt);
  EXPECT_FALSE(held());
}

TEST(CoordinatorWiring, DNSServerFollowsTheProxySetting) {
  ProductCoordinator p;
  adapter::InboundContext md;
  auto info = std::make_shared<process::Info>();
  info->ProcessPath = "/opt/games/game";
  md.ProcessInfo = info;
  // Off by default, and no packet filter to hijack the program's DNS.
  EXPECT_EQ(p.built->DNSServerForMetadata(md), "");
  auto on = std::make_shared<data::ClientSettings>();
  on->set_proxy_dns_requests(true);
  p.built->SetClientSettings(on);
  EXPECT_EQ(p.built->DNSServerForMetadata(md), "remote-velkor");
  EXPECT_EQ(p.built->DNSServerForMetadata(adapter::InboundContext{}), "remote-velkor");
  auto off = std::make_shared<data::ClientSettings>();
  off->set_proxy_dns_requests(false);
  p.built->SetClientSettings(off);
  EXPECT_EQ(p.built->DNSServerForMetadata(md), "");
  EXPECT_EQ(p.built->GetLatency(), nullptr);
}

// A routes answer: the table and its watermark.
data::SMCMessage RoutesAnswer(const std::vector<data::Route>& routes, int64_t at_seconds) {
  data::RoutesPayload payload;
  for (const auto& r : routes) *payload.add_routes() = r;
  if (at_seconds) payload.mutable_update()->mutable_last_update_at()->set_seconds(at_seconds);
  data::SMCMessage m;
  m.set_type(data::CMD_ROUTES_DATA);
  m.set_success(true);
  m.set_payload(payload.SerializeAsString());
  return m;
}

TEST(CoordinatorWiring, RouteTableStoresItsWatermark) {
  ProductCoordinator p;
  EXPECT_FALSE(p.c->Stores().Watermark(data::UPDATE_TYPE_ROUTES));
  ASSERT_FALSE(p.c->HandleRoutesData(RoutesAnswer({}, 0)));
  EXPECT_FALSE(p.c->Stores().Watermark(data::UPDATE_TYPE_ROUTES));
  ASSERT_FALSE(p.c->HandleRoutesData(RoutesAnswer({}, 1700000000)));
  auto mark = p.c->Stores().Watermark(data::UPDATE_TYPE_ROUTES);
  ASSERT_TRUE(mark);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(mark->time_since_epoch()).count(), 1700000000);
  // The next request carries it.
  auto payload = p.c->Stores().UpdatePayloadFor(data::UPDATE_TYPE_ROUTES, {});
  EXPECT_EQ(payload->last_update_at().seconds(), 1700000000);
}

TEST(CoordinatorWiring, ChangedRouteTableDropsStoredPathsItNoLongerCarries) {
  ProductCoordinator p;
  data::NodesDataPayload nodes;
  for (auto [id, ip] : {std::pair{"e1", "10.0.0.1"}, std::pair{"r1", "10.0.0.2"}, std::pair{"e2", "10.0.0.3"}}) {
    auto* n = nodes.add_nodes();
    n->set_id(id);
    n->set_ipv4(ip);
  }
  nodes.mutable_update()->mutable_last_update_at()->set_seconds(1700000000);
  data::SMCMessage m;
  m.set_type(data::CMD_NODES_DATA);
  m.set_success(true);
  m.set_payload(nodes.SerializeAsString());
  ASSERT_FALSE(p.c->Stores().HandleNodesData(m));
  ASSERT_EQ(p.built->GetNodes().size(), 3u);

  auto route = std::make_shared<data::RelayRoute>();
  route->set_tag("r1");
  for (const char* entry : {"10.0.0.1", "10.0.0.3"}) {
    auto* path = route->add_routes();
    path->add_hops()->set_ip(entry);
    path->add_hops()->set_ip("10.0.0.2");
    path->set_avg_latency(20);
  }
  p.c->syncCommittedRelayRoutes({{"r1-ipv4-udp", route}});
  ASSERT_EQ(p.built->GetRelayRoutes().at("r1-ipv4-udp")->routes_size(), 2);

  // The server no longer measures e2 -> r1.
  data::Route leg;
  leg.set_node_id("r1");
  leg.set_edge_id("e1");
  leg.set_ip_version(data::IPV4);
  leg.set_avg_latency(10);
  leg.set_udp(true);
  ASSERT_FALSE(p.c->HandleRoutesData(RoutesAnswer({leg}, 1700000000)));
  auto paths = [&] {
    auto stored = p.built->GetRelayRoutes();
    auto it = stored.find("r1-ipv4-udp");
    return it == stored.end() || !it->second ? -1 : it->second->routes_size();
  };
  for (int i = 0; i < 20000 && paths() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(paths(), 1);
  EXPECT_EQ(p.built->GetRelayRoutes().at("r1-ipv4-udp")->routes(0).hops(0).ip(), "10.0.0.1");
}

TEST(CoordinatorWiring, ConnectionDetailsCarryTheLiveLegs) {
  ProductCoordinator p;
  auto profile = std::make_shared<data::Profile>();
  profile->set_id("p1");
  profile->set_flags(data::PROFILE_MULTIPATH);
  adapter::InboundContext m;
  m.Network = "udp";
  m.Inbound = "tun-in";
  m.Profile = profile;
  m.ConnectionID = common::uuid::NewV6();
  auto pair = common::socket::StreamPair();
  ASSERT_TRUE(pair.Ok());
  auto tracked = p.built->RoutedConnection(p.ctx, pair->first, m, nullptr, nullptr);
  auto id = p.built->Connections().at(0)->id();
  auto details = p.built->GetConnectionDetails(id);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->Mode, "multipath");
  EXPECT_TRUE(details->Legs.empty());

  p.built->SetRelaySessionLegs("p1", "relay-ipv4-udp", m.ConnectionID,
                               std::vector<adapter::RelayLeg>{{"wlan0", "udp", "10.0.0.9->10.0.0.2", true},
                                                              {"eth0", "udp", "10.0.0.1->10.0.0.2", false}});
  details = p.built->GetConnectionDetails(id);
  ASSERT_TRUE(details);
  ASSERT_EQ(details->Legs.size(), 2u);
  EXPECT_FALSE(details->Legs[0].Backup);
  EXPECT_EQ(details->Legs[0].Route.Iface, "eth0");
  EXPECT_EQ(details->Legs[0].Route.PathKey, "10.0.0.1->10.0.0.2");
  EXPECT_TRUE(details->Legs[1].Backup);
  EXPECT_EQ(details->Legs[1].Route.Iface, "wlan0");
  (void)tracked->Close();
}

TEST(CoordinatorWiring, ProbeNodeRoutesProbesThroughThePublisher) {
  ProductCoordinator p;
  EXPECT_TRUE(p.built->ProbeNodeRoutes({}, "").empty());
  // Nothing answers on loopback: each path comes back as it went, in order,
  // and no stored route changes.
  adapter::RefList<data::NodeRoute> paths;
  for (const char* relay : {"127.0.0.2", "127.0.0.3"}) {
    auto path = std::make_shared<data::NodeRoute>();
    path->add_hops()->set_ip("127.0.0.1");
    path->add_hops()->set_ip(relay);
    path->set_udp_available(true);
    paths.push_back(path);
  }
  auto probed = p.built->ProbeNodeRoutes(paths, "");
  ASSERT_EQ(probed.size(), 2u);
  EXPECT_EQ(probed[0]->hops(1).ip(), "127.0.0.2");
  EXPECT_EQ(probed[1]->hops(1).ip(), "127.0.0.3");
  EXPECT_NE(probed[0], paths[0]) << "a copy, not the caller's record";
  EXPECT_EQ(probed[0]->packet_received(), 0);
  EXPECT_TRUE(p.built->GetRelayRoutes().empty());
}

}  // namespace
}  // namespace velkor::coordinator
