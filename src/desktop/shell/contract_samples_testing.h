// The records of the contract test: one of everything the front end reads,
// as the coordinator's roles answer it and as the senders of events hand it
// over.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "adapter/charts.h"
#include "adapter/coordinator/refs.h"
#include "adapter/views.h"
#include "common/control/interface.h"
#include "common/netip/addr.h"
#include "coordinator/stats/loop.h"
#include "data/records.h"
#include "data/stats.pb.h"
#include "json/types.h"
#include "runtime/clock.h"

namespace velkor::desktop::shell::testing::contract {

using adapter::Ref;

// Builds an interface whose hardware address ends in its index: 4 gives 02:00:00:00:00:04, the
// text that InterfaceDetail() writes out by hand. The cast keeps the low eight bits, so indexes
// above 255 would repeat addresses.
inline common::control::Interface Iface(int index, std::string name, std::string prefix) {
  common::control::Interface i;
  i.Index = index;
  i.MTU = 1500;
  i.Name = std::move(name);
  i.HardwareAddr = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(index)};
  i.Flags = 0x23;
  i.Addresses.push_back(common::netip::ParsePrefix(prefix).Value());
  return i;
}

// Takes seconds. Most raw times in these samples are the same instant in milliseconds, 1797500000
// against 1797500000000; passing the longer number here would give a time far in the future.
inline runtime::WallTime At(int64_t unix_seconds) { return runtime::WallTime(std::chrono::seconds(unix_seconds)); }

// One probe of the relay route with two paths: slot 0 straight to the relay and slot 1 on through
// a second one.
inline adapter::RouteProbeEvent Probe() {
  adapter::RouteProbeEvent ev;
  ev.RouteTag = "n1-ipv4-udp";
  ev.Slots.push_back({.Slot = 0, .PathKey = "10.79.0.1:7443", .Iface = "vkr0", .Network = "udp", .Latency = 24.5f,
                      .PacketLoss = 0, .Jitter = 1.25f, .Score = 91});
  // Iface and Network are left at their defaults here, so the front end also meets a slot without
  // them. The arrow in the path key joins the two hops.
  ev.Slots.push_back({.Slot = 1, .PathKey = "10.79.0.1:7443->10.80.0.1:7443", .Latency = 31, .PacketLoss = 12.5f,
                      .Jitter = 2, .Score = 60});
  ev.Upload = 4096;
  ev.Download = 65536;
  ev.Connections = 1;
  ev.Timestamp.time = At(1797500000);
  return ev;
}

// A healthy and a dead interface side by side. The summary fields are written by hand and must
// follow from the entries.
inline adapter::MultiInterfaceLatency Latency() {
  adapter::MultiInterfaceLatency m;
  m.Interfaces["vkr0"] = {.TargetIP = "8.8.8.8", .TotalPings = 120, .FailedPings = 1, .AvgLatency = 19.5f,
                          .MinLatency = 18, .MaxLatency = 25, .Jitter = 1.5f, .Score = 94,
                          .Pings = {{.T = 1797500000000, .Latency = 19, .OK = true}}};
  // All 120 pings failed, so no latency, jitter or score is set and the list of pings stays empty.
  m.Interfaces["wlan0"] = {.TargetIP = "8.8.8.8", .TotalPings = 120, .FailedPings = 120};
  // The score of vkr0, the one interface with a measurement.
  m.BestScore = 94;
  m.PingTarget = "8.8.8.8";
  m.ChartSlots["vkr0"] = {{.T = 1797500000000, .Latency = 19, .OK = true}};
  // Names the interface whose failed count equals its total.
  m.InternetDown = {"wlan0"};
  return m;
}

// The summary speaks of two interfaces with one online, while the list details vkr0 alone.
// InterfaceDetail() takes the first entry, so the list must not become empty.
inline adapter::NetworkMonitor Monitor() {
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
  // The -1 cannot be a latency: it puts a point without a measurement in the middle of the series,
  // where a reader must not draw or average it as a number.
  i.Ping.Points = {18, 19, -1, 20};
  i.Traffic.Download = 65536;
  i.Traffic.Upload = 4096;
  i.Servers.push_back({.NodeID = "n1", .Name = "Amsterdam 1", .City = "Amsterdam", .Latency = 19, .Quality = "excellent"});
  m.Interfaces.push_back(i);
  return m;
}

