// The coordinator of the contract test: one fake per role the front end
// reads, each answering with the records of contract_samples_testing.h.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator/app_traffic_rules_testing.h"
#include "adapter/coordinator/catalogue_testing.h"
#include "adapter/coordinator/chart_provider_testing.h"
#include "adapter/coordinator/client_settings_testing.h"
#include "adapter/coordinator/connection_stats_testing.h"
#include "adapter/coordinator/coordinator_link_testing.h"
#include "adapter/coordinator/drafts_testing.h"
#include "adapter/coordinator/gaming_mode_testing.h"
#include "adapter/coordinator/interface_list_testing.h"
#include "adapter/coordinator/interface_planner_testing.h"
#include "adapter/coordinator/internet_ping_target_testing.h"
#include "adapter/coordinator/load_balancing_testing.h"
#include "adapter/coordinator/optimize_runs_testing.h"
#include "adapter/coordinator/optimizer_testing.h"
#include "adapter/coordinator/relay_selector_testing.h"
#include "adapter/coordinator/route_monitor_testing.h"
#include "adapter/coordinator/route_table_testing.h"
#include "adapter/coordinator/server_account_testing.h"
#include "adapter/coordinator/session_ratings_testing.h"
#include "adapter/coordinator/ticket_desk_testing.h"
#include "adapter/coordinator/user_states_testing.h"
#include "adapter/coordinator/wireguard_tunnels_testing.h"
#include "adapter/coordinator_testing.h"
#include "desktop/shell/contract_samples_testing.h"

namespace velkor::desktop::shell::testing::contract {

// Lists vkr0 with index 4 and wlan0 with index 7. Planning and Interfaces both answer from here,
// so the two roles cannot disagree about what the machine has. The order counts as well: the
// default interface that Interfaces reports is the first entry, built again with the same
// arguments.
inline std::vector<common::control::Interface> AvailableInterfaces() {
  return {Iface(4, "vkr0", "10.79.0.2/24"), Iface(7, "wlan0", "192.168.1.20/24")};
}
// The map key repeats the tag inside Route(), so change both together. Optimizer reads its routes
// here and so does Runs, which makes a finished optimization show the same relay route as the
// standing list.
inline adapter::RelayRouteMap RelayRoutes() { return {{"n1-ipv4-udp", Route()}}; }

// The signed-in side of the contract: a fixed status and fixed credentials. Nothing is stored, so
// asking twice gives equal answers.
class Link : public adapter::testing::NoopCoordinatorLink {
 public:
  adapter::ConnectionStatus Status() override { return {1}; }
  // Builds a new record on each call, so a caller that holds an earlier one shares nothing with
  // the next.
  Ref<data::CredentialsPayload> GetCredentials() override {
    auto c = std::make_shared<data::CredentialsPayload>();
    c->set_user_id("0192f5c4-0000-7000-8000-000000000001");
    c->set_session_id("0192f5c4-0000-7000-8000-000000000002");
    c->set_routes(2);
    c->set_started_at("2026-12-17T18:00:00Z");
    return c;
  }
};

// An administrator: the admin pages' calls answer.
class Account : public adapter::testing::NoopServerAccount {
 public:
  bool IsAdmin() override { return true; }
  // The name resolves to the sample function of this namespace, which makes a new record per call.
  Ref<data::ClientInfo> GetClientInfo() override { return ClientInfo(); }
  // Echoes the requested name with an empty second part and keeps nothing: a later GetClientInfo
  // answers as before.
  adapter::NameChange SetGamerTag(std::string_view name) override { return {std::string(name), std::nullopt}; }
};

// The lists the other samples refer to by id. Map keys are typed by hand and must equal the id or
// tag inside the record: "p1" for Profile(), "eu" for Region(), "n1" for Node(). Profile p1 points
// at group g1, which in turn holds node n1, so following the ids from a profile ends at a node
// that exists.
class Catalogue : public adapter::testing::NoopServerCatalogue {
 public:
  adapter::RefMap<data::Title> GetTitles() override { return {{"1", Title()}}; }
  // p1 takes the defaults and is a full record; p2 is given flags 0 and comes back sparse, because
  // Profile() stops early for an id other than "p1". The front end thus meets both a filled and a
  // nearly empty profile.
  adapter::RefMap<data::Profile> GetProfiles() override { return {{"p1", Profile()}, {"p2", Profile("p2", 0)}}; }
  adapter::RefMap<data::Region> GetRegions() override { return {{"eu", Region()}}; }
  adapter::RefMap<data::Node> GetNodes() override { return {{"n1", Node()}}; }
  // Built here and not among the samples. The id must stay "g1", the value Profile() adds to its
  // node groups, and the member must stay "n1", the one node in GetNodes.
  adapter::RefMap<data::NodeGroup> GetNodeGroups() override {
    auto g = std::make_shared<data::NodeGroup>();
    g->set_id("g1");
    g->set_name("Europe");
    g->add_node_ids("n1");
    return {{"g1", g}};
  }
};

// Holds the user's state for the same ids the catalogue lists: title 1, and profiles p1 and p2.
class States : public adapter::testing::NoopUserStates {
 public:
  adapter::RefMap<data::TitleState> GetTitleStates() override { return {{"1", TitleState()}}; }
  // One active and one inactive profile, so the record with its optional fields and the one
  // without them both cross the contract.
  adapter::RefMap<data::ProfileState> GetProfileStates() override {
    return {{"p1", ProfileState("p1", true)}, {"p2", ProfileState("p2", false)}};
  }
};

// The one fake here with state: what SetClientSettings stores, the next GetClientSettings returns.
// A test that writes settings therefore changes what later reads in the same Roles() object see.
class Settings : public adapter::testing::NoopClientSettingsStore {
 public:
  // The lock covers the pointer and not the record behind it. The caller gets the same record the
  // fake holds, so changes are made by handing over a new record through SetClientSettings.
  Ref<data::ClientSettings> GetClientSettings() override {
    std::lock_guard lock(mu_);
    return settings_;
  }
  // Replaces the whole record with no merging: a field missing from the new record is gone from
  // the next read. A reader that already holds the old record keeps it alive through its own
  // reference.
  void SetClientSettings(Ref<data::ClientSettings> s) override {
    std::lock_guard lock(mu_);
    settings_ = std::move(s);
  }

