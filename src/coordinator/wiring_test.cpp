// The coordinator as the programs assemble it (NewForEngine, which both
// `velkor --coordinator` and the desktop service call): every hook of every
// service is set, except the few below that are optional by design.
#include "coordinator/wiring.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "adapter/adapter_testing.h"
#include "coordinator/coordinator.h"
#include "common/socket/socket.h"
#include "coordinator/engine.h"
#include "coordinator/testing.h"
#include "data/records.h"
#include "process/searcher.h"
#include "runtime/context.h"
#include "responder.h"
#include "service/registry.h"

namespace velkor::coordinator {
namespace {

// One hook that may stay empty. The test looks up the pair of service and path, so an entry
// excuses that hook in that one service only.
struct Optional {
  std::string service;
  std::string path;
  const char* reason;
};

// H is named by the caller because the generic lambda cannot supply it. The lambda picks a field
// by reference and HookPath turns that into the path text the wiring records use, so a renamed
// field breaks the build instead of leaving a stale string here.
template <class H, class Member>
Optional Opt(const char* service, Member member, const char* reason) {
  return {service, HookPath<H>(member), reason};
}

// Hooks with a built-in answer when empty, test seams, and the traffic
// meter's, which exists only with packet capture.
std::vector<Optional> OptionalHooks() {
  // Services that share a hook struct need an entry each: new_pinger of ProbeHooks appears once
  // for entry_prober and once for relay_health_prober.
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
    "data_sync", "internet_ping", "server_refresh", "server_routes", "session", "settings", "statistics", "stats_loop", "takeover", "tickets", "trackers", "user_data", "views", "warmup",
};

// Two checks from two directions: each name in kServices must have a record, and each hook in any
// record must be set or excused. A service that notes its hooks but is absent from kServices still
// goes through the second check.
TEST(CoordinatorWiring, EveryRequiredHookIsSet) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  EngineSettings settings;
  settings.internet_checks = true;  // as the programs run it
  auto built = NewForEngine(ctx, nullptr, settings);
  // Parts() is reached through the concrete class, while NewForEngine returns the engine's
  // interface. The assertion stops the test before a null pointer is used.
  auto* c = dynamic_cast<Coordinator*>(built.get());
  ASSERT_NE(c, nullptr);
  auto records = c->Parts().wiring.Records();
  for (const char* name : kServices) EXPECT_TRUE(records.count(name)) << "service not noted: " << name;

  // Keyed the same way as the records, service first and then path, so that the check below is a
  // plain lookup.
  std::set<std::pair<std::string, std::string>> optional;
  for (const auto& o : OptionalHooks()) {
    // An empty path would match no record, and the entry would excuse nothing without anyone
    // noticing.
    ASSERT_FALSE(o.path.empty()) << o.service << ": not a hook member";
    optional.insert({o.service, o.path});
  }
  // Gathered first and reported one failure each, so a single run names all the hooks that were
  // forgotten.
  std::vector<std::string> unset;
  for (const auto& [service, record] : records) {
    for (const auto& [path, set] : record.set) {
      // Only an empty hook without an entry counts. An optional hook that happens to be set passes
      // too.
      if (!set && !optional.count({service, path})) unset.push_back(service + " " + record.type.name() + " " + path);
    }
  }
  for (const auto& u : unset) ADD_FAILURE() << "unset hook: " << u;
  // The context is cancelled before Close, the same order ProductCoordinator uses.
  cancel();
  (void)built->Close();
}

// The coordinator the programs build, closed at the end of each test.
struct ProductCoordinator {
  // The context and its cancel function live as long as the coordinator built on them. The raw
  // pointer c is a view into built and owns nothing.
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::shared_ptr<adapter::Coordinator> built;
  Coordinator* c = nullptr;

