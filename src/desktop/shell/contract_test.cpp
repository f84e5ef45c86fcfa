// The answers and event payloads the front end reads, written by the shell's
// own serialisers over a coordinator that holds one of everything, checked
// against web/contract/contract.json. What they wrote is kept in
// web/contract/samples.json, which the front end's tests feed to its readers
// (VELKOR_WRITE_CONTRACT=1 rewrites it).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include "adapter/coordinator/catalogue_testing.h"
#include "adapter/coordinator/chart_provider_testing.h"
#include "adapter/coordinator/client_settings_testing.h"
#include "adapter/coordinator/interface_list_testing.h"
#include "adapter/coordinator/interface_planner_testing.h"
#include "adapter/coordinator/load_balancing_testing.h"
#include "adapter/coordinator/optimize_runs_testing.h"
#include "adapter/coordinator/optimizer_testing.h"
#include "adapter/coordinator/relay_selector_testing.h"
#include "adapter/coordinator/route_monitor_testing.h"
#include "adapter/coordinator/route_table_testing.h"
#include "adapter/coordinator/session_ratings_testing.h"
#include "adapter/coordinator/ticket_desk_testing.h"
#include "adapter/coordinator/wireguard_tunnels_testing.h"
#include "coordinator/optimize/ifaceruns.h"
#include "coordinator/stats/loop.h"
#include "data/records.h"
#include "data/stats.pb.h"
#include "desktop/jumplist/jumplist.h"
#include "desktop/monitor.h"
#include "desktop/shell/methods.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/shell_testing.h"
#include "json/badjson/object.h"
#include "json/json.h"

namespace velkor::desktop::shell {
namespace {
// Its own namespace: the test sources of this package compile merged.
namespace contract_check {

namespace bj = json::badjson;
using adapter::Ref;
using bj::Value;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<Value> Parse(std::string_view text) {
  std::string t(text);
  size_t start = t.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return std::nullopt;
  auto arr = std::make_shared<bj::JSONArray>();
  if (arr->UnmarshalJSON("[" + t + "]") || arr->items.size() != 1) return std::nullopt;
  return arr->items[0];
}

std::shared_ptr<bj::JSONObject> Obj(const Value& v) {
  auto* o = std::get_if<std::shared_ptr<bj::JSONObject>>(&v);
  return o ? *o : nullptr;
}
std::shared_ptr<bj::JSONArray> Arr(const Value& v) {
  auto* a = std::get_if<std::shared_ptr<bj::JSONArray>>(&v);
  return a ? *a : nullptr;
}
std::optional<Value> Member(const std::shared_ptr<bj::JSONObject>& o, const std::string& key) {
  if (!o) return std::nullopt;
  auto [v, ok] = o->Get(key);
  if (!ok) return std::nullopt;
  return v;
}
std::string Text(const Value& v) {
  auto r = bj::internal::EncodeValue(json::Context(), v);
  return r.Ok() ? r.Value() : "?";
}

std::string TypeOf(const Value& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return "null";
  if (std::holds_alternative<bool>(v)) return "boolean";
  if (auto* d = std::get_if<double>(&v)) return *d == static_cast<double>(static_cast<int64_t>(*d)) ? "integer" : "number";
  if (std::holds_alternative<std::string>(v)) return "string";
  if (Arr(v)) return "array";
  return "object";
}

// The schema subset of the contract; the front end's test/contract.ts reads
// it the same way.
class Checker {
 public:
  explicit Checker(std::shared_ptr<bj::JSONObject> defs) : defs_(std::move(defs)) {}

  std::vector<std::string> Check(const Value& v, const Value& schema_value, const std::string& path) const {
    auto schema = Obj(schema_value);
    if (!schema) return {path + ": the schema is not an object"};
    if (auto ref = Member(schema, "$ref")) {
      std::string name = std::get<std::string>(*ref);
      name = name.substr(name.rfind('/') + 1);
      auto def = Member(defs_, name);
      if (!def) return {path + ": unknown definition " + name};
      return Check(v, *def, path);
    }
    if (auto any = Member(schema, "anyOf")) {
      std::vector<std::string> all;
      for (const auto& s : Arr(*any)->items) {
        auto errs = Check(v, s, path);
        if (errs.empty()) return {};
        all.insert(all.end(), errs.begin(), errs.end());
      }
      return all;
    }
    std::vector<std::string> errs;
    if (auto type = Member(schema, "type")) {
      std::vector<std::string> types;
      if (auto a = Arr(*type)) {
        for (const auto& t : a->items) types.push_back(std::get<std::string>(t));
      } else {
        types.push_back(std::get<std::string>(*type));
      }
      std::string t = TypeOf(v);
      bool ok = std::find(types.begin(), types.end(), t) != types.end() ||
                (t == "integer" && std::find(types.begin(), types.end(), "number") != types.end());
      if (!ok) return {path + ": " + t + " " + Text(v) + ", not " + Text(*type)};
    }
    if (auto e = Member(schema, "enum")) {
      bool found = false;
      for (const auto& x : Arr(*e)->items) found = found || Text(x) == Text(v);
      if (!found) errs.push_back(path + ": " + Text(v) + " is not one of " + Text(*e));
    }
    if (auto a = Arr(v)) {
      auto prefix = Member(schema, "prefixItems");
      auto items = Member(schema, "items");
      if (auto n = Member(schema, "minItems"); n && a->items.size() < std::get<double>(*n))
        errs.push_back(path + ": " + std::to_string(a->items.size()) + " items, at least " + Text(*n));
      if (auto n = Member(schema, "maxItems"); n && a->items.size() > std::get<double>(*n))
        errs.push_back(path + ": " + std::to_string(a->items.size()) + " items, at most " + Text(*n));
      for (size_t i = 0; i < a->items.size(); i++) {
        std::optional<Value> s = items;
        if (prefix && i < Arr(*prefix)->items.size()) s = Arr(*prefix)->items[i];
        if (s) Add(errs, Check(a->items[i], *s, path + "[" + std::to_string(i) + "]"));
      }
    } else if (auto o = Obj(v)) {
      if (auto req = Member(schema, "required")) {
        for (const auto& k : Arr(*req)->items) {
          if (!o->ContainsKey(std::get<std::string>(k))) errs.push_back(path + ": " + std::get<std::string>(k) + " is missing");
        }
      }
      auto props = Member(schema, "properties");
      auto extra = Member(schema, "additionalProperties");
      for (const auto& e : o->Entries()) {
        auto p = props ? Member(Obj(*props), e.Key) : std::nullopt;
        if (p) {
          Add(errs, Check(e.Value, *p, path + "." + e.Key));
        } else if (extra && std::holds_alternative<bool>(*extra) && !std::get<bool>(*extra)) {
          errs.push_back(path + ": " + e.Key + " is not expected");
        } else if (extra && Obj(*extra)) {
          Add(errs, Check(e.Value, *extra, path + "." + e.Key));
        }
      }
    }
    return errs;
  }