 private:
  std::mutex mu_;
  // The lambda runs once for each Settings object, so a new fake starts from these values whatever
  // another one was given. The general route count is 2 for TCP, while wlan0 has an entry of its
  // own with 3 for UDP, which puts a nested record into the answer.
  Ref<data::ClientSettings> settings_ = [] {
    auto s = std::make_shared<data::ClientSettings>();
    s->set_theme("dark");
    s->set_default_interface("vkr0");
    s->add_multi_internet_interfaces("vkr0");
    s->set_tcp_routes(2);
    auto* r = s->add_interface_route_settings();
    r->set_interface("wlan0");
    r->set_udp_routes(3);
    // Must equal the id that PingTarget::InternetPingTargetID answers, since both describe the
    // same choice.
    s->set_internet_ping_target("cloudflare");
    return s;
  }();
};

// Answers one measured route to node n1 over UDP, wrapped as a successful Result; the failing
// branch is not exercised by this fake.
class RouteTable : public adapter::testing::NoopServerRouteTable {
 public:
  Result<adapter::RefList<data::Route>> GetRoutes() override {
    auto r = std::make_shared<data::Route>();
    r->set_node_id("n1");
    r->set_avg_latency(19);
    r->set_udp(true);
    // The list type is spelled out because the braces must first make a list, which then converts
    // to the Result.
    return adapter::RefList<data::Route>{r};
  }
};

// The draft editor's data: a detected game, the router's rules and a preview.
class Drafts : public adapter::testing::NoopProfileDrafts {
 public:
  // The program path is the one AppTraffic() and AllTraffic() carry, and its file name is what the
  // rule in Profile() matches, so detection, traffic and rule speak of one game.
  std::vector<adapter::DetectedTitle> DetectedTitles() override { return {{"1", "C:\\Games\\Arena\\arena.exe"}}; }
  std::vector<std::string> RouterRules() override { return {"10 p1", "100 draft-capture"}; }
  // Ignores the draft's text: any rule, an empty one included, is shown as matching the first
  // sample connection with rule index 0. Reading front() relies on AllTraffic() never being empty.
  adapter::DraftPreview PreviewDraftRule(std::string_view) override {
    return {.Rows = {{.Connection = AllTraffic().front(), .Verdict = "match", .RuleIndex = 0}}};
  }
};

// Gives the same relay routes that Runs::OptimizeSpecificNode returns.
class Optimizer : public adapter::testing::NoopOptimizer {
 public:
  adapter::RelayRouteMap GetRelayRoutes() override { return RelayRoutes(); }
};

// Covers the measuring calls. Those that take ids or routes shape their answer from the arguments
// where noted; the others return constants.
class Runs : public adapter::testing::NoopOptimizeRuns {
 public:
  // The key joins interface, node, address family and transport with bars, unlike the relay tag
  // "n1-ipv4-udp", which has hyphens and no interface.
  std::map<std::string, float> SnapshotIfaceEntryRTTs() override { return {{"vkr0|n1|ipv4|udp", 24.5f}}; }
  std::map<std::string, float> RelayProbePings() override { return {{"n1", 19}}; }
  // The qualifier picks the sample function of this namespace, even if a base class declares a
  // member called Optimize that would hide the plain name.
  Ref<data::Optimize> GetOptimize() override { return contract::Optimize(); }
  // Each route as measured on the interface.
  adapter::RefList<data::NodeRoute> ProbeNodeRoutes(adapter::RefList<data::NodeRoute> routes,
                                                    std::string_view) override {
    // Keeps the order and the number of the routes given, so a caller can pair results with
    // requests by position. An empty list gives an empty list.
    adapter::RefList<data::NodeRoute> out;
    for (const auto& r : routes) {
      // Copies the record before changing it. Writing through r would alter the caller's own
      // routes; with the copy, fields other than the latency and score pass through untouched.
      auto m = std::make_shared<data::NodeRoute>(*r);
      m->set_avg_latency(30.5f);
      m->set_score(90);
      out.push_back(m);
    }
    return out;
  }
  // The node asked for is not looked at: the answer is the n1 route for any id.
  Result<adapter::RelayRouteMap> OptimizeSpecificNode(std::string_view) override { return RelayRoutes(); }
  // Echoes its arguments into the row. "relay", "n1" and "n2" give the key "relay|n1|n2"; the
  // place names stay Amsterdam and Frankfurt whatever ids are passed.
  Result<adapter::PathPingRow> ProbePath(std::string_view kind, std::string_view from, std::string_view to) override {
    return PathRow(std::string(kind), std::string(from), std::string(to));
  }
  // The flag changes nothing, and the row equals what ProbePath("relay", "n1", "n2") returns.
  Result<std::vector<adapter::PathPingRow>> ListPathPings(bool) override {
    return std::vector<adapter::PathPingRow>{PathRow("relay", "n1", "n2")};
  }
};

// Shows one relay route twice: as the latest probe and as a row of the monitoring table, joined by
// the route tag.
class Monitoring : public adapter::testing::NoopRouteMonitor {
 public:
  std::vector<adapter::RouteProbeEvent> GetLatestRouteProbes() override { return {Probe()}; }
  adapter::RouteMonitoringStatus GetRouteMonitoringData() override {
    adapter::RouteMonitoringStatus s;
    // Set by hand to the number of entries pushed into Routes below; keep the two equal when
    // adding a route.
    s.TotalRoutes = 1;
    adapter::RouteMonitoringData d;
    // The same tag as in Probe() and Route(), which lets a reader match the row with the probe and
    // the relay.
    d.RouteTag = "n1-ipv4-udp";
    d.Address = "10.79.0.1:7443";
    d.NodeRoutes = 1;
    d.Connections = 1;
    // At() takes seconds, whereas Since and Until in the dead server record below are
    // milliseconds.
    d.LastUpdate.time = At(1797500000);
    d.IsActive = true;
    d.Status = "active";
    d.Country = "NL";
    d.City = "Amsterdam";
    d.NodeId = "n1";
    d.NodeName = "Amsterdam 1";
    d.AvgLatency = 19.5f;
    d.MinLatency = 18;
    d.MaxLatency = 22;
    d.Jitter = 1.25f;
    d.Score = 91;
    s.Routes.push_back(d);
    s.Timestamp.time = At(1797500000);
    return s;
  }
};

class Selection : public adapter::testing::NoopRelaySelector {
 public:
  // One server given up on over relay n1. The span from Since to Until is 600000 milliseconds, ten
  // minutes, and the address is the remote end of the connection in AllTraffic().
  std::vector<adapter::DeadServerRecord> DeadServers() override {
    return {{.Kind = "server", .Key = "198.51.100.20:27015", .Server = "198.51.100.20:27015", .Relay = "n1",
             .RelayName = "Amsterdam 1", .Network = "udp", .Since = 1797500000000, .Until = 1797500600000,
             .Paths = 2, .Reason = "no answer on any path"}};
  }
  // Reports success for any pair, without removing anything: DeadServers goes on listing its
  // record.
  bool ClearDeadServer(std::string_view, std::string_view) override { return true; }
};

// Answers the same list as Interfaces, through the planner's role.
class Planning : public adapter::testing::NoopInterfacePlanner {
 public:
  std::vector<common::control::Interface> GetAvailableInterfaces() override { return AvailableInterfaces(); }
};

// Adds to the shared list the states in which the front end warns: another adapter holding the
// traffic, and a fallback from the wanted interface.
class Interfaces : public adapter::testing::NoopInterfaceList {
 public:
  std::optional<common::control::Interface> GetDefaultInterface() override { return Iface(4, "vkr0", "10.79.0.2/24"); }
  std::vector<common::control::Interface> GetAvailableInterfaces() override { return AvailableInterfaces(); }
  // The return type needs its adapter qualifier, because inside this class the bare name means the
  // method.
  adapter::TrafficTakeover TrafficTakeover() override { return {.Active = true, .Adapter = "OtherVPN", .Route = true}; }
  // Using names the interface that GetDefaultInterface answers; Wanted is the other one in the
  // available list.
  adapter::DefaultInterfaceFallback DefaultInterfaceFallback() override {
    return {.Active = true, .Wanted = "wlan0", .Using = "vkr0"};
  }
};

// A single interface carries everything, so weight 1 comes out as 100 percent. The names passed in
// are not consulted.
class Balancing : public adapter::testing::NoopLoadBalancing {
 public:
  std::vector<adapter::LoadBalanceShare> LoadBalanceShares(std::vector<std::string>) override {
    return {{.Name = "vkr0", .Weight = 1, .Percent = 100, .SpeedBytes = 65536}};
  }
};

// The ping target's id, and the latency record for vkr0 as a protobuf message; the target, counts,
// latencies and score repeat the vkr0 entry of the Latency() sample, which uses the adapter's
// type.
class PingTarget : public adapter::testing::NoopInternetPingTarget {
 public:
  std::string InternetPingTargetID() override { return "cloudflare"; }
  Ref<data::Latency> GetLatency() override {
    auto l = std::make_shared<data::Latency>();
    l->set_target_ip("8.8.8.8");
    l->set_total_pings(120);
    l->set_failed_pings(1);
    l->set_avg_latency(19.5f);
    l->set_min_latency(18);
    l->set_max_latency(25);
    l->set_score(94);
    // One ping stands for the history, although the totals speak of 120. Its time is in
    // milliseconds.
    auto* p = l->add_pings();
    p->set_t(1797500000000);
    p->set_latency(19);
    p->set_ok(true);
    return l;
  }
};

// Gaming is on, in line with the Gaming flag that AppTraffic() sets.
class GameMode : public adapter::testing::NoopGamingMode {
 public:
  bool Gaming() override { return true; }
};

// One open connection, its details and its logs. The log calls share LogLines(), and no id is
// checked, so an unknown one is answered too.
class Stats : public adapter::testing::NoopConnectionStatsProvider {
 public:
  adapter::RefList<data::ConnectionStats> Connections() override {
    auto c = std::make_shared<data::ConnectionStats>();
    c->set_id("c1");
    c->set_network("udp");
    c->set_destination_ip("198.51.100.20");
    // The port is text in this record, while AllTraffic() holds the same port as a number.
    c->set_destination_port("27015");
    c->set_upload(4096);
    return {c};
  }
  // Counts the ids given, known or not: three ids return 3, none return 0. Connections still lists
  // c1 afterwards.
  int64_t CloseConnections(std::vector<std::string> ids) override { return static_cast<int64_t>(ids.size()); }
  std::optional<adapter::ConnectionDetails> GetConnectionDetails(std::string_view) override {
    // Mode "single" goes with exactly one leg, and that leg is not a backup.
    return adapter::ConnectionDetails{.Mode = "single", .Legs = {{.Route = Leg(), .Backup = false}}};
  }
  Result<std::vector<adapter::ConnectionLogLine>> GetConnectionLog(std::string_view) override { return LogLines(); }
  Result<std::vector<adapter::ConnectionLogLine>> GetProfileLog(std::string_view) override { return LogLines(); }
  Result<std::vector<adapter::ConnectionLogLine>> GetTitleLog(std::string_view) override { return LogLines(); }
};

// Any id has a session that can be rated, and a profile and a title get the same statistics.
class Ratings : public adapter::testing::NoopSessionRatings {
 public:
  bool HasRateableSession(std::string_view) override { return true; }
  Result<adapter::LiveStats> GetProfileStats(std::string_view) override { return SampleStats(); }
  Result<adapter::LiveStats> GetTitleStats(std::string_view) override { return SampleStats(); }
};

// Watches are switched by the flag alone; no watcher is remembered between calls.
class Apps : public adapter::testing::NoopAppTrafficRules {
 public:
  std::optional<adapter::AppTrafficSnapshot> SetAppTrafficWatch(std::string_view, bool on) override {
    // Switching off has no snapshot to return, which differs from a snapshot with empty lists.
    if (!on) return std::nullopt;
    // The histories come with each call that switches on, since the fake cannot tell a first call
    // from a repeated one.
    return AppTraffic(true);
  }
  std::vector<adapter::TrafficConnection> SetAllTrafficWatch(std::string_view, bool on) override {
    // The empty vector is written with its full type because both branches of the conditional must
    // agree on one.
    return on ? AllTraffic() : std::vector<adapter::TrafficConnection>{};
  }
};

// Answers the chart calls. Some return a fixed sample; others echo the id, key or range they were
// given, and an empty range or key stands for the end of a watch where the code tests for it.
class Charts : public adapter::testing::NoopChartProvider {
 public:
  // The requested range is not echoed: the chart says "1m" for any request.
  std::optional<adapter::OverviewChart> SetOverviewRange(std::string_view, std::string_view) override {
    return Overview();
  }
  std::optional<adapter::NetworkMonitor> SetNetworkMonitorRange(std::string_view, std::string_view) override {
    return Monitor();
  }
  std::optional<adapter::ProfileChart> WatchProfileChart(std::string_view id, std::string_view range, std::string_view,
                                                         std::string_view) override {
    // An empty range ends the watch and yields no chart. A range such as "5m" comes back in the
    // chart's Range, with the same points.
    if (range.empty()) return std::nullopt;
    return Chart(std::string(id), std::string(range));
  }
  std::optional<adapter::ConnectionChart> GetConnectionChart(std::string_view, std::string_view range) override {
    // Reuses the profile chart so both charts agree. It is kept in a local because two of its
    // parts are read below, the latency being copied into a shared object of its own.
    auto profile = Chart("p1", std::string(range));
    return adapter::ConnectionChart{.Range = std::string(range), .Interfaces = {"vkr0"},
                                    .Latency = std::make_shared<adapter::ProfileLatencyChart>(profile.Latency),
                                    .Traffic = profile.Traffic};
  }
  // A tree of region, city and server count. The tag "eu" is the one in Region(), and the count of
  // 1 fits the catalogue's single node.
  adapter::ServerDirectory GetServerDirectory(std::string_view, std::string_view) override {
    return {.Interface = "vkr0",
            .Interfaces = {"vkr0"},
            .Regions = {{.Tag = "eu", .Name = "Europe", .Ping = 19, .Quality = "excellent",
                         .Cities = {{.Key = "NL|amsterdam", .City = "Amsterdam", .Country = "NL", .Ping = 19,
                                     .Quality = "excellent", .Status = "online", .Servers = 1}}}}};
  }
  std::optional<adapter::LocationMonitor> SetLocationMonitor(std::string_view, std::string_view key,
                                                             std::string_view range, std::string_view, bool) override {
    // No key means no place is being watched. The test is on the key and not on the range, unlike
    // in WatchProfileChart.
    if (key.empty()) return std::nullopt;
    return Location(std::string(key), std::string(range));
  }
  std::optional<adapter::ServerCityDetails> GetServerCityDetails(std::string_view key, std::string_view) override {
    // Dereferences without a check, which holds because Location() always fills Details. The value
    // is taken before the temporary monitor is destroyed at the end of the statement.
    return *Location(std::string(key), "1m").Details;
  }
  std::optional<adapter::InterfaceMonitorDetail> SetInterfaceMonitorRange(std::string_view, std::string_view,
                                                                          std::string_view range,
                                                                          std::string_view) override {
    // As with the profile chart, an empty range ends the watch.
    if (range.empty()) return std::nullopt;
    return InterfaceDetail(std::string(range));
  }
};

// One tunnel, wg1, seen from its profile, its status and its pings. The id must be the same in
// each of these answers.
class WireGuard : public adapter::testing::NoopWireGuardTunnels {
 public:
  // Selected has to name an entry of Configs. The method shares its name with the type, so the
  // type is written with its adapter qualifier throughout the class.
  adapter::ProfileWireGuard ProfileWireGuard(std::string_view) override {
    return {.Enabled = true,
            .Selected = "wg1",
            .Configs = {{.ID = "wg1", .Name = "Home exit", .IP = "198.51.100.3", .Port = 51820,
                         .Addresses = std::vector<std::string>{"10.7.0.2/32"},
                         .Profiles = std::vector<std::string>{"p1"}}}};
  }
  Result<adapter::ProfileWireGuard> AddProfileWireGuard(std::string_view id, std::string_view,
                                                        std::string_view) override {
    // Calls the method above, not the type. The new configuration is not added: the answer is the
    // same single one.
    return ProfileWireGuard(id);
  }
  adapter::WireGuardStatus WireGuardStatus(std::string_view) override { return SampleWireGuard(); }
  int64_t CheckWireGuard(std::string_view) override { return 24; }
  // The value matches CheckWireGuard, so a fresh check and the stored ping of wg1 agree.
  std::map<std::string, int64_t> WireGuardConfigPings() override { return {{"wg1", 24}}; }
};

// Builds its answers from Ticket() and stores none of them, so creating, replying or closing does
// not alter what ListMyTickets returns.
class Tickets : public adapter::testing::NoopTicketDesk {
 public:
  // One ticket without messages and one with, so both shapes appear in the list. Unread is 1
  // because t2 alone has an unread message.
  Result<adapter::TicketList> ListMyTickets() override {
    adapter::TicketList l;
    l.Tickets.push_back(Ticket("t1", "Lag in Arena Clash", false));
    l.Tickets.push_back(Ticket("t2", "Cannot sign in", true));
    l.Unread = 1;
    l.UnreadMessages = 3;
    return l;
  }
  // The window's bounds are ignored; the ticket comes with its one message whatever part is asked
  // for.
  Result<Ref<data::Ticket>> GetTicketWindow(std::string_view id, std::string_view, std::string_view, int64_t) override {
    return Ticket(std::string(id), "Lag in Arena Clash", true);
  }
  Result<Ref<data::Ticket>> CreateTicket(std::string_view, std::string_view subject, std::string_view,
                                         std::optional<std::string>, std::optional<std::string>) override {
    // The id follows t1 and t2 of the list, so a created ticket cannot be mistaken for a listed
    // one. The subject is echoed and the message text is dropped.
    return Ticket("t3", std::string(subject), false);
  }
  Result<Ref<data::Ticket>> GetTicket(std::string_view id) override { return Ticket(std::string(id), "Lag", true); }
  Result<Ref<data::Ticket>> ReplyTicket(std::string_view id, std::string_view, std::string_view,
                                        std::string_view) override {
    // Returns the ticket with the sample message, not with the reply just sent.
    return Ticket(std::string(id), "Lag", true);
  }
  Result<Ref<data::Ticket>> ReactTicketMessage(std::string_view id, std::string_view, std::string_view) override {
    return Ticket(std::string(id), "Lag", true);
  }
  Result<Ref<data::Ticket>> CloseTicket(std::string_view id) override { return Ticket(std::string(id), "Lag", false); }
};

// Every role the front end reads, each its own fake; the rest do nothing.
inline adapter::testing::CoordinatorRoles Roles() {
  // Makes new fakes on each call, so settings written through one result do not reach another.
  // Designated initializers must follow the order in which CoordinatorRoles declares its fields,
  // so a new role goes in at its declared place.
  return {.server_link = std::make_shared<Link>(),
          .user_account = std::make_shared<Account>(),
          .catalogue = std::make_shared<Catalogue>(),
          .user = std::make_shared<States>(),
          .client_settings = std::make_shared<Settings>(),
          .route_list = std::make_shared<RouteTable>(),
          .drafts = std::make_shared<Drafts>(),
          .optimization = std::make_shared<Optimizer>(),
          .runs = std::make_shared<Runs>(),
          .monitoring = std::make_shared<Monitoring>(),
          .selection = std::make_shared<Selection>(),
          .planning = std::make_shared<Planning>(),
          .interfaces = std::make_shared<Interfaces>(),
          .balancing = std::make_shared<Balancing>(),
          .ping_target = std::make_shared<PingTarget>(),
          .game_mode = std::make_shared<GameMode>(),
          .stats = std::make_shared<Stats>(),
          .ratings = std::make_shared<Ratings>(),
          .apps = std::make_shared<Apps>(),
          .charts = std::make_shared<Charts>(),
          .wireguard = std::make_shared<WireGuard>(),
          .support = std::make_shared<Tickets>()};
}

}  // namespace velkor::desktop::shell::testing::contract
