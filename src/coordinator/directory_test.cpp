/*
 * Tests the directory against a small world held in memory. DirWorld keeps the nodes, regions,
 * pings and routes, and its View() wires them to the callbacks of ServerDirectoryView, so a test
 * fills the world, asks a view and may change the world and ask again. The cases cover the grade
 * limits, names and keys that do not depend on map order, the region and city list, and the
 * details of one city with its merged and cut routes.
 */
#include "coordinator/directory.h"

#include <gtest/gtest.h>

#include "data/records.h"
#include "json/encode.h"
#include "coordinator/optimize/pathpings.h"
#include "coordinator/relaychoice.h"
#include "coordinator/views/location.h"

#include <memory>
#include <set>

namespace velkor::coordinator {
namespace {

constexpr uint32_t kRelay = data::NODE_FLAG_RELAY;

// The callbacks made by View() capture this, so the world must outlive its views and must not be
// moved while one is in use. Changes to it show in the next call, even through an existing view.
struct DirWorld {
  adapter::RefList<data::Node> nodes;
  adapter::RefMap<data::Region> regions;
  std::map<std::string, float> rtts;
  adapter::RelayRouteMap routes;
  std::set<std::string> unavailable, in_use, live, down;
  // The empty name must be dropped from the results, and the unsorted order shows that the
  // directory sorts them.
  std::vector<std::string> ifaces{"wlan0", "", "eth0"};

