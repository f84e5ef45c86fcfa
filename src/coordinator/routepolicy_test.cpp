/*
 * Checks how a relay's paths are trimmed, reordered or left alone, depending on profile flags, the
 * player's home country and where the game server stands. A world object holds nodes, profiles,
 * settings and stored routes, and hands the policy callbacks that read them at call time, so a
 * test can build the policy first and change the world afterwards. Small helpers build paths and
 * routes and turn results into key strings, which makes both the choice of paths and their order
 * part of each comparison. Where a test compares route pointers instead, it checks whether the
 * policy gave back the same record or built a new one.
 */
#include "coordinator/routepolicy.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "coordinator/optimize/paths.h"
#include "coordinator/relaychoice_testing.h"

namespace velkor::coordinator {
namespace {

using namespace testing;
using Paths = RoutePolicy::Paths;

// Servers at home (IR) and abroad (DE) with the addresses the paths use.
struct PolicyWorld : ChoiceWorld {
  std::map<std::string, adapter::Ref<data::Profile>> by_id;
  std::shared_ptr<data::ClientSettings> settings = std::make_shared<data::ClientSettings>();
  // Entries have the form "interface|path key", for example "wlan0|r".
  std::set<std::string> dead;
  std::map<std::string, std::string> iface_country;

  PolicyWorld() {
    Server("home1", "IR", "10.1.0.1");
    Server("home2", "IR", "10.1.0.2");
    Server("away1", "DE", "10.2.0.1");
    Server("away2", "DE", "10.2.0.2");
    auto info = std::make_shared<data::ClientInfo>();
    info->set_country("IR");
    client = info;
    reader->Place("192.0.2.1", "DE", 50, 8);     // a game server abroad
    // Lower case and blanks are deliberate: the tests with kAtHome pass only if " ir " is matched
    // with the client's "IR".
    reader->Place("192.0.2.2", " ir ", 35, 51);  // one at home
  }
  void Server(const std::string& id, const std::string& country, const std::string& ip) {
    auto n = MakeNode(id, country, 1, 1);
    n->set_ipv4(ip);
    Add(n);
  }
  // Flags are stored in the profile, the local-routes choice in the state, and the two are joined
  // by id. The id comes from the map's size before the insert ("p0", "p1", ...), so it stays
  // unique as long as nothing is erased from by_id.
  adapter::Ref<data::ProfileState> State(uint32_t profile_flags, std::optional<bool> local = std::nullopt) {
    auto p = std::make_shared<data::Profile>();
    p->set_id("p" + std::to_string(by_id.size()));
    p->set_flags(profile_flags);
    by_id[p->id()] = p;
    auto s = std::make_shared<data::ProfileState>();
    s->set_profileid(p->id());
    // Left unset, the field lets the client settings decide; an explicit false overrides them, so
    // the two must not be merged.
    if (local) s->set_allow_local_routes(*local);
    return s;
  }
  // The callbacks capture this world by pointer, so it must outlive the policy and stay where it
  // is in memory.
  RoutePolicy Policy() {
    RoutePolicySources s;
    s.nodes = [this] { return adapter::RefList<data::Node>(nodes.begin(), nodes.end()); };
    s.client_info = [this] { return client; };
    s.country_reader = [this]() -> std::shared_ptr<geoip::Reader> { return reader; };
    // An interface that is not listed yields an empty string, since operator[] inserts one.
    s.interface_country = [this](const std::string& iface) { return iface_country[iface]; };
    s.profile = [this](std::string_view id) -> adapter::Ref<data::Profile> {
      auto it = by_id.find(std::string(id));
      return it == by_id.end() ? nullptr : it->second;
    };
    s.client_settings = [this] { return settings; };
    s.dead_pair = [this](const std::string& pair) { return dead.count(pair) > 0; };
    // Ignores the destination and looks up keys such as "A-ipv4-udp"; the tests must store their
    // routes under that form.
    s.relay_route = [this](std::string_view id, const Socksaddr&, std::string_view network) {
      return usableRelayRoute(routes.Load(std::string(id) + "-ipv4-" + std::string(network)));
    };
    s.relay_routes = [this] { return routes.Snapshot(); };
    return RoutePolicy(std::move(s));
  }
};

// A path over the hop addresses, with a score.
adapter::Ref<data::NodeRoute> P(std::vector<std::string> hops, int32_t score = 50, float loss = 0) {
  auto r = std::make_shared<data::NodeRoute>();
  for (auto& h : hops) r->add_hops()->set_ip(h);
  r->set_avg_latency(30);
  r->set_packet_loss(loss);
  r->set_score(score);
  return r;
}

std::vector<std::string> Keys(const Paths& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(nodeRoutePathKey(p.get()));
  return out;
}
std::vector<std::string> Keys(const adapter::Ref<data::RelayRoute>& r) {
  std::vector<std::string> out;
  // A null route gives an empty list, just as a route without paths does, so tests that care about
  // the difference compare with nullptr.
  if (r)
    for (const auto& p : r->routes()) out.push_back(nodeRoutePathKey(&p));
  return out;
}

adapter::Ref<data::RelayRoute> RouteOf(const Paths& paths) {
  data::RelayRoute base;
  // The tag ties these routes to the stored key "relay-ipv4-tcp", from which a domestic path is
  // borrowed in a later test.
  base.set_tag("relay");
  base.set_addr("203.0.113.9");
  return withPaths(base, paths);
}

const Socksaddr kAbroad = common::metadata::ParseSocksaddr("192.0.2.1:27015");
const Socksaddr kAtHome = common::metadata::ParseSocksaddr("192.0.2.2:27015");

TEST(RoutePolicy, DirectFirst) {
  PolicyWorld w;
  auto policy = w.Policy();
  auto plain = w.State(0), multi = w.State(data::PROFILE_MULTIPATH), steady = w.State(data::PROFILE_PREVENT_DISCONNECT);
  // One hop is a direct path. The last one is direct too, but its loss of 100 keeps it from
  // counting as usable.
  auto one = P({"r"}), two = P({"e", "r"}), three = P({"e", "m", "r"}), lost = P({"r"}, 50, 100);
  struct Case {
    Paths in;
    adapter::Ref<data::ProfileState> state;
    std::vector<std::string> want;
  } cases[] = {
      {{three, two, one}, plain, {"r"}},
      {{three, two, lost}, plain, {"e->r"}},
      {{three, lost}, plain, {}},
      {{three, two, one}, multi, {"e->m->r", "e->r", "r"}},
      {{three, two, one}, steady, {"e->m->r", "e->r", "r"}},
      {{three, two, one}, nullptr, {"r"}},
  };
  // Without the two flags a usable direct path pushes out the longer ones; failing that, the
  // two-hop path stays, and a three-hop path alone leaves nothing. A null state behaves like a
  // profile without flags.
  for (const auto& c : cases) EXPECT_EQ(Keys(policy.directFirstOn("", c.in, c.state)), c.want);
  // A direct path dead on the interface does not count there.
  w.dead.insert("wlan0|r");
  EXPECT_EQ(Keys(policy.directFirstOn("wlan0", {two, one}, plain)), (std::vector<std::string>{"e->r"}));
  EXPECT_EQ(Keys(policy.directFirstOn("eth0", {two, one}, plain)), (std::vector<std::string>{"r"}));

  // The trimmed route is a new record only when paths went.
  auto route = RouteOf({one, two});
  auto trimmed = policy.plainRelayRoute(route, plain);
  EXPECT_NE(trimmed, route);
  EXPECT_EQ(Keys(trimmed), (std::vector<std::string>{"r"}));
  EXPECT_EQ(trimmed->tag(), "relay");
  EXPECT_EQ(route->routes_size(), 2);
  EXPECT_EQ(policy.plainRelayRoute(route, multi), route);
}

TEST(RoutePolicy, DirectRelaysFirst) {
  PolicyWorld w;
  auto policy = w.Policy();
  auto a = MakeNode("A", "DE", 1, 1), b = MakeNode("B", "DE", 1, 1), c = MakeNode("C", "DE", 1, 1);
  w.routes.Store("A-ipv4-udp", MakeRoute("A", {{0, 30}}));
  auto two_hop = MakeRoute("B", {{0, 20}});
  // The extra hop means B has a stored route but no direct one.
  two_hop->mutable_routes(0)->add_hops()->set_ip("203.0.113.2");
  w.routes.Store("B-ipv4-udp", two_hop);
  w.routes.Store("C-ipv4-udp", MakeRoute("C", {{100, 30}}));
  auto ids = [](const NodeList& l) {
    std::vector<std::string> out;
    for (const auto& n : l) out.push_back(n->id());
    return out;
  };
  auto plain = w.State(0);
  EXPECT_EQ(ids(policy.directRelaysFirst({a, b, c}, "udp", plain, kAbroad)), (std::vector<std::string>{"A"}));
  // With no direct relay in the list the filter gives way and returns it whole, rather than
  // leaving the player without a relay.
  EXPECT_EQ(ids(policy.directRelaysFirst({b, c}, "udp", plain, kAbroad)), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(ids(policy.directRelaysFirst({a, b, c}, "udp", w.State(data::PROFILE_MULTIPATH), kAbroad)).size(), 3u);
}

TEST(RoutePolicy, HomeCountryAndLocalRoutes) {
  PolicyWorld w;
  auto policy = w.Policy();
  auto info = std::make_shared<data::ClientInfo>();
  info->set_country("  de ");
  w.client = info;
  // Blanks are trimmed but the letter case is kept: "  de " comes back as "de".
  EXPECT_EQ(policy.clientDomesticGeo(), (std::pair<std::string, bool>{"de", true}));
  // The world's client points to this same record, so the edits below reach the policy without
  // setting it again.
  info->set_country("");
  info->set_ip(" 192.0.2.1 ");
  EXPECT_EQ(policy.clientCountryCode(), "DE");
  // Neither country nor address: "IR" only while a node is there, in any
  // letter case and with blanks around it.
  info->set_ip("");
  // The constructor's two IR nodes have to go first, or they would satisfy the fallback by
  // themselves.
  w.nodes.clear();
  w.Server("x", " iR ", "10.9.0.1");
  EXPECT_EQ(policy.clientDomesticGeo(), (std::pair<std::string, bool>{"IR", true}));
  w.nodes.clear();
  w.Server("y", "DE", "10.9.0.2");
  EXPECT_FALSE(policy.clientDomesticGeo().second);
  w.iface_country["wlan0"] = " TR ";
  EXPECT_EQ(policy.domesticCountryOn("wlan0"), "TR");
  EXPECT_EQ(policy.domesticCountryOn("eth0"), "");

  w.settings->set_allow_local_routes(true);
  // The state's own value wins over the settings, in both directions; with neither set, local
  // routes are allowed.
  EXPECT_FALSE(policy.AllowLocalRoutes(w.State(0, false)));
  EXPECT_TRUE(policy.AllowLocalRoutes(w.State(0)));
  w.settings->set_allow_local_routes(false);
  EXPECT_FALSE(policy.AllowLocalRoutes(w.State(0)));
  EXPECT_TRUE(policy.AllowLocalRoutes(w.State(0, true)));
  w.settings->clear_allow_local_routes();
  EXPECT_TRUE(policy.AllowLocalRoutes(nullptr));
}

TEST(RoutePolicy, DomesticPathsRemovedWithoutLocalRoutes) {
  PolicyWorld w;
  auto policy = w.Policy();
  auto state = w.State(data::PROFILE_MULTIPATH, false);
  auto d1 = P({"10.1.0.1", "r"}), d2 = P({"10.1.0.2", "r"}), f1 = P({"10.2.0.1", "r"});
  const Socksaddr by_name = common::metadata::ParseSocksaddr("game.example:27015");
  auto all_home = RouteOf({d1, d2});
  // When every path is removed the route form answers null, while the list form below answers an
  // empty list.
  EXPECT_EQ(policy.domesticRoutePolicy(all_home, state, kAbroad), nullptr);
  EXPECT_TRUE(policy.domesticRoutesOn("", {d1, d2}, state, kAbroad).empty());
  // A host name has no address to look up, and the result is the same as for a server abroad.
  EXPECT_EQ(policy.domesticRoutePolicy(all_home, state, by_name), nullptr);
  // A game server at home keeps them.
  EXPECT_EQ(policy.domesticRoutePolicy(all_home, state, kAtHome), all_home);
  EXPECT_EQ(Keys(policy.domesticRoutesOn("", {d1, f1}, state, kAtHome)).size(), 2u);

  auto mixed = RouteOf({d1, f1});
  auto kept = policy.domesticRoutePolicy(mixed, state, kAbroad);
  EXPECT_EQ(Keys(kept), (std::vector<std::string>{"10.2.0.1->r"}));
  // The stored route may be shared, so filtering must leave its input as it was.
  EXPECT_EQ(mixed->routes_size(), 2);
  EXPECT_EQ(policy.domesticRoutePolicy(RouteOf({f1}), state, kAbroad)->routes_size(), 1);
  EXPECT_EQ(policy.domesticRoutePolicy(nullptr, state, kAbroad), nullptr);

  // The tunnel's filter reads the interface's country.
  w.iface_country["wlan0"] = "DE";
  EXPECT_EQ(Keys(policy.DomesticRoutesOn("wlan0", {d1, f1}, state, kAtHome)), (std::vector<std::string>{"10.1.0.1->r"}));
  EXPECT_EQ(Keys(policy.FilterDomesticRoutes({d1, f1}, state, kAbroad)), (std::vector<std::string>{"10.2.0.1->r"}));
}

TEST(RoutePolicy, SingleDomesticPathWithLocalRoutes) {
  PolicyWorld w;
  auto policy = w.Policy();
  auto state = w.State(data::PROFILE_MULTIPATH, true);
  auto f1 = P({"10.2.0.1", "r"}, 60), d1 = P({"10.1.0.1", "r"}, 40), d2 = P({"10.1.0.2", "r"}, 70),
       f2 = P({"10.2.0.2", "r"}, 50);
  // Of the two domestic paths only the better scored stays, 70 against 40, and it moves to the
  // front. The foreign ones keep their order behind it.
  EXPECT_EQ(Keys(policy.domesticRoutePolicy(RouteOf({f1, d1, d2, f2}), state, kAbroad)),
            (std::vector<std::string>{"10.1.0.2->r", "10.2.0.1->r", "10.2.0.2->r"}));
  auto first = RouteOf({d1, f1});
  EXPECT_EQ(policy.domesticRoutePolicy(first, state, kAbroad), first);
  auto later = RouteOf({f1, d1});
  auto moved = policy.domesticRoutePolicy(later, state, kAbroad);
  EXPECT_NE(moved, later);
  // Being domestic is enough to lead: this path scores 40 and still goes ahead of the foreign one
  // with 60.
  EXPECT_EQ(Keys(moved), (std::vector<std::string>{"10.1.0.1->r", "10.2.0.1->r"}));
  EXPECT_EQ(Keys(later), (std::vector<std::string>{"10.2.0.1->r", "10.1.0.1->r"}));

  // Without a domestic path of its own the relay's other stored routes lend one.
  auto stored = RouteOf({d2});
  w.routes.Store("relay-ipv4-tcp", stored);
  EXPECT_EQ(Keys(policy.domesticRoutePolicy(RouteOf({f1}), state, kAbroad)),
            (std::vector<std::string>{"10.1.0.2->r", "10.2.0.1->r"}));
  w.routes.Delete("relay-ipv4-tcp");
  auto alone = RouteOf({f1});
  // With nothing left to borrow the route comes back as the same record.
  EXPECT_EQ(policy.domesticRoutePolicy(alone, state, kAbroad), alone);
  // A game server at home: left alone.
  auto home = RouteOf({f1, d1, d2});
  EXPECT_EQ(policy.domesticRoutePolicy(home, state, kAtHome), home);
}

TEST(RoutePolicy, PinDomesticRoute) {
  PolicyWorld w;
  auto policy = w.Policy();
  Paths five{P({"10.2.0.1", "a"}, 90), P({"10.2.0.2", "b"}, 80), P({"10.2.0.1", "c"}, 70),
             P({"10.1.0.1", "d"}, 40), P({"10.1.0.2", "e"}, 60)};
  // The limit is 3 and the first three are all foreign, so the last place goes to the best
  // domestic path: "e" with 60 beats "d" with 40, and "c" drops out despite its 70.
  EXPECT_EQ(Keys(policy.pinDomesticRoute(five, 3)),
            (std::vector<std::string>{"10.2.0.1->a", "10.2.0.2->b", "10.1.0.2->e"}));
  EXPECT_EQ(Keys(policy.pinDomesticRoute(five, 5)).size(), 5u);  // already among them
  EXPECT_EQ(Keys(policy.pinDomesticRoute({five[0], five[1]}, 3)),
            (std::vector<std::string>{"10.2.0.1->a", "10.2.0.2->b"}));
  w.client = nullptr;
  // The nodes go as well as the client, because a node in IR can supply the home country by
  // itself. With no home country the list comes back uncut, five paths despite the limit of 3.
  w.nodes.clear();
  EXPECT_EQ(Keys(policy.pinDomesticRoute(five, 3)), Keys(five));
}

}  // namespace
}  // namespace velkor::coordinator