 private:
  static void Add(std::vector<std::string>& to, const std::vector<std::string>& from) {
    to.insert(to.end(), from.begin(), from.end());
  }
  std::shared_ptr<bj::JSONObject> defs_;
};

common::control::Interface Iface(int index, std::string name, std::string prefix) {
  common::control::Interface i;
  i.Index = index;
  i.MTU = 1500;
  i.Name = std::move(name);
  i.HardwareAddr = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(index)};
  i.Flags = 0x23;
  i.Addresses.push_back(common::netip::ParsePrefix(prefix).Value());
  return i;
}

runtime::WallTime At(int64_t unix_seconds) { return runtime::WallTime(std::chrono::seconds(unix_seconds)); }

adapter::RouteProbeEvent Probe() {
  adapter::RouteProbeEvent ev;
  ev.RouteTag = "n1-ipv4-udp";
  ev.Slots.push_back({.Slot = 0, .PathKey = "10.79.0.1:7443", .Iface = "vkr0", .Network = "udp", .Latency = 24.5f,
                      .PacketLoss = 0, .Jitter = 1.25f, .Score = 91});
  ev.Slots.push_back({.Slot = 1, .PathKey = "10.79.0.1:7443->10.80.0.1:7443", .Latency = 31, .PacketLoss = 12.5f,
                      .Jitter = 2, .Score = 60});
  ev.Upload = 4096;
  ev.Download = 65536;
  ev.Connections = 1;
  ev.Timestamp.time = At(1797500000);
  return ev;
}

adapter::MultiInterfaceLatency Latency() {
  adapter::MultiInterfaceLatency m;
  m.Interfaces["vkr0"] = {.TargetIP = "8.8.8.8", .TotalPings = 120, .FailedPings = 1, .AvgLatency = 19.5f,
                          .MinLatency = 18, .MaxLatency = 25, .Jitter = 1.5f, .Score = 94,
                          .Pings = {{.T = 1797500000000, .Latency = 19, .OK = true}}};
  m.Interfaces["wlan0"] = {.TargetIP = "8.8.8.8", .TotalPings = 120, .FailedPings = 120};
  m.BestScore = 94;
  m.PingTarget = "8.8.8.8";
  m.ChartSlots["vkr0"] = {{.T = 1797500000000, .Latency = 19, .OK = true}};
  m.InternetDown = {"wlan0"};
  return m;
}

adapter::NetworkMonitor Monitor() {
  adapter::NetworkMonitor m;
  m.Range = "1m";
  m.Summary = {.BestInterface = "vkr0", .BestPing = 19, .Score = 94, .Quality = "excellent", .Jitter = 1.5f,
               .Online = 1, .Total = 2};
  adapter::NetworkInterfaceMonitor i;
  i.Name = "vkr0";
  i.Kind = "ethernet";
  i.Status = "online";
  i.Default = true;
  i.Ping.Now = 19;
  i.Ping.Quality = "excellent";
  i.Ping.Points = {18, 19, -1, 20};
  i.Traffic.Download = 65536;
  i.Traffic.Upload = 4096;
  i.Servers.push_back({.NodeID = "n1", .Name = "Amsterdam 1", .City = "Amsterdam", .Latency = 19, .Quality = "excellent"});
  m.Interfaces.push_back(i);
  return m;
}

adapter::OverviewChart Overview() {
  adapter::OverviewChart c;
  c.Range = "1m";
  c.Quality = {.Best = "vkr0", .Latency = 19, .Jitter = 1.5f, .Score = 94, .Download = 65536, .Upload = 4096};
  c.Latency.Step = 1000;
  c.Latency.End = 1797500000000;
  c.Latency.Series.push_back({.Name = "vkr0", .Points = {18, -1, 19, 20}});
  c.Traffic.Step = 1000;
  c.Traffic.End = 1797500000000;
  c.Traffic.Series.push_back({.Name = "vkr0", .Download = {1024, 2048, -1, 4096}, .Upload = {512, 512, -1, 1024}});
  return c;
}

::data::StatsSessionInterval Interval() {
  ::data::StatsSessionInterval iv;
  iv.set_session_id("s1");
  iv.set_profile_id("p1");
  iv.set_title_id("1");
  iv.set_game(true);
  iv.set_started_at(1797500000000);
  iv.set_ended_at(1797500300000);
  iv.set_route_changes(1);
  return iv;
}

// The roles with one of everything the front end reads.
class FullRoles : public adapter::testing::NoopInterfaceList,
                  public adapter::testing::NoopInterfacePlanner,
                  public adapter::testing::NoopTicketDesk,
                  public adapter::testing::NoopClientSettingsStore,
                  public adapter::testing::NoopOptimizeRuns,
                  public adapter::testing::NoopOptimizer,
                  public adapter::testing::NoopRouteMonitor,
                  public adapter::testing::NoopChartProvider,
                  public adapter::testing::NoopServerCatalogue,
                  public adapter::testing::NoopSessionRatings,
                  public adapter::testing::NoopWireGuardTunnels,
                  public adapter::testing::NoopLoadBalancing,
                  public adapter::testing::NoopServerRouteTable,
                  public adapter::testing::NoopRelaySelector,
                  public testing::FakeRoles {
 public:
  adapter::ConnectionStatus Status() override { return {1}; }
  std::optional<common::control::Interface> GetDefaultInterface() override { return Iface(4, "vkr0", "10.79.0.2/24"); }
  std::vector<common::control::Interface> GetAvailableInterfaces() override {
    return {Iface(4, "vkr0", "10.79.0.2/24"), Iface(7, "wlan0", "192.168.1.20/24")};
  }
  Result<adapter::TicketList> ListMyTickets() override {
    adapter::TicketList l;
    l.Tickets.push_back(Ticket("t1", "Lag in Arena Clash", false));
    l.Tickets.push_back(Ticket("t2", "Cannot sign in", true));
    l.Unread = 1;
    l.UnreadMessages = 3;
    return l;
  }
  Result<Ref<data::Ticket>> GetTicketWindow(std::string_view id, std::string_view, std::string_view, int64_t) override {
    return Ticket(std::string(id), "Lag in Arena Clash", true);
  }
  Result<Ref<data::Ticket>> CreateTicket(std::string_view, std::string_view subject, std::string_view,
                                         std::optional<std::string>, std::optional<std::string>) override {
    return Ticket("t3", std::string(subject), false);
  }
  Ref<data::ClientSettings> GetClientSettings() override {
    std::lock_guard lock(mu_);
    return settings_;
  }
  void SetClientSettings(Ref<data::ClientSettings> s) override {
    std::lock_guard lock(mu_);
    settings_ = std::move(s);
  }
  std::map<std::string, float> SnapshotIfaceEntryRTTs() override { return {{"vkr0|n1|ipv4|udp", 24.5f}}; }
  std::map<std::string, float> RelayProbePings() override { return {{"n1", 19}}; }
  Ref<data::Optimize> GetOptimize() override { return Optimize(); }
  adapter::RelayRouteMap GetRelayRoutes() override { return {{"n1-ipv4-udp", Route()}}; }
  std::vector<adapter::RouteProbeEvent> GetLatestRouteProbes() override { return {Probe()}; }
  adapter::RouteMonitoringStatus GetRouteMonitoringData() override {
    adapter::RouteMonitoringStatus s;
    s.TotalRoutes = 1;
    adapter::RouteMonitoringData d;
    d.RouteTag = "n1-ipv4-udp";
    d.Address = "10.79.0.1:7443";
    d.NodeRoutes = 1;
    d.Connections = 1;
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
  adapter::RefList<data::ConnectionStats> Connections() override {
    auto c = std::make_shared<data::ConnectionStats>();
    c->set_id("c1");
    c->set_network("udp");
    c->set_destination_ip("198.51.100.20");
    c->set_destination_port("27015");
    c->set_upload(4096);
    return {c};
  }
  adapter::TrafficTakeover TrafficTakeover() override { return {.Active = true, .Adapter = "OtherVPN", .Route = true}; }
  adapter::DefaultInterfaceFallback DefaultInterfaceFallback() override {
    return {.Active = true, .Wanted = "wlan0", .Using = "vkr0"};
  }
  std::optional<adapter::OverviewChart> SetOverviewRange(std::string_view, std::string_view) override {
    return Overview();
  }
  std::optional<adapter::NetworkMonitor> SetNetworkMonitorRange(std::string_view, std::string_view) override {
    return Monitor();
  }
  adapter::NameChange SetGamerTag(std::string_view name) override { return {std::string(name), std::nullopt}; }
  adapter::RefMap<data::Title> GetTitles() override { return {{"1", Title()}}; }
  adapter::RefMap<data::Profile> GetProfiles() override { return {{"p1", Profile()}, {"p2", Profile("p2", 0)}}; }
  adapter::RefMap<data::Region> GetRegions() override { return {{"eu", Region()}}; }
  adapter::RefMap<data::Node> GetNodes() override { return {{"n1", Node()}}; }
  adapter::RefMap<data::TitleState> GetTitleStates() override { return {{"1", TitleState()}}; }
  adapter::RefMap<data::ProfileState> GetProfileStates() override {
    return {{"p1", ProfileState("p1", true)}, {"p2", ProfileState("p2", false)}};
  }
  Ref<data::ClientInfo> GetClientInfo() override { return ClientInfo(); }
  std::vector<adapter::DetectedTitle> DetectedTitles() override { return {{"1", "C:\\Games\\Arena\\arena.exe"}}; }
  bool HasRateableSession(std::string_view) override { return true; }
  std::optional<adapter::ConnectionDetails> GetConnectionDetails(std::string_view) override {
    return adapter::ConnectionDetails{.Mode = "single", .Legs = {{.Route = Leg(), .Backup = false}}};
  }
  std::optional<adapter::ProfileChart> WatchProfileChart(std::string_view id, std::string_view range, std::string_view,
                                                         std::string_view) override {
    if (range.empty()) return std::nullopt;
    return Chart(std::string(id), std::string(range));
  }
  adapter::ProfileWireGuard ProfileWireGuard(std::string_view) override {
    return {.Enabled = true,
            .Selected = "wg1",
            .Configs = {{.ID = "wg1", .Name = "Home exit", .IP = "198.51.100.3", .Port = 51820,
                         .Addresses = std::vector<std::string>{"10.7.0.2/32"},
                         .Profiles = std::vector<std::string>{"p1"}}}};
  }
  adapter::WireGuardStatus WireGuardStatus(std::string_view) override { return SampleWireGuard(); }
  std::optional<adapter::ConnectionChart> GetConnectionChart(std::string_view, std::string_view range) override {
    auto profile = Chart("p1", std::string(range));
    return adapter::ConnectionChart{.Range = std::string(range), .Interfaces = {"vkr0"},
                                    .Latency = std::make_shared<adapter::ProfileLatencyChart>(profile.Latency),
                                    .Traffic = profile.Traffic};
  }
  adapter::ServerDirectory GetServerDirectory(std::string_view, std::string_view) override {
    return {.Interface = "vkr0",
            .Interfaces = {"vkr0"},
            .Regions = {{.Tag = "eu", .Name = "Europe", .Ping = 19, .Quality = "excellent",
                         .Cities = {{.Key = "NL|amsterdam", .City = "Amsterdam", .Country = "NL", .Ping = 19,
                                     .Quality = "excellent", .Status = "online", .Servers = 1}}}}};
  }
  std::optional<adapter::LocationMonitor> SetLocationMonitor(std::string_view, std::string_view key,
                                                             std::string_view range, std::string_view, bool) override {
    if (key.empty()) return std::nullopt;
    return Location(std::string(key), std::string(range));
  }
  std::optional<adapter::InterfaceMonitorDetail> SetInterfaceMonitorRange(std::string_view, std::string_view,
                                                                          std::string_view range,
                                                                          std::string_view) override {
    if (range.empty()) return std::nullopt;
    return InterfaceDetail(std::string(range));
  }
  std::vector<adapter::LoadBalanceShare> LoadBalanceShares(std::vector<std::string>) override {
    return {{.Name = "vkr0", .Weight = 1, .Percent = 100, .SpeedBytes = 65536}};
  }
  Result<std::vector<adapter::ConnectionLogLine>> GetConnectionLog(std::string_view) override { return LogLines(); }
  Result<std::vector<adapter::ConnectionLogLine>> GetProfileLog(std::string_view) override { return LogLines(); }
  Result<std::vector<adapter::ConnectionLogLine>> GetTitleLog(std::string_view) override { return LogLines(); }

  Result<Ref<data::Ticket>> GetTicket(std::string_view id) override { return Ticket(std::string(id), "Lag", true); }
  Result<Ref<data::Ticket>> ReplyTicket(std::string_view id, std::string_view, std::string_view,
                                        std::string_view) override {
    return Ticket(std::string(id), "Lag", true);
  }
  Result<Ref<data::Ticket>> ReactTicketMessage(std::string_view id, std::string_view, std::string_view) override {
    return Ticket(std::string(id), "Lag", true);
  }
  Result<Ref<data::Ticket>> CloseTicket(std::string_view id) override { return Ticket(std::string(id), "Lag", false); }
  Ref<data::CredentialsPayload> GetCredentials() override {
    auto c = std::make_shared<data::CredentialsPayload>();
    c->set_user_id("0192f5c4-0000-7000-8000-000000000001");
    c->set_session_id("0192f5c4-0000-7000-8000-000000000002");
    c->set_routes(2);
    c->set_started_at("2026-12-17T18:00:00Z");
    return c;
  }
  Ref<data::Latency> GetLatency() override {
    auto l = std::make_shared<data::Latency>();
    l->set_target_ip("8.8.8.8");
    l->set_total_pings(120);
    l->set_failed_pings(1);
    l->set_avg_latency(19.5f);
    l->set_min_latency(18);
    l->set_max_latency(25);
    l->set_score(94);
    auto* p = l->add_pings();
    p->set_t(1797500000000);
    p->set_latency(19);
    p->set_ok(true);
    return l;
  }
  Result<adapter::RefList<data::Route>> GetRoutes() override {
    auto r = std::make_shared<data::Route>();
    r->set_node_id("n1");
    r->set_avg_latency(19);
    r->set_udp(true);
    return adapter::RefList<data::Route>{r};
  }
  // Each route as measured on the interface.
  adapter::RefList<data::NodeRoute> ProbeNodeRoutes(adapter::RefList<data::NodeRoute> routes,
                                                    std::string_view) override {
    adapter::RefList<data::NodeRoute> out;
    for (const auto& r : routes) {
      auto m = std::make_shared<data::NodeRoute>(*r);
      m->set_avg_latency(30.5f);
      m->set_score(90);
      out.push_back(m);
    }
    return out;
  }
  Result<adapter::RelayRouteMap> OptimizeSpecificNode(std::string_view) override { return GetRelayRoutes(); }
  Result<adapter::PathPingRow> ProbePath(std::string_view kind, std::string_view from, std::string_view to) override {
    return PathRow(std::string(kind), std::string(from), std::string(to));
  }
  Result<std::vector<adapter::PathPingRow>> ListPathPings(bool) override {
    return std::vector<adapter::PathPingRow>{PathRow("relay", "n1", "n2")};
  }
  std::vector<std::string> RouterRules() override { return {"10 p1", "100 draft-capture"}; }
  adapter::DraftPreview PreviewDraftRule(std::string_view) override {
    return {.Rows = {{.Connection = AllTraffic().front(), .Verdict = "match", .RuleIndex = 0}}};
  }
  std::vector<adapter::DeadServerRecord> DeadServers() override {
    return {{.Kind = "server", .Key = "198.51.100.20:27015", .Server = "198.51.100.20:27015", .Relay = "n1",
             .RelayName = "Amsterdam 1", .Network = "udp", .Since = 1797500000000, .Until = 1797500600000,
             .Paths = 2, .Reason = "no answer on any path"}};
  }
  bool ClearDeadServer(std::string_view, std::string_view) override { return true; }
  Result<adapter::LiveStats> GetProfileStats(std::string_view) override { return SampleStats(); }
  Result<adapter::LiveStats> GetTitleStats(std::string_view) override { return SampleStats(); }
  std::optional<adapter::ServerCityDetails> GetServerCityDetails(std::string_view key, std::string_view) override {
    return *Location(std::string(key), "1m").Details;
  }
  Result<adapter::ProfileWireGuard> AddProfileWireGuard(std::string_view id, std::string_view,
                                                        std::string_view) override {
    return ProfileWireGuard(id);
  }
  int64_t CheckWireGuard(std::string_view) override { return 24; }
  std::map<std::string, int64_t> WireGuardConfigPings() override { return {{"wg1", 24}}; }

  static adapter::PathPingRow PathRow(std::string kind, std::string from, std::string to) {
    return {.Key = kind + "|" + from + "|" + to, .Kind = kind, .Iface = "vkr0", .FromID = from,
            .FromName = "Amsterdam 1", .FromCountry = "NL", .FromCity = "Amsterdam", .ToID = to,
            .ToName = "Frankfurt 1", .ToCountry = "DE", .ToCity = "Frankfurt", .IPVersion = 4, .AvgLatency = 7.5f,
            .MinLatency = 7, .MaxLatency = 9, .UDP = true, .Source = "probe", .Ok = true};
  }
  static adapter::LiveStats SampleStats() {
    return {.Enabled = true,
            .Sessions = {{.Session = json::RawMessage(R"({"session_id":"s1","profile_id":"p1"})"),
                          .Interval = json::RawMessage(coordinator::statistics::StatsRecordJSON(Interval()))}}};
  }

  std::vector<adapter::TrafficConnection> SetAllTrafficWatch(std::string_view, bool on) override {
    return on ? AllTraffic() : std::vector<adapter::TrafficConnection>{};
  }
  adapter::RefMap<data::NodeGroup> GetNodeGroups() override {
    auto g = std::make_shared<data::NodeGroup>();
    g->set_id("g1");
    g->set_name("Europe");
    g->add_node_ids("n1");
    return {{"g1", g}};
  }
  std::optional<adapter::AppTrafficSnapshot> SetAppTrafficWatch(std::string_view, bool on) override {
    if (!on) return std::nullopt;
    return AppTraffic(true);
  }

  // The first snapshot of a watch carries the histories; later ones do not.
  static adapter::AppTrafficSnapshot AppTraffic(bool history) {
    adapter::AppTrafficSnapshot s;
    s.Gaming = true;
    adapter::AppTraffic a{.Path = "C:\\Games\\Arena\\arena.exe", .Name = "arena.exe", .DownloadSpeed = 180000,
                          .Download = 9 << 20, .Today = 9 << 20, .Month = 300 << 20, .Routed = true, .RuleID = "r1",
                          .Internets = {{.Name = "vkr0", .DownloadSpeed = 180000}}};
    adapter::InternetTraffic n{.Name = "vkr0", .DownloadSpeed = 180000, .Today = 9 << 20, .Month = 300 << 20};
    if (history) {
      a.History = {170000, 180000};
      n.History = {170000, 180000};
    }
    s.Apps.push_back(a);
    s.Internets.push_back(n);
    return s;
  }
  static std::vector<adapter::TrafficConnection> AllTraffic() {
    return {{.Network = "udp", .LocalPort = 50000, .RemoteIP = "198.51.100.20", .RemotePort = 27015,
             .CountryCode = "NL", .Host = "match.example", .Process = "C:\\Games\\Arena\\arena.exe",
             .Name = "arena.exe", .Download = 1 << 20, .Upload = 1 << 18, .DownloadSpeed = 90000,
             .UploadSpeed = 20000, .Routed = true, .Start = 1797499940000, .ProfileID = "p1", .TitleID = "1",
             .Rule = "process_name", .NodeID = "n1"}};
  }
  static std::vector<adapter::ConnectionLogLine> LogLines() {
    return {{.At = 1797500000000, .Level = "info", .Text = "opened through Amsterdam 1"}};
  }
  static adapter::LocationMonitor Location(std::string key, std::string range) {
    adapter::LocationMonitor m;
    m.Range = std::move(range);
    m.Key = key;
    m.Details = std::make_shared<adapter::ServerCityDetails>(adapter::ServerCityDetails{
        .Key = std::move(key), .City = "Amsterdam", .Country = "NL", .Region = "eu", .Status = "online"});
    m.Watching = true;
    m.Games = {"Arena Clash"};
    m.Latency = Overview().Latency;
    m.Traffic = Overview().Traffic;
    return m;
  }
  static adapter::InterfaceMonitorDetail InterfaceDetail(std::string range) {
    adapter::InterfaceMonitorDetail d;
    d.Range = std::move(range);
    d.Interface = Monitor().Interfaces.front();
    d.Info = {.Description = "virtual", .Addresses = {"10.79.0.2/24"}, .MAC = "02:00:00:00:00:04", .MTU = 1500};
    d.Latency = Overview().Latency;
    d.Traffic = Overview().Traffic;
    return d;
  }

  // A route through the first node and on through a second relay.
  static adapter::DiagramRoute Leg() {
    return {.Iface = "vkr0", .PathKey = "10.79.0.1:7443->10.80.0.1:7443", .Network = "udp",
            .Hops = {{.Ip = "10.79.0.1", .NodeID = "n1", .Latency = 12}, {.Ip = "10.80.0.1", .NodeID = "n2", .Latency = 18}},
            .Latency = 30, .Min = 28, .Avg = 30.5f, .Max = 35, .PacketLoss = 0.5f, .Score = 90};
  }
  static adapter::ProfileChart Chart(std::string id, std::string range) {
    adapter::ProfileChart c;
    c.ProfileID = std::move(id);
    c.Range = std::move(range);
    c.Interfaces = {"vkr0"};
    c.Latency.Step = 1000;
    c.Latency.End = 1797500000000;
    c.Latency.Series.push_back({.Key = "vkr0|n1", .Label = "vkr0 · Amsterdam", .Iface = "vkr0", .Network = "udp",
                                .PathKey = "10.79.0.1:7443", .Points = {30, -1, 31}});
    c.Traffic.Step = 1000;
    c.Traffic.End = 1797500000000;
    c.Traffic.Series.push_back({.Name = "vkr0", .Download = {1024, -1}, .Upload = {512, -1}});
    c.Diagram.Show = true;
    c.Diagram.RouteCap = 2;
    c.Diagram.PrimaryRelayID = "n1";
    c.Diagram.Best.Routes = {Leg()};
    c.Diagram.Best.Estimate = {.Best = 0, .Ping = 30, .Score = 90, .Loss = 0.5f, .Note = "lag"};
    c.SessionStart = 1797499880000;
    return c;
  }
  static adapter::WireGuardStatus SampleWireGuard() {
    return {.ConfigID = "wg1", .State = "working", .Relay = "n1", .Owner = "p1", .Session = "s1", .Ping = 40,
            .Handshake = 1797500000};
  }

  static Ref<data::Title> Title() {
    auto t = std::make_shared<data::Title>();
    t->set_id("1");
    t->set_flags(3);
    t->set_enabled(true);
    (*t->mutable_name())["en"] = "Arena Clash";
    (*t->mutable_name())["fa"] = "\u0646\u0628\u0631\u062f";
    t->set_alias_name("arena");
    t->set_icon_url("https://cdn.velkor.test/titles/1/icon.png");
    t->set_poster_url("https://cdn.velkor.test/titles/1/poster.png");
    t->set_updated_at("2026-12-17T12:00:00Z");
    auto* u = t->add_updates();
    u->set_id("u1");
    u->set_note("New servers in Amsterdam");
    u->set_created_at("2026-12-17T11:00:00Z");
    for (auto [id, slug, order] : {std::tuple{"9", "game", 0}, std::tuple{"1", "shooter", 1}}) {
      auto* c = t->add_categories();
      c->set_id(id);
      c->set_slug(slug);
      (*c->mutable_name())["en"] = slug;
      c->set_order(order);
    }
    return t;
  }
  static Ref<data::Profile> Profile(std::string id = "p1", uint32_t flags = 9) {
    auto p = std::make_shared<data::Profile>();
    bool first = id == "p1";
    p->set_id(std::move(id));
    p->set_flags(flags);
    p->set_title_id("1");
    p->set_order(first ? 1 : 2);
    (*p->mutable_name())["en"] = first ? "Game servers" : "Voice";
    if (!first) return p;
    (*p->mutable_description())["en"] = "Matches and lobbies";
    p->set_rule(R"({"version":1,"rules":[{"process_name":["arena.exe"]}]})");
    p->set_route_action("proxy");
    p->set_metadata("{}");
    p->set_created_at("2026-12-01T00:00:00Z");
    p->set_updated_at("2026-12-17T12:00:00Z");
    p->add_node_group_ids("g1");
    auto* u = p->add_updates();
    u->set_id("u2");
    u->set_note("Lobby ports");
    u->set_created_at("2026-12-17T11:30:00Z");
    return p;
  }
  static Ref<data::Region> Region() {
    auto r = std::make_shared<data::Region>();
    r->set_tag("eu");
    (*r->mutable_name())["en"] = "Europe";
    r->set_host("eu.velkor.test");
    r->set_active(true);
    r->set_updated_at("2026-12-01T00:00:00Z");
    return r;
  }
  static Ref<data::Node> Node() {
    auto n = std::make_shared<data::Node>();
    n->set_id("n1");
    n->set_name("Amsterdam 1");
    n->set_region("eu");
    n->set_area("west");
    n->set_country("NL");
    (*n->mutable_city())["en"] = "Amsterdam";
    n->set_latitude(52.37);
    n->set_longitude(4.9);
    n->set_ipv4("10.79.0.1");
    n->set_ipv6("fd00:79::1");
    n->add_additional_ips("10.79.0.11");
    n->set_flags(static_cast<data::NodeFlag>(data::NODE_FLAG_ACTIVE | data::NODE_FLAG_ENABLED | data::NODE_FLAG_RELAY));
    n->set_updated_at("2026-12-17T12:00:00Z");
    n->set_provider_id("pr1");
    return n;
  }
  static Ref<data::TitleState> TitleState() {
    auto s = std::make_shared<data::TitleState>();
    s->set_active(true);
    s->set_titleid("1");
    s->set_visited_at(1797500000);
    s->set_mode(data::ROUTING_MODE_CITY);
    s->add_cities("Amsterdam");
    s->set_node_id("n1");
    s->set_tcp_connections(1);
    s->set_udp_connections(2);
    s->add_network_interfaces("vkr0");
    s->set_default_interface("vkr0");
    s->set_allow_local_routes(true);
    s->set_relay_transport_fallback(false);
    s->set_preferred_transport(data::PREFERRED_TRANSPORT_UDP);
    return s;
  }
  // An inactive state: its active flag, false, is left out.
  static Ref<data::ProfileState> ProfileState(std::string id, bool active) {
    auto s = std::make_shared<data::ProfileState>();
    s->set_active(active);
    s->set_titleid("1");
    s->set_profileid(std::move(id));
    if (active) {
      s->set_mode(data::ROUTING_MODE_REGIONAL);
      s->add_regions("eu");
      s->set_route_connections(2);
      s->add_network_interfaces("vkr0");
    }
    return s;
  }
  static Ref<data::ClientInfo> ClientInfo() {
    auto i = std::make_shared<data::ClientInfo>();
    i->set_isp("Example ISP");
    i->set_ip("192.0.2.10");
    i->set_city("Amsterdam");
    i->set_country("NL");
    i->set_latitude(52.37f);
    i->set_longitude(4.9f);
    i->set_asn(64500);
    return i;
  }

  static Ref<data::Optimize> Optimize() {
    auto o = std::make_shared<data::Optimize>();
    o->set_total_tests(4);
    o->set_completed_tests(2);
    o->set_progress(50);
    o->set_phase("probe");
    o->set_probe_total(4);
    o->set_probe_completed(2);
    auto* i = o->add_interfaces();
    i->set_name("vkr0");
    i->set_phase("probe");
    i->set_completed(2);
    i->set_total(4);
    return o;
  }
  static Ref<data::RelayRoute> Route() {
    auto r = std::make_shared<data::RelayRoute>();
    r->set_tag("n1-ipv4-udp");
    r->set_addr("10.79.0.1:7443");
    auto* nr = r->add_routes();
    nr->set_avg_latency(19.5f);
    nr->set_score(91);
    return r;
  }
  static Ref<data::Ticket> Ticket(std::string id, std::string subject, bool with_messages) {
    auto t = std::make_shared<data::Ticket>();
    t->set_id(std::move(id));
    t->set_type("support");
    t->set_status("open");
    t->set_subject(std::move(subject));
    t->set_created_at("2026-12-17T18:00:00Z");
    if (with_messages) {
      auto* m = t->add_messages();
      m->set_id("m1");
      m->set_display_name("Support");
      m->set_body("Which city do you play from?");
      m->set_is_staff(true);
      t->set_unread_messages(1);
    }
    return t;
  }

 private:
  std::mutex mu_;
  Ref<data::ClientSettings> settings_ = [] {
    auto s = std::make_shared<data::ClientSettings>();
    s->set_theme("dark");
    s->set_default_interface("vkr0");
    s->add_multi_internet_interfaces("vkr0");
    s->set_tcp_routes(2);
    auto* r = s->add_interface_route_settings();
    r->set_interface("wlan0");
    r->set_udp_routes(3);
    s->set_internet_ping_target("cloudflare");
    return s;
  }();
};

// Methods this test does not call, with why; their arguments are still
// held to their description.
const std::map<std::string, std::string>& NotCalled() {
  static const std::map<std::string, std::string> m = {
      {"QuitApp", "ends the application (shell_test follows the quit sequence)"},
      {"RestartApp", "ends the application (shell_test follows the quit sequence)"},
      {"DeviceHash", "answers this machine's own hash, a text"},
  };
  return m;
}

struct Contract {
  Contract() {
    auto v = Parse(ReadFile(std::string(VELKOR_CONTRACT_DIR) + "/contract.json"));
    root = v ? Obj(*v) : nullptr;
    defs = Obj(Member(root, "$defs").value_or(Value(nullptr)));
    methods = Obj(Member(root, "methods").value_or(Value(nullptr)));
    events = Obj(Member(root, "events").value_or(Value(nullptr)));
    auto c = Parse(ReadFile(std::string(VELKOR_CONTRACT_DIR) + "/calls.json"));
    auto calls_root = c ? Obj(*c) : nullptr;
    calls = Obj(Member(calls_root, "methods").value_or(Value(nullptr)));
    call_defs = Obj(Member(calls_root, "$defs").value_or(Value(nullptr)));
  }
  std::shared_ptr<bj::JSONObject> root, defs, methods, events;
  // What the program reads of each call's arguments (calls.json).
  std::shared_ptr<bj::JSONObject> calls, call_defs;
};

// What the calls answered, in the form web/test/contract.ts reads: per
// method its answers (the JSON text, "" for no value), the calls refused
// here with their error and those not called with why, and per event its
// payloads.
std::string SamplesText(const std::map<std::string, std::vector<std::string>>& methods,
                        const std::map<std::string, std::string>& refused,
                        const std::map<std::string, std::vector<std::string>>& events) {
  auto texts = [](const std::map<std::string, std::string>& m) {
    std::string out;
    for (const auto& [name, text] : m) {
      out += std::string(out.empty() ? "" : ",\n") + "    ";
      json::AppendJSONString(out, name, false);
      out += ": ";
      json::AppendJSONString(out, text, false);
    }
    return out;
  };
  auto lists = [](const std::map<std::string, std::vector<std::string>>& m) {
    std::string out;
    bool first = true;
    for (const auto& [name, list] : m) {
      out += std::string(first ? "" : ",\n") + "    ";
      json::AppendJSONString(out, name, false);
      out += ": [";
      for (size_t i = 0; i < list.size(); i++) {
        if (i) out += ", ";
        json::AppendJSONString(out, list[i], false);
      }
      out += "]";
      first = false;
    }
    return out;
  };
  return "{\n  \"methods\": {\n" + lists(methods) + "\n  },\n  \"refused\": {\n" + texts(refused) +
         "\n  },\n  \"notCalled\": {\n" + texts(NotCalled()) + "\n  },\n  \"events\": {\n" + lists(events) +
         "\n  }\n}\n";
}

TEST(Contract, AnswersAndEventsHaveTheirDescribedShape) {
#if defined(__SANITIZE_THREAD__)
  // The catalogue's records have map fields, which crash in this build: the
  // uninstrumented libprotobuf and the instrumented generated code disagree.
  // The shapes are checked in the other builds.
  GTEST_SKIP() << "map fields do not serialise under ThreadSanitizer here";
#endif
  Contract c;
  ASSERT_TRUE(c.root && c.defs && c.methods && c.events) << "web/contract/contract.json does not read";
  Checker checker(c.defs);
  auto coord = std::make_shared<FullRoles>();
  coord->admin = true;  // the admin pages' calls answer
  // What the calls keep stays in a folder of the test's own.
  char tmpl[] = "/tmp/contract-calls-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};  // after the fixture is gone
  jumplist::JumpListManager::Options jo;
  jo.shell = jumplist::com::DesktopFileShell(dir);
  jo.exe = "/opt/velkor/velkor";
  jo.icon_folder = dir + "/icons";
  runtime::FakeClock clock(runtime::MonoTime(std::chrono::hours(1)), At(1797500000));
  testing::Fixture f("v0.1.3-beta.15", coord, [&](ShellOptions& o) {
    o.clock = &clock;
    o.drafts_path = dir + "/drafts.json";
    o.jump_list = std::make_shared<jumplist::JumpListManager>(jo);
    o.presence = std::make_shared<discord::Presence>(discord::Presence::Options{.folder = dir});
  });

  ASSERT_TRUE(c.calls && c.call_defs) << "web/contract/calls.json does not read";
  Checker arg_checker(c.call_defs);

  std::set<std::string> bound;
  for (const auto& m : Methods()) bound.insert(m.name);
  for (const auto& name : c.methods->Keys()) {
    EXPECT_TRUE(bound.count(name)) << name << " is in the contract but not a bound method";
  }

  std::map<std::string, std::vector<std::string>> method_samples, event_samples;
  std::map<std::string, std::string> refused;
  for (const auto& m : Methods()) {
    const std::string& name = m.name;
    auto described = Member(c.methods, name);
    if (!described) {
      ADD_FAILURE() << name << " is a bound method the contract does not describe";
      continue;
    }
    auto entry = Obj(*described);
    auto call = Obj(Member(c.calls, name).value_or(Value(nullptr)));
    ASSERT_TRUE(call) << name << " is not in calls.json";
    auto schemas = Arr(*Member(call, "args"));
    // The front end's arguments as the contract gives them, each as the
    // program reads it; a method without parameters is called with none.
    std::vector<std::string> args;
    if (auto examples = Member(entry, "argExamples")) {
      for (const auto& ex : Arr(*examples)->items) {
        auto list = Arr(ex);
        ASSERT_TRUE(list) << name << ": an example is a list of arguments";
        EXPECT_EQ(list->items.size(), m.params.size()) << name << " " << Text(ex);
        for (size_t i = 0; i < list->items.size() && i < schemas->items.size(); i++) {
          for (const auto& e : arg_checker.Check(list->items[i], schemas->items[i], name + "(" + m.params[i] + ")"))
            ADD_FAILURE() << e;
        }
        args.push_back(Text(ex));
      }
    } else if (m.params.empty()) {
      args.push_back("[]");
    }
    EXPECT_FALSE(args.empty()) << name << " takes arguments: the contract gives no argExamples";
    if (NotCalled().count(name)) continue;
    auto result = *Member(entry, "result");
    for (const auto& a : args) {
      auto r = f.shell->Call(MethodID(name), a);
      if (!r.ok) {
        // A refusal that is not about the arguments is an answer too.
        for (const char* bad : {"argument ", "arguments of ", " takes "}) {
          EXPECT_EQ(r.error.find(bad), std::string::npos) << name << " " << a << ": " << r.error;
        }
        refused[name] = r.error;
        continue;
      }
      method_samples[name].push_back(r.json);
      if (std::holds_alternative<std::string>(result)) {
        EXPECT_EQ(std::get<std::string>(result), "none");
        EXPECT_EQ(r.json, "") << name << " answers a value where the contract says none";
        continue;
      }
      auto v = Parse(r.json);
      ASSERT_TRUE(v) << name << " answered text that does not read: " << r.json;
      for (const auto& e : checker.Check(*v, result, name)) ADD_FAILURE() << e << "\n  answer: " << r.json;
    }
  }

  // Each event as its sender hands it over; the shell encodes it.
  std::map<std::string, std::any> sent = {
      {"status", std::any(adapter::ConnectionStatus{1})},
      {"route-probe", std::any(Probe())},
      {"routes", RoutesPayload(*adapter::testing::CoordinatorOf(coord))},
      {"connections", ConnectionsPayload(*adapter::testing::CoordinatorOf(coord))},
      {"log", std::any(Log{"2026-12-17T19:05:27.5+00:00", "info", "router: outbound/vrn[n1]: connected"})},
      {"iface-entry-rtt", std::any(coord->SnapshotIfaceEntryRTTs())},
      {"relay-routes", std::any(coord->GetRelayRoutes())},
      {"optimize", std::any(FullRoles::Optimize())},
      {"ticket-updated", std::any(FullRoles::Ticket("t1", "Lag in Arena Clash", true))},
      {"latency", std::any(Latency())},
      {"network-monitor", std::any(Monitor())},
      {"overview", std::any(Overview())},
      {"traffic-takeover", std::any(coord->TrafficTakeover())},
      {"default-interface-fallback", std::any(coord->DefaultInterfaceFallback())},
      {"connection-rejected",
       std::any(adapter::ConnectionRejected{.ProfileID = "p1", .TitleID = "1", .Code = "no_route", .Network = "udp"})},
      {"sync-state", std::any(adapter::SyncState{.Step = "titles", .Error = "timeout", .Try = 2, .Retrying = true})},
      {"iface-optimize", std::any(coordinator::InterfaceOptimizeStatus{
                             .Name = "vkr0", .State = "done", .Completed = 4, .Total = 4, .Progress = 100,
                             .Reachable = 3, .BestMs = 19, .Seq = 7})},
      {"relay-path", std::any(adapter::RelayPathEvent{.ID = "e1", .Kind = "route-swapped", .RouteTag = "n1-ipv4-udp",
                                                      .ProfileID = "p1", .Iface = "vkr0",
                                                      .Timestamp = {At(1797500000)}})},
      {"stats-rate-session",
       std::any(adapter::StatsRatingRequest{.SessionID = "s1", .TitleID = "1", .ProfileID = "p1", .DurationMs = 900000})},
      {"stats-interval", std::any(json::RawMessage(coordinator::statistics::StatsRecordJSON(Interval())))},
      // The catalogue's stores send the records they took as a list.
      {"titles", std::any(adapter::RefList<data::Title>{FullRoles::Title()})},
      {"profiles", std::any(adapter::RefList<data::Profile>{FullRoles::Profile()})},
      {"regions", std::any(adapter::RefList<data::Region>{FullRoles::Region()})},
      {"nodes", std::any(adapter::RefList<data::Node>{FullRoles::Node()})},
      {"title-delete", std::any(std::string("1"))},
      {"profile-delete", std::any(std::string("p1"))},
      {"region-delete", std::any(std::string("eu"))},
      {"node-delete", std::any(std::string("n1"))},
      {"client_info", std::any(FullRoles::ClientInfo())},
      {"profile-chart", std::any(FullRoles::Chart("p1", "1m"))},
      {"wireguard-status", std::any(FullRoles::SampleWireGuard())},
      {"location-monitor", std::any(FullRoles::Location("NL|amsterdam", "1m"))},
      {"interface-monitor", std::any(FullRoles::InterfaceDetail("1m"))},
      {"app-traffic", std::any(FullRoles::AppTraffic(false))},
      {"all-traffic", std::any(FullRoles::AllTraffic())},
      {"stats-rate-live",
       std::any(adapter::StatsRatingRequest{.SessionID = "s1", .TitleID = "1", .ProfileID = "p1", .DurationMs = 600000})},
  };
  // Events whose senders hand over more than one shape: the user data sends
  // states by id, a visit or one pushed state sends a list.
  std::map<std::string, std::vector<std::any>> shapes = {
      {"title_states",
       {std::any(coord->GetTitleStates()), std::any(adapter::RefList<data::TitleState>{FullRoles::TitleState()})}},
      {"profile_states",
       {std::any(coord->GetProfileStates()),
        std::any(adapter::RefList<data::ProfileState>{FullRoles::ProfileState("p2", false)})}},
  };
  for (auto& [name, list] : shapes) sent[name] = list.front();
  for (const auto& name : c.events->Keys()) {
    auto it = sent.find(name);
    if (it == sent.end()) {
      ADD_FAILURE() << name << " is in the contract but this test sends no such event";
      continue;
    }
    auto more = shapes.find(name);
    for (const auto& value : more != shapes.end() ? more->second : std::vector<std::any>{it->second}) {
      size_t before = f.app->Events().size();
      f.shell->Emit(name, value);
      auto all = f.app->Events();
      ASSERT_EQ(all.size(), before + 1) << name;
      EXPECT_EQ(all.back().first, name);
      const std::string text = all.back().second;
      event_samples[name].push_back(text);
      auto v = Parse(text);
      ASSERT_TRUE(v) << name << " carried text that does not read: " << text;
      auto schema = *Member(Obj(*Member(c.events, name)), "data");
      for (const auto& e : checker.Check(*v, schema, name)) ADD_FAILURE() << e << "\n  payload: " << text;
    }
  }

  std::string generated = SamplesText(method_samples, refused, event_samples);
  std::string path = std::string(VELKOR_CONTRACT_DIR) + "/samples.json";
  if (const char* w = std::getenv("VELKOR_WRITE_CONTRACT"); w && std::string(w) == "1") std::ofstream(path) << generated;
  EXPECT_EQ(ReadFile(path), generated) << "web/contract/samples.json is not current (VELKOR_WRITE_CONTRACT=1 rewrites it)";
}

// What each method reads of its arguments, written from the method table
// for the front end's tests (VELKOR_WRITE_CONTRACT=1 rewrites it).
TEST(Contract, ArgumentDescriptionIsCurrent) {
  std::string generated = ArgumentSchemas();
  std::string path = std::string(VELKOR_CONTRACT_DIR) + "/calls.json";
  if (const char* w = std::getenv("VELKOR_WRITE_CONTRACT"); w && std::string(w) == "1") std::ofstream(path) << generated;
  EXPECT_EQ(ReadFile(path), generated) << "web/contract/calls.json is not current (VELKOR_WRITE_CONTRACT=1 rewrites it)";
  ASSERT_TRUE(Parse(generated)) << generated;
}

// The checker itself: a wrong shape is found, with where.
// Records the program reads from the page: its own encoding of one, every
// field filled, has exactly the keys calls.json gives its argument (which the
// page is held to), and the contract's example reads back with every field
// set.
TEST(Contract, RecordsThePageSendsHaveTheProgramsKeys) {
  Contract c;
  ASSERT_TRUE(c.root && c.call_defs) << "web/contract does not read";
  Checker checker(c.call_defs);
  jumplist::JumpListContent full;
  full.Labels = {"g", "o", "s", "f", "r", "p {0}", "p"};
  full.PingIcon = full.SettingsIcon = "data:";
  full.Favorites = full.Recent = {{"1", "n", "https://x/i.png"}};
  auto written = json::Marshal(full);
  ASSERT_TRUE(written.Ok());
  auto arg = Arr(*Member(Obj(*Member(c.calls, "SetJumpList")), "args"))->items.at(0);
  for (const auto& e : checker.Check(*Parse(*written), arg, "SetJumpList"))
    ADD_FAILURE() << e << "\n  the program writes: " << *written;
  auto example = Arr(*Member(Obj(*Member(c.methods, "SetJumpList")), "argExamples"));
  ASSERT_TRUE(example && !example->items.empty());
  jumplist::JumpListContent read;
  ASSERT_FALSE(json::Unmarshal(Text(Arr(example->items[0])->items[0]), &read));
  const auto& l = read.Labels;
  for (const std::string* label : {&l.General, &l.Overview, &l.Settings, &l.Favorites, &l.Recent, &l.InternetPing,
                                   &l.InternetPingNone})
    EXPECT_FALSE(label->empty()) << "a label of the example the program does not read";
  EXPECT_EQ(read.Favorites.size(), 1u);
}

TEST(Contract, CheckerFindsWrongShapes) {
  auto defs = Obj(*Parse(R"({"I":{"type":"object","required":["Name"],"properties":{"Name":{"type":"string"}}}})"));
  Checker checker(defs);
  auto schema = *Parse(R"({"type":"array","minItems":2,"maxItems":2,"prefixItems":[
      {"anyOf":[{"type":"null"},{"$ref":"#/$defs/I"}]},
      {"type":["array","null"],"items":{"$ref":"#/$defs/I"}}]})");
  struct Case {
    std::string value;
    std::string problem;  // a part of the first problem; empty when it fits
  } cases[] = {
      {R"([{"Name":"vkr0"},[{"Name":"vkr0"}]])", ""},
      {R"([null,null])", ""},
      {R"([{"name":"vkr0"},[]])", "Name is missing"},
      {R"([{"Name":"vkr0"}])", "at least 2"},
      {R"([null,[{"Name":4}]])", "$[1][0].Name: integer"},
      {R"({"interfaces":[]})", "object"},
  };
  for (const auto& c : cases) {
    auto errs = checker.Check(*Parse(c.value), schema, "$");
    if (c.problem.empty()) {
      EXPECT_TRUE(errs.empty()) << c.value << ": " << (errs.empty() ? "" : errs[0]);
    } else {
      ASSERT_FALSE(errs.empty()) << c.value;
      std::string all;
      for (const auto& e : errs) all += e + "\n";
      EXPECT_NE(all.find(c.problem), std::string::npos) << c.value << ": " << all;
    }
  }
  auto closed = *Parse(R"({"type":"object","additionalProperties":false,"properties":{"a":{"type":"integer","enum":[0,1]}}})");
  EXPECT_TRUE(checker.Check(*Parse(R"({"a":1})"), closed, "$").empty());
  EXPECT_FALSE(checker.Check(*Parse(R"({"a":2})"), closed, "$").empty());
  EXPECT_FALSE(checker.Check(*Parse(R"({"a":0.5})"), closed, "$").empty());
  EXPECT_FALSE(checker.Check(*Parse(R"({"b":1})"), closed, "$").empty());
}

}  // namespace contract_check
}  // namespace
}  // namespace velkor::desktop::shell