  // The id is also the name, so servers sort by id. The returned node is the one in the list, so
  // changes made through it are seen by the views.
  std::shared_ptr<data::Node> Server(const std::string& id, const std::string& region, const std::string& country,
                                     std::map<std::string, std::string> city, uint32_t flags = kRelay,
                                     const std::string& ipv4 = "") {
    auto n = std::make_shared<data::Node>();
    n->set_id(id);
    n->set_name(id);
    n->set_region(region);
    n->set_country(country);
    n->set_ipv4(ipv4);
    for (auto& [lang, name] : city) (*n->mutable_city())[lang] = name;
    n->set_flags(static_cast<data::NodeFlag>(flags));
    nodes.push_back(n);
    return n;
  }
  // Adds one path under a route key. The record is copied and replaced rather than altered, so a
  // map copied earlier keeps its old content. A missing or null slot starts a new record.
  void Path(const std::string& key, std::vector<std::string> hops, int32_t min, float loss = 0, float avg = 0) {
    auto& slot = routes[key];
    auto r = slot ? std::make_shared<data::RelayRoute>(*slot) : std::make_shared<data::RelayRoute>();
    auto* p = r->add_routes();
    for (auto& h : hops) p->add_hops()->set_ip(h);
    p->set_min_latency(min);
    // Without an avg, min is used for both, so a min of 0 gives a path with no latency at all.
    p->set_avg_latency(avg > 0 ? avg : static_cast<float>(min));
    p->set_packet_loss(loss);
    slot = r;
  }
  ServerDirectoryView View() {
    DirectorySources s;
    s.nodes = [this] { return nodes; };
    s.regions = [this] { return regions; };
    s.entry_rtts = [this] { return rtts; };
    s.relay_routes = [this] { return routes; };
    s.relay_route_unavailable = [this](const std::string& k) { return unavailable.count(k) > 0; };
    s.probed_interfaces = [this] { return ifaces; };
    s.internet_down = [this](const std::string& i) { return down.count(i) > 0; };
    s.nodes_in_use = [this] { return in_use; };
    // An address that belongs to no node gives "", upon which hopCityName shows the address
    // itself.
    s.node_id_for_ip = [this](std::string_view ip) {
      for (const auto& n : nodes)
        if (n->ipv4() == ip) return n->id();
      return std::string();
    };
    s.live_path_keys = [this] { return live; };
    return ServerDirectoryView(std::move(s));
  }
};

TEST(ServerDirectory, Grades) {
  // Takes both sides of each limit: 40 and 41, 80 and 81, 150 and 151, along with 0 and a negative
  // ping.
  struct {
    int32_t ping;
    const char* grade;
  } pings[] = {{0, "down"}, {-3, "down"}, {1, "excellent"}, {40, "excellent"}, {41, "good"},
               {80, "good"}, {81, "fair"}, {150, "fair"}, {151, "poor"}};
  for (const auto& c : pings) EXPECT_EQ(pingGrade(c.ping), c.grade) << c.ping;
  // With ping 30 held excellent, loss alone lowers the grade: 3 to fair, 6 to poor, 100 to down.
  EXPECT_EQ(routeGrade(true, 3, 30), "fair");
  EXPECT_EQ(routeGrade(true, 6, 30), "poor");
  EXPECT_EQ(routeGrade(true, 100, 30), "down");
  EXPECT_EQ(routeGrade(false, 0, 30), "down");
  EXPECT_EQ(routeGrade(true, 0, 45), "good");
  // Loss 1 and ping 40 both lie exactly on their limits and still count as the best grade.
  EXPECT_EQ(routeGrade(true, 1, 40), "excellent");

  data::Node n;
  n.set_country("DE");
  auto& names = *n.mutable_city();
  names["fr"] = "Cologne-fr";
  names["de"] = "Köln";
  names["it"] = "";
  // There is neither "ja" nor "en", so the smallest language code decides: "de" comes before "fr".
  EXPECT_EQ(localizedName(n, "ja"), "Köln");
  EXPECT_EQ(localizedName(n, "fr"), "Cologne-fr");
  names["en"] = "Cologne";
  // "it" is present but empty, so it counts as missing and "en" is used.
  EXPECT_EQ(localizedName(n, "it"), "Cologne");
  EXPECT_EQ(serverCityKey(n), "DE|cologne");
}

// A city without an English name gets the same name and key from every copy
// of its record: a record's map of names walks in an order of its own.
TEST(ServerDirectory, ACityWithoutAnEnglishNameHasOneKeyInEveryRecord) {
  // "de" is the smallest code here, so "Köln" must win in every copy.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"fr", "Cologne-fr"}, {"de", "Köln"}, {"it", "Colonia"}, {"nl", "Keulen"},
      {"pl", "Kolonia"},    {"es", "Colonia-es"}, {"fa", "کلن"}, {"tr", "Köln-tr"}};
  std::set<std::string> keys, locations, cities, pings, observed;
  for (int i = 0; i < 64; i++) {
    auto n = std::make_unique<data::Node>();
    n->set_country("DE");
    n->set_name("de-cgn-01");
    // Each round starts at another name, so the 64 records go through all eight rotations of the
    // insertion order.
    for (size_t k = 0; k < names.size(); k++) {
      const auto& [lang, name] = names[(k + i) % names.size()];
      (*n->mutable_city())[lang] = name;
    }
    keys.insert(serverCityKey(*n));
    locations.insert(views::LocationKey(*n));
    cities.insert(nodeLocalizedCityKey(n.get()));
    pings.insert(pathPingNodeCity(*n));
  }
  // A set with a single value proves that all 64 records agreed. The keys are lower-cased, while
  // the path ping name below keeps its capital.
  EXPECT_EQ(keys, std::set<std::string>{"DE|köln"});
  EXPECT_EQ(locations, keys);
  EXPECT_EQ(cities, std::set<std::string>{"köln"});
  EXPECT_EQ(pings, std::set<std::string>{"Köln"});
}

TEST(ServerDirectory, RegionsAndCities) {
  DirWorld w;
  auto f1 = w.Server("fra-01", "eu", "DE", {{"en", "Frankfurt"}});
  w.Server("fra-02", "eu", "DE", {{"en", "Frankfurt"}}, kRelay | data::NODE_FLAG_MAINTENANCE);
  w.Server("par-01", "eu", "FR", {{"en", "Paris"}}, kRelay | data::NODE_FLAG_FULL_CAPACITY);
  w.Server("ams-01", "eu", "NL", {{"en", "Amsterdam"}});  // online, never measured
  w.Server("ber-01", "eu", "DE", {{"en", "Berlin"}});
  w.Server("edge-01", "eu", "DE", {{"en", "Frankfurt"}}, 0);  // not a relay
  w.Server("nyc-01", "us", "US", {{"en", "New York"}});
  // Rounds to 35, the ping expected below for both the city and the region.
  w.rtts["wlan0|fra-01|ipv4|udp"] = 35.4f;
  // Another interface, so it must not count when "wlan0" is asked for.
  w.rtts["eth0|fra-01|ipv4|tcp"] = 50;
  w.rtts["wlan0|fra-02|ipv4|udp"] = 5;  // in maintenance: not counted
  w.rtts["wlan0|nyc-01|ipv4|icmp"] = 90;
  // Has two parts instead of four and must be skipped, or its 1 ms would become the best ping.
  w.rtts["bad|fra-01"] = 1;
  w.Path("ber-01-ipv4-udp", {"203.0.113.5"}, 20);  // only a stored route
  // Only one of the two transports is unavailable, so ber-01 stays online for now.
  w.unavailable = {"ber-01-ipv4-udp"};
  w.in_use = {"fra-01"};
  auto region = std::make_shared<data::Region>();
  (*region->mutable_name())["en"] = "Europe";
  // An inactive region is still listed, with Disabled set.
  region->set_active(false);
  w.regions["eu"] = region;

  auto dir = w.View().GetServerDirectory("wlan0", "en");
  EXPECT_EQ(dir.Interface, "wlan0");
  EXPECT_EQ(dir.Interfaces, (std::vector<std::string>{"eth0", "wlan0"}));
  ASSERT_EQ(dir.Regions.size(), 2u);
  const auto& eu = dir.Regions[0];
  EXPECT_EQ(eu.Name, "Europe");
  EXPECT_TRUE(eu.Disabled);
  EXPECT_EQ(eu.Ping, 35);
  EXPECT_EQ(eu.Quality, "excellent");
  ASSERT_EQ(eu.Cities.size(), 4u);
  EXPECT_EQ(eu.Cities[0].City, "Frankfurt");
  EXPECT_EQ(eu.Cities[0].Status, "online");
  EXPECT_EQ(eu.Cities[0].Ping, 35);
  // fra-02 counts although it is in maintenance; edge-01 in the same city does not, as it lacks
  // the relay flag.
  EXPECT_EQ(eu.Cities[0].Servers, 2);
  EXPECT_TRUE(eu.Cities[0].InUse);
  // Without pings, by name: Amsterdam and Berlin (with an interface the
  // stored route does not count) not measured, Paris busy.
  EXPECT_EQ(eu.Cities[1].City, "Amsterdam");
  EXPECT_EQ(eu.Cities[1].Status, "not_measured");
  EXPECT_EQ(eu.Cities[2].City, "Berlin");
  EXPECT_EQ(eu.Cities[2].Ping, 0);
  EXPECT_EQ(eu.Cities[3].Status, "busy");
  EXPECT_EQ(eu.Cities[3].Quality, "down");
  EXPECT_EQ(dir.Regions[1].Name, "us");  // not in the region store
  EXPECT_FALSE(dir.Regions[1].Disabled);
  // Its ping of 90 lies between 81 and 150.
  EXPECT_EQ(dir.Regions[1].Quality, "fair");

  // For all interfaces the stored route counts; both its keys unavailable
  // make the server unreachable.
  auto all = w.View().GetServerDirectory("", "en");
  // Berlin's stored route of 20 ms now beats Frankfurt's 35 ms and moves the city to the front.
  EXPECT_EQ(all.Regions[0].Cities[0].City, "Berlin");
  EXPECT_EQ(all.Regions[0].Cities[0].Ping, 20);
  w.unavailable.insert("ber-01-ipv4-tcp");
  // nodes[4] is ber-01, the fifth server added above, so the order of the Server calls matters
  // here.
  EXPECT_EQ(w.View().nodeStatus(*w.nodes[4]), "unreachable");
  // 35 ms over udp on wlan0 beats 50 ms over tcp on eth0.
  EXPECT_EQ(w.View().nodePing(*f1, "", w.rtts, w.routes).transport, "udp");

  // The front end reads the keys as given.
  auto marshalled = json::Marshal(dir);
  // Must be an ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(marshalled.Ok());
  const std::string& text = *marshalled;
  EXPECT_NE(text.find("\"interfaces\":[\"eth0\",\"wlan0\"]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"status\":\"not_measured\""), std::string::npos);
  EXPECT_NE(text.find("\"in_use\":true"), std::string::npos);
}

TEST(ServerDirectory, CityDetails) {
  DirWorld w;
  w.Server("fra-01", "eu", "DE", {{"en", "Frankfurt"}}, kRelay, "203.0.113.1");
  w.Server("fra-02", "eu", "DE", {{"en", "Frankfurt"}}, kRelay | data::NODE_FLAG_MAINTENANCE, "203.0.113.2");
  // Has no English name and serves below as a hop, found by its address.
  w.Server("war-01", "eu", "PL", {{"de", "Warschau"}, {"fr", "Varsovie"}}, kRelay, "198.51.100.1");
  w.rtts["wlan0|fra-01|ipv4|udp"] = 30;
  w.rtts["eth0|fra-01|ipv4|tcp"] = 20;
  // fra-02 is in maintenance, yet its 10 ms still becomes the ping of the eth0 connection.
  w.rtts["eth0|fra-02|ipv4|udp"] = 10;
  w.down = {"eth0"};
  // Nine distinct paths; one in use, one unusable.
  for (int i = 0; i < 8; i++) w.Path("fra-01-ipv4-udp", {"10.0.0." + std::to_string(i), "203.0.113.1"}, 40 + i);
  // Latency 0 and full loss make this direct path unusable.
  w.Path("fra-01-ipv4-udp", {"203.0.113.1"}, 0, 100);
  // Has the same hops as the 47 ms path from the loop, so the two merge into one entry.
  w.Path("fra-01-ipv4-tcp", {"10.0.0.7", "203.0.113.1"}, 30, 2);
  w.Path("fra-01-ipv4-udp", {"198.51.100.1", "203.0.113.1"}, 90);
  // A path key joins the hop addresses with "->"; this one is the 45 ms path from the loop.
  w.live = {"10.0.0.5->203.0.113.1"};

  auto d = w.View().GetServerCityDetails("DE|frankfurt", "ja");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->City, "Frankfurt");
  EXPECT_EQ(d->Region, "eu");
  EXPECT_EQ(d->Status, "online");
  ASSERT_EQ(d->Servers.size(), 2u);
  // The smaller of 30 ms on wlan0 and 20 ms on eth0.
  EXPECT_EQ(d->Servers[0].Ping, 20);
  EXPECT_EQ(d->Servers[1].Status, "unreachable");
  // eth0 is faster but without internet.
  ASSERT_EQ(d->Connections.size(), 2u);
  EXPECT_EQ(d->Connections[0].Name, "eth0");
  EXPECT_EQ(d->Connections[0].Status, "no_internet");
  EXPECT_EQ(d->Connections[0].Quality, "down");
  EXPECT_EQ(d->Connections[0].Ping, 10);
  EXPECT_FALSE(d->Connections[0].Fastest);
  EXPECT_EQ(d->Connections[1].Name, "wlan0");
  EXPECT_TRUE(d->Connections[1].Fastest);
  EXPECT_EQ(d->Connections[1].Quality, "excellent");
  EXPECT_EQ(d->Connections[1].Network, "udp");