  // with: the engine's services the test puts into the context first.
  explicit ProductCoordinator(const std::function<runtime::Context(runtime::Context)>& with = nullptr) {
    // std::tie assigns to the two members, which already exist when the body runs.
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    // Runs after the cancel function is made and before the build: services added here are visible
    // to NewForEngine, and a context derived from the given one still ends with cancel.
    if (with) ctx = with(ctx);
    // Default settings, where the wiring test above switches internet_checks on itself.
    built = NewForEngine(ctx, nullptr, EngineSettings{});
    c = dynamic_cast<Coordinator*>(built.get());
  }
  // Stops the coordinator, then waits for its background tasks. The wait has to be in the
  // destructor body, since c is still read there and built is released only after the body ends.
  ~ProductCoordinator() {
    cancel();
    (void)built->Close();
    // At most 20000 rounds of one millisecond, so a task that never ends delays the test by some
    // twenty seconds but does not hang it.
    for (int i = 0; i < 20000 && c->RunningTasks() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// Counts bytes through the functions the engine receives and reads them back from the chart store,
// which shows that both sides share one meter per profile and interface.
TEST(CoordinatorWiring, LegCountersFillTheRouteChartMeters) {
  ProductCoordinator p;
  auto [up, down] = p.built->Selection().RelayLegCounters("p1", "eth0");
  // Both functions must be callable, as they are called right away.
  ASSERT_TRUE(up && down);
  up(1200);
  down(300);
  up(34);
  auto* store = p.c->Parts().options.chart_store.get();
  // The store's maps are guarded by its mutex, and the coordinator's own tasks may be running
  // during the test.
  std::lock_guard lock(store->mu);
  auto it = store->traffic.find(std::string_view("p1"));
  ASSERT_NE(it, store->traffic.end());
  auto meter = it->second.legMeters.at("eth0");
  // Two calls add up: 1200 + 34 = 1234. A meter that kept just the last value would show 34.
  EXPECT_EQ(meter->up.load(), 1234);
  EXPECT_EQ(meter->down.load(), 300);
}

// Separates two reports that look alike: an empty list of legs keeps the connection in the live
// map, while nullopt takes it out.
TEST(CoordinatorWiring, EmptyLegReportStaysAReport) {
  ProductCoordinator p;
  auto conn = common::uuid::NewV6();
  auto* store = p.c->Parts().options.chart_store.get();
  // Takes the store's lock on its own, so it must not be called while the test holds that lock.
  auto held = [&] {
    std::lock_guard lock(store->mu);
    auto it = store->live.find(std::string_view("p1"));
    return it != store->live.end() && it->second.count(conn) > 0;
  };
  p.built->Selection().SetRelaySessionLegs("p1", "relay-ipv4-udp", conn,
                               std::vector<adapter::RelayLeg>{{"eth0", "udp", "10.0.0.1", false}});
  // Without this the last check could pass on a connection that was never stored.
  ASSERT_TRUE(held());
  // Every leg down is still a live connection without legs.
  p.built->Selection().SetRelaySessionLegs("p1", "relay-ipv4-udp", conn, std::vector<adapter::RelayLeg>{});
  EXPECT_TRUE(held());
  // No list at all means the session is over, and the entry for conn goes.
  p.built->Selection().SetRelaySessionLegs("p1", "", conn, std::nullopt);
  EXPECT_FALSE(held());
}

// Steps the setting through its default, on and off, asking for the DNS server after each step. An
// empty string means that no server is chosen.
TEST(CoordinatorWiring, DNSServerFollowsTheProxySetting) {
  ProductCoordinator p;
  adapter::InboundContext md;
  auto info = std::make_shared<process::Info>();
  info->ProcessPath = "/opt/games/game";
  md.ProcessInfo = info;
  // Off by default, and no packet filter to hijack the program's DNS.
  EXPECT_EQ(p.built->Selection().DNSServerForMetadata(md), "");
  // Each change is pushed as a record of its own, and the record handed over earlier is left
  // untouched.
  auto on = std::make_shared<data::ClientSettings>();
  on->set_proxy_dns_requests(true);
  p.built->ClientSettings().SetClientSettings(on);
  EXPECT_EQ(p.built->Selection().DNSServerForMetadata(md), "remote-velkor");
  // Metadata without a process gets the same answer, so the setting does not depend on knowing the
  // program.
  EXPECT_EQ(p.built->Selection().DNSServerForMetadata(adapter::InboundContext{}), "remote-velkor");
  auto off = std::make_shared<data::ClientSettings>();
  off->set_proxy_dns_requests(false);
  p.built->ClientSettings().SetClientSettings(off);
  // Back to empty after the switch, which shows that the answer follows the current setting and is
  // not kept from an earlier call.
  EXPECT_EQ(p.built->Selection().DNSServerForMetadata(md), "");
  EXPECT_EQ(p.built->PingTarget().GetLatency(), nullptr);
}

// The engine's packet filter as far as DNS goes: a program is hijacked when a
// hijacking profile rule names its base name.
class HijackingFilter final : public adapter::testing::PacketFilterStub {
 public:
  // Just the id, the names and the hijack flag matter here. Names are stored under the profile's
  // id, so a later hijacking rule with the same id replaces the list.
  void SetProfileRule(std::string id, std::vector<std::string> names, std::vector<std::string>,
                      std::vector<adapter::RegexPtr>, std::vector<adapter::IPSetPtr>, bool hijack_dns) override {
    std::lock_guard lock(mu_);
    if (hijack_dns) hijacked_[id] = std::move(names);
  }
  void RemoveProfileRule(std::string_view id) override {
    std::lock_guard lock(mu_);
    hijacked_.erase(std::string(id));
  }
  // Compares base names: for "/opt/games/game" the last slash is at index 10 and the rest is
  // "game". Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole
  // string.
  bool ShouldHijackDNS(std::string_view path) override {
    auto base = path.substr(path.rfind('/') + 1);
    std::lock_guard lock(mu_);
    for (const auto& [id, names] : hijacked_)
      for (const auto& n : names)
        if (n == base) return true;
    return false;
  }
  // Lets the test wait for the rule to arrive. The lock matters because the coordinator may be
  // calling SetProfileRule from another thread meanwhile.
  bool Hijacks(const std::string& id) {
    std::lock_guard lock(mu_);
    return hijacked_.count(id) > 0;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> hijacked_;
};

// Wraps a record as a successful server message. The type stays unset, as the tests hand the
// message straight to the handler they mean.
template <class M>
data::SMCMessage Pushed(const M& record) {
  data::SMCMessage m;
  m.set_success(true);
  m.set_payload(record.SerializeAsString());
  return m;
}

// A profile that hijacks its programs' DNS reaches the engine's packet
// filter, and the filter's answer picks the proxied DNS server for those
// programs only; DNS proxying switched on picks the other for everyone.
TEST(CoordinatorWiring, DNSServerOfAHijackingProfilesPrograms) {
  // Kept by the test as well as by the context, so that the test can ask the same filter what
  // reached it.
  auto filter = std::make_shared<HijackingFilter>();
  ProductCoordinator p([&](runtime::Context ctx) {
    // Registered under the interface type, not the stub's own, because a lookup in the context
    // goes by type.
    return service::ContextWith<adapter::PacketFilter>(ctx, filter);
  });
  // The title is marked active and enabled before the profile that belongs to it arrives.
  auto ts = std::make_shared<data::TitleState>();
  ts->set_titleid("t1");
  ts->set_active(true);
  p.c->Parts().user_data->SetTitleState(ts);
  data::Title title;
  title.set_id("t1");
  title.set_enabled(true);
  // Handlers return an error that is false on success, hence the ASSERT_FALSE around calls that
  // should work.
  ASSERT_FALSE(p.c->Parts().catalog->HandleTitleUpdate(Pushed(title)));
  data::Profile profile;
  profile.set_id("p1");
  profile.set_title_id("t1");
  profile.set_flags(data::PROFILE_DEFAULT_ENABLED | data::PROFILE_HIJACK_DNS);
  profile.set_route_action("route");
  // The one process name in the rule is what the filter later compares with the base name of a
  // path.
  profile.set_rule(R"({"version":1,"rules":[{"process_name":["game"]}]})");
  ASSERT_FALSE(p.c->Parts().catalog->HandleProfileUpdate(Pushed(profile)));
  // Polled, since the rule need not have reached the filter by the time HandleProfileUpdate
  // returns.
  ASSERT_TRUE(fakes::Eventually([&] { return filter->Hijacks("p1"); }));

  // Metadata of a connection opened by the program at the given path.
  auto of = [](const char* path) {
    adapter::InboundContext md;
    auto info = std::make_shared<process::Info>();
    info->ProcessPath = path;
    md.ProcessInfo = info;
    return md;
  };
  // The base name "game" is in the stored list, so the filter says yes. "browser" is not, and
  // metadata without a process gives nothing to compare; both leave the server empty.
  EXPECT_EQ(p.built->Selection().DNSServerForMetadata(of("/opt/games/game")), "remote-velkor-proxied");
  EXPECT_EQ(p.built->Selection().DNSServerForMetadata(of("/usr/bin/browser")), "");
  EXPECT_EQ(p.built->Selection().DNSServerForMetadata(adapter::InboundContext{}), "");
  auto on = std::make_shared<data::ClientSettings>();
  on->set_proxy_dns_requests(true);
  p.built->ClientSettings().SetClientSettings(on);
  // The setting outranks the filter: the hijacked program also moves from "remote-velkor-proxied"
  // to "remote-velkor".
  EXPECT_EQ(p.built->Selection().DNSServerForMetadata(of("/opt/games/game")), "remote-velkor");
  EXPECT_EQ(p.built->Selection().DNSServerForMetadata(of("/usr/bin/browser")), "remote-velkor");
}

// A routes answer: the table and its watermark.
data::SMCMessage RoutesAnswer(const std::vector<data::Route>& routes, int64_t at_seconds) {
  data::RoutesPayload payload;
  for (const auto& r : routes) *payload.add_routes() = r;
  // Zero leaves the update part out entirely, which is how the tests form an answer without a
  // watermark.
  if (at_seconds) payload.mutable_update()->mutable_last_update_at()->set_seconds(at_seconds);
  data::SMCMessage m;
  m.set_type(data::CMD_ROUTES_DATA);
  m.set_success(true);
  m.set_payload(payload.SerializeAsString());
  return m;
}

// Follows the watermark through four states: none yet, an answer without one, a valid one, and one
// out of range. It ends with the request payload built from the stored value.
TEST(CoordinatorWiring, RouteTableStoresItsWatermark) {
  ProductCoordinator p;
  EXPECT_FALSE(p.c->Parts().catalog->Marks().Watermark(data::UPDATE_TYPE_ROUTES));
  ASSERT_FALSE(HandleRoutesData(p.c->Parts(), RoutesAnswer({}, 0)));
  // An answer without a watermark must store none. A stored zero would read as a real point in
  // time.
  EXPECT_FALSE(p.c->Parts().catalog->Marks().Watermark(data::UPDATE_TYPE_ROUTES));
  ASSERT_FALSE(HandleRoutesData(p.c->Parts(), RoutesAnswer({}, 1700000000)));
  auto mark = p.c->Parts().catalog->Marks().Watermark(data::UPDATE_TYPE_ROUTES);
  // Asserted because the next line dereferences it.
  ASSERT_TRUE(mark);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(mark->time_since_epoch()).count(), 1700000000);
  // 9999-12-31, beyond what the clock holds: the watermark stays.
  ASSERT_FALSE(HandleRoutesData(p.c->Parts(), RoutesAnswer({}, 253402300799)));
  // A clock counting 64-bit nanoseconds ends near 9.2 billion seconds after 1970, far below
  // 253402300799, so a plain conversion would overflow. The message is still accepted without an
  // error.
  EXPECT_EQ(p.c->Parts().catalog->Marks().Watermark(data::UPDATE_TYPE_ROUTES), mark);
  // The next request carries it.
  auto payload = p.c->Parts().catalog->Marks().UpdatePayloadFor(data::UPDATE_TYPE_ROUTES, {});
  EXPECT_EQ(payload->last_update_at().seconds(), 1700000000);
}

// Stores a relay route with two paths, then sends a route table that lists one of them. The other
// path has to disappear from the stored route.
TEST(CoordinatorWiring, ChangedRouteTableDropsStoredPathsItNoLongerCarries) {
  ProductCoordinator p;
  data::NodesDataPayload nodes;
  // The nodes link two ways of naming a hop: the route table uses ids such as e1, while stored
  // paths carry addresses such as 10.0.0.1.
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
  ASSERT_FALSE(p.c->Parts().catalog->HandleNodesData(m));
  ASSERT_EQ(p.built->Catalogue().GetNodes().size(), 3u);

  auto route = std::make_shared<data::RelayRoute>();
  route->set_tag("r1");
  for (const char* entry : {"10.0.0.1", "10.0.0.3"}) {
    auto* path = route->add_routes();
    path->add_hops()->set_ip(entry);
    path->add_hops()->set_ip("10.0.0.2");
    path->set_avg_latency(20);
  }
  p.c->Parts().relay_refresh->syncCommittedRelayRoutes({{"r1-ipv4-udp", route}});
  // Both paths must be stored first, or a count of one at the end would prove nothing.
  ASSERT_EQ(p.built->Optimization().GetRelayRoutes().at("r1-ipv4-udp")->routes_size(), 2);

  // The server no longer measures e2 -> r1.
  data::Route leg;
  leg.set_node_id("r1");
  leg.set_edge_id("e1");
  leg.set_ip_version(data::IPV4);
  leg.set_avg_latency(10);
  leg.set_udp(true);
  ASSERT_FALSE(HandleRoutesData(p.c->Parts(), RoutesAnswer({leg}, 1700000000)));
  // Gives -1 when the route is missing or null, which keeps a dropped route apart from one that is
  // stored with no paths.
  auto paths = [&] {
    auto stored = p.built->Optimization().GetRelayRoutes();
    auto it = stored.find("r1-ipv4-udp");
    return it == stored.end() || !it->second ? -1 : it->second->routes_size();
  };
  // The paths are dropped some time after the handler returns, so the count is polled, for 20000
  // rounds at most.
  for (int i = 0; i < 20000 && paths() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(paths(), 1);
  // A count of one is not enough: the path left must be the one entering at e1.
  EXPECT_EQ(p.built->Optimization().GetRelayRoutes().at("r1-ipv4-udp")->routes(0).hops(0).ip(), "10.0.0.1");
}

// Joins two sources in one view: the tracked connection supplies the mode, and the legs arrive
// later in a separate report.
TEST(CoordinatorWiring, ConnectionDetailsCarryTheLiveLegs) {
  ProductCoordinator p;
  auto profile = std::make_shared<data::Profile>();
  profile->set_id("p1");
  profile->set_flags(data::PROFILE_MULTIPATH);
  adapter::InboundContext m;
  m.Network = "udp";
  m.Inbound = "tun-in";
  m.Profile = profile;
  // The same id goes into the leg report below and is what ties the legs to this connection.
  m.ConnectionID = common::uuid::NewV6();
  auto pair = common::socket::StreamPair();
  ASSERT_TRUE(pair.Ok());
  auto tracked = p.built->RoutedConnection(p.ctx, pair->first, m, nullptr, nullptr);
  // The only connection in this fresh coordinator, so it is at index 0. An empty list makes at()
  // throw and fails the test.
  auto id = p.built->Stats().Connections().at(0)->id();
  auto details = p.built->Stats().GetConnectionDetails(id);
  ASSERT_TRUE(details);
  // The mode comes from the profile's multipath flag and is there before any leg is reported.
  EXPECT_EQ(details->Mode, "multipath");
  EXPECT_TRUE(details->Legs.empty());

  p.built->Selection().SetRelaySessionLegs("p1", "relay-ipv4-udp", m.ConnectionID,
                               std::vector<adapter::RelayLeg>{{"wlan0", "udp", "10.0.0.9->10.0.0.2", true},
                                                              {"eth0", "udp", "10.0.0.1->10.0.0.2", false}});
  details = p.built->Stats().GetConnectionDetails(id);
  ASSERT_TRUE(details);
  // The report named wlan0, the backup, first. The details put eth0 first, so the order is theirs
  // and not the report's.
  ASSERT_EQ(details->Legs.size(), 2u);
  EXPECT_FALSE(details->Legs[0].Backup);
  EXPECT_EQ(details->Legs[0].Route.Iface, "eth0");
  // The path text of the leg comes through unchanged as the key.
  EXPECT_EQ(details->Legs[0].Route.PathKey, "10.0.0.1->10.0.0.2");
  EXPECT_TRUE(details->Legs[1].Backup);
  EXPECT_EQ(details->Legs[1].Route.Iface, "wlan0");
  (void)tracked->Close();
}

TEST(CoordinatorWiring, ProbeNodeRoutesProbesThroughThePublisher) {
  ProductCoordinator p;
  // No paths in, no paths out.
  EXPECT_TRUE(p.built->Runs().ProbeNodeRoutes({}, "").empty());
  // Nothing answers on loopback: each path comes back as it went, in order,
  // and no stored route changes.
  adapter::RefList<data::NodeRoute> paths;
  // The paths differ in their last hop only, which is how the checks below tell them apart and see
  // that the order is kept.
  for (const char* relay : {"127.0.0.2", "127.0.0.3"}) {
    auto path = std::make_shared<data::NodeRoute>();
    path->add_hops()->set_ip("127.0.0.1");
    path->add_hops()->set_ip(relay);
    path->set_udp_available(true);
    paths.push_back(path);
  }
  auto probed = p.built->Runs().ProbeNodeRoutes(paths, "");
  ASSERT_EQ(probed.size(), 2u);
  EXPECT_EQ(probed[0]->hops(1).ip(), "127.0.0.2");
  EXPECT_EQ(probed[1]->hops(1).ip(), "127.0.0.3");
  // Compares the pointers, not the contents.
  EXPECT_NE(probed[0], paths[0]) << "a copy, not the caller's record";
  EXPECT_EQ(probed[0]->packet_received(), 0);
  EXPECT_TRUE(p.built->Optimization().GetRelayRoutes().empty());
}

// A loopback address of this run's own (127.P.Q.2, from the pid).
std::string RelayLoopback() {
  const int pid = ::getpid();
  return "127." + std::to_string(1 + pid % 250) + "." + std::to_string(pid / 250 % 250) + ".2";
}

// "Find better route": a path whose relay answers comes back measured, and
// the stored relay route holding that path takes the measurement.
TEST(CoordinatorWiring, ProbeNodeRoutesMeasuresAnsweredPathsIntoTheStoredRoutes) {
  const std::string relay = RelayLoopback();
  tools::echoresponder::Options ro;
  ro.listen = relay;
  ro.delay_ms = 3;  // an answer under 1 ms counts as lost
  auto responder = tools::echoresponder::Responder::Start(ro);
  ASSERT_TRUE(responder.Ok()) << responder.Err().Text();
  ProductCoordinator p;
  // The catalog knows the relay by the address the responder listens on.
  data::Node n;
  n.set_id("r1");
  n.set_ipv4(relay);
  n.set_flags(data::NODE_FLAG_RELAY);
  ASSERT_FALSE(p.c->Parts().catalog->HandleNodeUpdate(Pushed(n)));
  auto stored = std::make_shared<data::RelayRoute>();
  stored->set_tag("r1");
  auto* direct = stored->add_routes();
  direct->add_hops()->set_ip(relay);
  direct->set_udp_available(true);
  // A mark to recognise: if 250 is still there after the probe, the value was carried over and not
  // measured.
  direct->set_avg_latency(250);
  p.c->Parts().relay_refresh->syncCommittedRelayRoutes({{"r1-ipv4-udp", stored}});

  auto path = std::make_shared<data::NodeRoute>(*direct);
  auto silent = std::make_shared<data::NodeRoute>(*direct);
  // Same path as a copy with another address, so one call covers an answered and an unanswered
  // path.
  silent->mutable_hops(0)->set_ip("127.0.0.2");  // nothing answers there
  auto probed = p.built->Runs().ProbeNodeRoutes({path, silent}, "");
  ASSERT_EQ(probed.size(), 2u);
  EXPECT_GT(probed[0]->packet_received(), 0);
  EXPECT_GT(probed[0]->avg_latency(), 0);
  EXPECT_NE(probed[0]->avg_latency(), 250);
  EXPECT_EQ(probed[1]->packet_received(), 0);
  // Looks the route up afresh each time, with -1 for a missing, null or empty one, a value no
  // measured latency equals.
  auto latency = [&] {
    auto all = p.built->Optimization().GetRelayRoutes();
    auto it = all.find("r1-ipv4-udp");
    return it == all.end() || !it->second || it->second->routes_size() == 0 ? -1.0f
                                                                             : it->second->routes(0).avg_latency();
  };
  // Exact equality of floats is fine here, since the stored value should be the very one that was
  // returned and not a second measurement.
  EXPECT_TRUE(fakes::Eventually([&] { return latency() == probed[0]->avg_latency(); })) << latency();
  (*responder)->Stop();
}

}  // namespace
}  // namespace velkor::coordinator