// Supplies the latency and traffic series that Location() and InterfaceDetail() reuse, so a change
// here shows in those samples too.
inline adapter::OverviewChart Overview() {
  adapter::OverviewChart c;
  c.Range = "1m";
  c.Quality = {.Best = "vkr0", .Latency = 19, .Jitter = 1.5f, .Score = 94, .Download = 65536, .Upload = 4096};
  // Step and End are both milliseconds: four points, one second apart.
  c.Latency.Step = 1000;
  c.Latency.End = 1797500000000;
  c.Latency.Series.push_back({.Name = "vkr0", .Points = {18, -1, 19, 20}});
  c.Traffic.Step = 1000;
  c.Traffic.End = 1797500000000;
  // Download and upload have the same length and carry -1 at the same index, 2. The latency series
  // has it at index 1, so the two charts break at different points.
  c.Traffic.Series.push_back({.Name = "vkr0", .Download = {1024, 2048, -1, 4096}, .Upload = {512, 512, -1, 1024}});
  return c;
}

// A game session of 300000 milliseconds, five minutes, with one route change. The leading colons
// start the lookup at the global namespace, so a data namespace nested in velkor is not taken
// instead.
inline ::data::StatsSessionInterval Interval() {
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

// The ids are copied and not moved, since each is used in the key and again in its own field.
// "relay", "n1", "n2" give "relay|n1|n2".
inline adapter::PathPingRow PathRow(std::string kind, std::string from, std::string to) {
  return {.Key = kind + "|" + from + "|" + to, .Kind = kind, .Iface = "vkr0", .FromID = from,
          .FromName = "Amsterdam 1", .FromCountry = "NL", .FromCity = "Amsterdam", .ToID = to,
          .ToName = "Frankfurt 1", .ToCountry = "DE", .ToCity = "Frankfurt", .IPVersion = 4, .AvgLatency = 7.5f,
          .MinLatency = 7, .MaxLatency = 9, .UDP = true, .Source = "probe", .Ok = true};
}

// The session is JSON written by hand, while the interval goes through the real StatsRecordJSON,
// which lets the contract see its actual output. The ids s1 and p1 in the text must be kept equal
// to those in Interval().
inline adapter::LiveStats SampleStats() {
  return {.Enabled = true,
          .Sessions = {{.Session = json::RawMessage(R"({"session_id":"s1","profile_id":"p1"})"),
                        .Interval = json::RawMessage(coordinator::statistics::StatsRecordJSON(Interval()))}}};
}

// The first snapshot of a watch carries the histories; later ones do not.
inline adapter::AppTrafficSnapshot AppTraffic(bool history) {
  // One program on one interface, so the speeds and totals of the program and of the interface are
  // the same numbers.
  adapter::AppTrafficSnapshot s;
  s.Gaming = true;
  // Sizes are shifted to mebibytes: 9 << 20 is 9437184 and 300 << 20 is 314572800. These are int
  // expressions, so a value of 2048 or more before the shift would not fit.
  adapter::AppTraffic a{.Path = "C:\\Games\\Arena\\arena.exe", .Name = "arena.exe", .DownloadSpeed = 180000,
                        .Download = 9 << 20, .Today = 9 << 20, .Month = 300 << 20, .Routed = true, .RuleID = "r1",
                        .Internets = {{.Name = "vkr0", .DownloadSpeed = 180000}}};
  adapter::InternetTraffic n{.Name = "vkr0", .DownloadSpeed = 180000, .Today = 9 << 20, .Month = 300 << 20};
  // Must come before the push_back calls below, which copy the two records; a history added
  // afterwards would miss the snapshot. Its last value, 180000, is the current speed.
  if (history) {
    a.History = {170000, 180000};
    n.History = {170000, 180000};
  }
  s.Apps.push_back(a);
  s.Internets.push_back(n);
  return s;
}

// One routed connection, started 60000 milliseconds before the samples' common instant. Its
// profile, title and node ids are those of the catalogue. The draft preview takes the first
// element, so the vector must keep at least one.
inline std::vector<adapter::TrafficConnection> AllTraffic() {
  return {{.Network = "udp", .LocalPort = 50000, .RemoteIP = "198.51.100.20", .RemotePort = 27015,
           .CountryCode = "NL", .Host = "match.example", .Process = "C:\\Games\\Arena\\arena.exe",
           .Name = "arena.exe", .Download = 1 << 20, .Upload = 1 << 18, .DownloadSpeed = 90000,
           .UploadSpeed = 20000, .Routed = true, .Start = 1797499940000, .ProfileID = "p1", .TitleID = "1",
           .Rule = "process_name", .NodeID = "n1"}};
}

// A single line, shared by the connection, profile and title logs.
inline std::vector<adapter::ConnectionLogLine> LogLines() {
  return {{.At = 1797500000000, .Level = "info", .Text = "opened through Amsterdam 1"}};
}

// Echoes the key and range into an otherwise fixed place. Details is always set, which
// GetServerCityDetails relies on when it dereferences it.
inline adapter::LocationMonitor Location(std::string key, std::string range) {
  adapter::LocationMonitor m;
  m.Range = std::move(range);
  // Copies the key, because the next statement moves it into the details. Moving it here would
  // leave the details with an unspecified key.
  m.Key = key;
  m.Details = std::make_shared<adapter::ServerCityDetails>(adapter::ServerCityDetails{
      .Key = std::move(key), .City = "Amsterdam", .Country = "NL", .Region = "eu", .Status = "online"});
  m.Watching = true;
  m.Games = {"Arena Clash"};
  m.Latency = Overview().Latency;
  m.Traffic = Overview().Traffic;
  return m;
}

// Combines the first interface of Monitor() with the charts of Overview(). The address, hardware
// address and MTU repeat what Iface() gives for vkr0 at index 4.
inline adapter::InterfaceMonitorDetail InterfaceDetail(std::string range) {
  adapter::InterfaceMonitorDetail d;
  d.Range = std::move(range);
  d.Interface = Monitor().Interfaces.front();
  d.Info = {.Description = "virtual", .Addresses = {"10.79.0.2/24"}, .MAC = "02:00:00:00:00:04", .MTU = 1500};
  d.Latency = Overview().Latency;
  d.Traffic = Overview().Traffic;
  return d;
}

// A route through the first node and on through a second relay.
inline adapter::DiagramRoute Leg() {
  // The hop latencies add up to the whole, 12 + 18 = 30, which lies between Min 28 and Max 35. The
  // path key lists the addresses of the two hops in order, with the ports added.
  return {.Iface = "vkr0", .PathKey = "10.79.0.1:7443->10.80.0.1:7443", .Network = "udp",
          .Hops = {{.Ip = "10.79.0.1", .NodeID = "n1", .Latency = 12}, {.Ip = "10.80.0.1", .NodeID = "n2", .Latency = 18}},
          .Latency = 30, .Min = 28, .Avg = 30.5f, .Max = 35, .PacketLoss = 0.5f, .Score = 90};
}

// Echoes the profile id and range; the series and the diagram stay fixed.
inline adapter::ProfileChart Chart(std::string id, std::string range) {
  adapter::ProfileChart c;
  c.ProfileID = std::move(id);
  c.Range = std::move(range);
  c.Interfaces = {"vkr0"};
  c.Latency.Step = 1000;
  c.Latency.End = 1797500000000;
  // The key joins interface and node. The label holds a character outside ASCII, so the text must
  // pass through the JSON as UTF-8.
  c.Latency.Series.push_back({.Key = "vkr0|n1", .Label = "vkr0 · Amsterdam", .Iface = "vkr0", .Network = "udp",
                              .PathKey = "10.79.0.1:7443", .Points = {30, -1, 31}});
  c.Traffic.Step = 1000;
  c.Traffic.End = 1797500000000;
  c.Traffic.Series.push_back({.Name = "vkr0", .Download = {1024, -1}, .Upload = {512, -1}});
  c.Diagram.Show = true;
  c.Diagram.RouteCap = 2;
  c.Diagram.PrimaryRelayID = "n1";
  c.Diagram.Best.Routes = {Leg()};
  // Ping, score and loss repeat the values of Leg(), the one route in the list above.
  c.Diagram.Best.Estimate = {.Best = 0, .Ping = 30, .Score = 90, .Loss = 0.5f, .Note = "lag"};
  // 120000 milliseconds before the charts' end, so the session is two minutes old.
  c.SessionStart = 1797499880000;
  return c;
}

// Handshake is in seconds, unlike the millisecond times in the charts. The owner p1 and session s1
// are those of SampleStats().
inline adapter::WireGuardStatus SampleWireGuard() {
  return {.ConfigID = "wg1", .State = "working", .Relay = "n1", .Owner = "p1", .Session = "s1", .Ping = 40,
          .Handshake = 1797500000};
}

// A title with names in two languages, one of them in a non-Latin script, so that the encoding of
// names is covered along with the nested updates and categories.
inline Ref<data::Title> Title() {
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
  // The ids run 9, 1 while the orders run 0, 1: sorting by id would give another sequence than
  // sorting by order. The slug also serves as the English name.
  for (auto [id, slug, order] : {std::tuple{"9", "game", 0}, std::tuple{"1", "shooter", 1}}) {
    auto* c = t->add_categories();
    c->set_id(id);
    c->set_slug(slug);
    (*c->mutable_name())["en"] = slug;
    c->set_order(order);
  }
  return t;
}

// Gives the full record for "p1"; another id gets a title, order 2 and the name "Voice", and
// nothing more than its flags.
inline Ref<data::Profile> Profile(std::string id = "p1", uint32_t flags = 9) {
  auto p = std::make_shared<data::Profile>();
  // Has to be worked out before the next line moves the id away, as it is needed three times after
  // that.
  bool first = id == "p1";
  p->set_id(std::move(id));
  p->set_flags(flags);
  p->set_title_id("1");
  p->set_order(first ? 1 : 2);
  (*p->mutable_name())["en"] = first ? "Game servers" : "Voice";
  // Leaves the description, rule, times, groups and updates unset, so the front end is given a
  // profile without them.
  if (!first) return p;
  (*p->mutable_description())["en"] = "Matches and lobbies";
  // JSON kept as text inside the record. The process name is that of the sample program, and the
  // connection in AllTraffic() names process_name as its rule.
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

// The tag is what Node() and the active ProfileState() refer to, and the key under which the
// catalogue files this region.
inline Ref<data::Region> Region() {
  auto r = std::make_shared<data::Region>();
  r->set_tag("eu");
  (*r->mutable_name())["en"] = "Europe";
  r->set_host("eu.velkor.test");
  r->set_active(true);
  r->set_updated_at("2026-12-01T00:00:00Z");
  return r;
}

// The relay of the samples. Its IPv4 address is the one in Route() with the port left off, and its
// id is used by the routes, probes and tickets of traffic alike.
inline Ref<data::Node> Node() {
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
  // Combining enumerators with | gives an integer, which C++ does not turn back into the enum by
  // itself, hence the cast.
  n->set_flags(static_cast<data::NodeFlag>(data::NODE_FLAG_ACTIVE | data::NODE_FLAG_ENABLED | data::NODE_FLAG_RELAY));
  n->set_updated_at("2026-12-17T12:00:00Z");
  n->set_provider_id("pr1");
  return n;
}

// City mode comes with a city, where the active ProfileState() pairs regional mode with a region;
// between them both kinds of choice are covered.
inline Ref<data::TitleState> TitleState() {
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
inline Ref<data::ProfileState> ProfileState(std::string id, bool active) {
  auto s = std::make_shared<data::ProfileState>();
  s->set_active(active);
  s->set_titleid("1");
  s->set_profileid(std::move(id));
  // An inactive profile keeps its two ids and nothing else. The mode, region, route count and
  // interface belong to the active one.
  if (active) {
    s->set_mode(data::ROUTING_MODE_REGIONAL);
    s->add_regions("eu");
    s->set_route_connections(2);
    s->add_network_interfaces("vkr0");
  }
  return s;
}

// The coordinates are float literals here, while Node() passes doubles for the same place, so the
// two may print with different digits.
inline Ref<data::ClientInfo> ClientInfo() {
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

// A run halfway through: 2 of 4 tests is 50 percent. The single interface holds the same counts as
// the total; keep the three places in step.
inline Ref<data::Optimize> Optimize() {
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

// The tag doubles as the map key in RelayRoutes(), and the address with its port is the first
// slot's path key in Probe(). The nested route gives the average latency and score that the
// monitoring row rounds or repeats.
inline Ref<data::RelayRoute> Route() {
  auto r = std::make_shared<data::RelayRoute>();
  r->set_tag("n1-ipv4-udp");
  r->set_addr("10.79.0.1:7443");
  auto* nr = r->add_routes();
  nr->set_avg_latency(19.5f);
  nr->set_score(91);
  return r;
}

// Id and subject come from the caller; the rest is fixed. The flag decides whether the ticket has
// a message.
inline Ref<data::Ticket> Ticket(std::string id, std::string subject, bool with_messages) {
  auto t = std::make_shared<data::Ticket>();
  t->set_id(std::move(id));
  t->set_type("support");
  t->set_status("open");
  t->set_subject(std::move(subject));
  t->set_created_at("2026-12-17T18:00:00Z");
  // The unread count is set together with the one staff message, so a ticket without messages
  // never claims an unread one.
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


}  // namespace velkor::desktop::shell::testing::contract