  // There are more paths than kCityRoutes allows, so the list is cut to six.
  ASSERT_EQ(d->Routes.size(), 6u);
  EXPECT_TRUE(d->Routes[0].InUse);
  // The route in use leads, although others at 30 and 40 ms are faster.
  EXPECT_EQ(d->Routes[0].Ping, 45);
  EXPECT_EQ(d->Routes[0].Kind, "via");
  EXPECT_EQ(d->Routes[0].Via, (std::vector<std::string>{"10.0.0.5"}));
  // The path met under both keys merges both transports, its smaller ping
  // and loss.
  EXPECT_EQ(d->Routes[1].Ping, 30);
  EXPECT_TRUE(d->Routes[1].UDP && d->Routes[1].TCP);
  EXPECT_FLOAT_EQ(d->Routes[1].Loss, 0);
  EXPECT_EQ(d->Routes[2].Ping, 40);
  for (const auto& r : d->Routes) EXPECT_TRUE(r.Available);
  // A hop through a known server shows its place name ("de" before "fr").
  auto routes = w.View().cityRoutes({w.nodes[0]}, w.routes, "ja");
  auto via = std::find_if(routes.begin(), routes.end(), [](const auto& r) { return r.Ping == 90; });
  // The six kept are 45 (in use), 30, 40, 41, 42 and 43 ms, so the 90 ms path is cut.
  EXPECT_EQ(via, routes.end());  // sixth place is taken by faster routes
  w.routes.erase("fra-01-ipv4-tcp");
  // A null record makes Path start afresh, which leaves only the two paths added below.
  w.routes["fra-01-ipv4-udp"] = nullptr;
  w.Path("fra-01-ipv4-udp", {"198.51.100.1", "203.0.113.1"}, 90);
  w.Path("fra-01-ipv4-udp", {"203.0.113.1"}, 0, 100);
  routes = w.View().cityRoutes({w.nodes[0]}, w.routes, "ja");
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].Via, (std::vector<std::string>{"Warschau"}));
  // 90 ms without loss is above 80 and not above 150.
  EXPECT_EQ(routes[0].Quality, "fair");
  EXPECT_EQ(routes[1].Kind, "direct");
  // With room on the list, the unusable path is shown, after the available one.
  EXPECT_FALSE(routes[1].Available);
  EXPECT_EQ(routes[1].Quality, "down");

  EXPECT_FALSE(w.View().GetServerCityDetails("DE|nowhere", "en"));
}

}  // namespace
}  // namespace velkor::coordinator
