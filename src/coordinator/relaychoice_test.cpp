/*
 * Checks how a relay is chosen for a connection and for a name lookup, how the next one is tried,
 * and how a shortage of legs starts a quick optimisation. Most choice tests fill a ChoiceWorld
 * with nodes, measured routes, states and hooks, build a Chooser from it, pass a connection
 * context in and read the outcome back from that same context and from the recorded log. Helper
 * functions such as the name, filter and distance ones are called directly with small tables of
 * cases. Time comes from a fake clock, so waits are exact. The last parts replay fuzz seeds
 * through the fuzz entry point and check the user's country filter.
 */
#include "coordinator/relaychoice.h"

#include <gtest/gtest.h>

#include <cmath>

#include "coordinator/legshortage.h"
#include "coordinator/relaychoice_testing.h"
#include "data/records.h"

// Declared here at global scope because the definition is in the global namespace too. Inside
// velkor::coordinator the declaration would name another function and the link would fail.
int RelayChoiceFuzzOne(const uint8_t* bytes, size_t size);

namespace velkor::coordinator {
namespace {

using adapter::Ref;
using common::logger::Level;
using namespace std::chrono_literals;
using testing::ChoiceWorld;
using testing::MakeNode;
using testing::MakeRoute;
using testing::PathShape;

Socksaddr Dest(const std::string& host, uint16_t port = 443) {
  return common::metadata::ParseSocksaddrHostPort(host, port);
}

// Each call returns a new record for p1, the key under which the tests store saved states. A test
// may therefore change its state without touching another connection's.
std::shared_ptr<data::ProfileState> State(data::RoutingMode mode, bool active = true) {
  auto s = std::make_shared<data::ProfileState>();
  s->set_profileid("p1");
  s->set_active(active);
  s->set_mode(mode);
  return s;
}

// A TCP connection matched by the rule of profile p1 (title t1), everything
// on, in global mode.
adapter::InboundContext Conn(const std::string& host = "93.184.216.34", uint16_t port = 443) {
  // The title, title state, profile and state are built anew for each context. WhoIsRelayed
  // depends on that, because it casts constness away and edits them in place.
  adapter::InboundContext m;
  m.Network = "tcp";
  m.Inbound = "tun-in";
  m.Destination = Dest(host, port);
  auto title = std::make_shared<data::Title>();
  title->set_id("t1");
  title->set_enabled(true);
  m.Title = title;
  auto ts = std::make_shared<data::TitleState>();
  ts->set_titleid("t1");
  ts->set_active(true);
  m.TitleState = ts;
  auto p = std::make_shared<data::Profile>();
  p->set_id("p1");
  p->set_title_id("t1");
  // The action is matched exactly: WhoIsRelayed shows that "Route" is not accepted for "route".
  p->set_route_action("route");
  (*p->mutable_name())["en"] = "Game";
  m.Profile = p;
  m.ProfileState = State(data::ROUTING_MODE_GLOBAL);
  return m;
}

// Two measured relays: a (20 ms) and b (10 ms).
void TwoRelays(ChoiceWorld& w) {
  // Order and numbers both matter to the callers. b wins on latency although a comes first, some
  // tests reach b as w.nodes[1], and another drops it with pop_back.
  w.Add(MakeNode("a", "DE", 50.1, 8.7));
  w.Add(MakeNode("b", "NL", 52.4, 4.9));
  w.Measure("a", 20);
  w.Measure("b", 10);
}

// Covers private, loopback, link-local, multicast and unspecified addresses of both families, and
// a private IPv4 address mapped into IPv6. Two good relays are present, so a missing node can only
// come from the destination.
TEST(RelayChoiceTest, LocalAndPrivateDestinationsAreNotRelayed) {
  ChoiceWorld w;
  TwoRelays(w);
  auto c = w.Chooser();
  for (const char* host : {"192.168.1.10", "fd00::1", "10.0.0.1", "172.16.5.5", "127.0.0.1", "::1", "169.254.1.1",
                           "fe80::1", "224.0.0.1", "ff02::1", "0.0.0.0", "::", "::ffff:10.1.1.1"}) {
    SCOPED_TRACE(host);
    auto m = Conn(host);
    // An issue set beforehand shows that the call returns without writing to the context: had it
    // run the choice, the code would have been cleared or replaced.
    m.RelayIssue = {"earlier", "x"};
    c->FindBestNode(m);
    EXPECT_EQ(m.Node, nullptr);
    EXPECT_EQ(m.RelayIssue.Code, "earlier");
  }
  auto none = Conn();
  none.Destination = Socksaddr{};
  c->FindBestNode(none);
  EXPECT_EQ(none.Node, nullptr);
  // A name without an address is considered.
  auto named = Conn();
  named.Destination = Socksaddr{};
  named.Destination.Fqdn = "game.example";
  named.Destination.Port = 443;
  c->FindBestNode(named);
  ASSERT_NE(named.Node, nullptr);
  EXPECT_EQ(named.Node->id(), "b");
}

// A connection needs its title enabled and both states active, except when it came in through
// wireguard, where those three switches are ignored. The records themselves must exist on both
// inbounds, the action must be "route" and the mode must not be direct.
TEST(RelayChoiceTest, WhoIsRelayed) {
  ChoiceWorld w;
  TwoRelays(w);
  auto c = w.Chooser();
  struct Case {
    const char* what;
    std::function<void(adapter::InboundContext&)> change;
    // relayed is the result on the tun inbound; on_wireguard is what the wireguard inbound gives
    // when relayed is false.
    bool relayed, on_wireguard;
  };
  const Case cases[] = {
      {"all on", [](auto&) {}, true, true},
      {"title disabled", [](auto& m) { std::const_pointer_cast<data::Title>(m.Title)->set_enabled(false); }, false, true},
      {"title state off",
       [](auto& m) { std::const_pointer_cast<data::TitleState>(m.TitleState)->set_active(false); }, false, true},
      {"profile state off", [](auto& m) { m.ProfileState = State(data::ROUTING_MODE_GLOBAL, false); }, false, true},
      {"no title", [](auto& m) { m.Title = nullptr; }, false, false},
      {"no title state", [](auto& m) { m.TitleState = nullptr; }, false, false},
      {"no profile state", [](auto& m) { m.ProfileState = nullptr; }, false, false},
      {"action direct", [](auto& m) { std::const_pointer_cast<data::Profile>(m.Profile)->set_route_action("direct"); },
       false, false},
      {"action Route", [](auto& m) { std::const_pointer_cast<data::Profile>(m.Profile)->set_route_action("Route"); },
       false, false},
      {"direct mode", [](auto& m) { m.ProfileState = State(data::ROUTING_MODE_DIRECT); }, false, false},
  };
  for (const auto& tc : cases) {
    for (bool wg : {false, true}) {
      SCOPED_TRACE(std::string(tc.what) + (wg ? " on wireguard" : ""));
      auto m = Conn();
      if (wg) m.Inbound = "wireguard";
      tc.change(m);
      m.RelayIssue = {"kept", ""};
      c->FindBestNode(m);
      // For "title disabled" this gives false on tun-in and true on wireguard; for "no title" it
      // gives false on both.
      const bool want = tc.relayed || (wg && tc.on_wireguard);
      EXPECT_EQ(m.Node != nullptr, want);
      if (!want) EXPECT_EQ(m.RelayIssue.Code, "kept");  // untouched, direct mode included
    }
  }
}

// Either sign of a lookup is enough alone: port 53 without a protocol, or protocol "dns" on port
// 853.
TEST(RelayChoiceTest, NameLookupsTakeTheDNSChoice) {
  ChoiceWorld w;
  TwoRelays(w);
  w.Measure("a", 20, "-ipv4-udp");
  auto c = w.Chooser();
  for (bool by_port : {true, false}) {
    auto m = by_port ? Conn("8.8.8.8", 53) : Conn("8.8.8.8", 853);
    if (!by_port) m.Protocol = "dns";
    c->FindBestNode(m);
    ASSERT_NE(m.Node, nullptr);
  }
  // Both choices would set a node, so the log tells them apart: two lines from the lookup choice
  // and none from the ordinary one.
  EXPECT_EQ(w.log->Containing(Level::kDebug, "dns relay: ").size(), 2u);
  EXPECT_TRUE(w.log->Containing(Level::kInfo, "find-node: relay=").empty());
}

// The state carried by the matched rule can be older than the saved one. The saved record replaces
// it in the context before the choice, and a difference in mode is logged at most once in 60
// seconds.
TEST(RelayChoiceTest, StaleRuleStateIsSwappedAndWarnedOnceAMinute) {
  ChoiceWorld w;
  TwoRelays(w);
  auto saved = State(data::ROUTING_MODE_CITY);
  // Differs in case from the city set on b below, so the selection also depends on case folding. b
  // is the relay that carries this city.
  saved->add_cities("Amsterdam");
  (*std::const_pointer_cast<data::Node>(w.nodes[1])->mutable_city())["en"] = "amsterdam";
  w.states["p1"] = saved;
  auto c = w.Chooser();
  const std::string warning =
      "find-node: profile Game rule had mode=ROUTING_MODE_GLOBAL, using the saved mode=ROUTING_MODE_CITY";
  // Three connections at the same clock time: each gets the saved state, but they share one
  // warning.
  for (int i = 0; i < 3; ++i) {
    auto m = Conn();
    c->FindBestNode(m);
    EXPECT_EQ(m.ProfileState, saved);
    ASSERT_NE(m.Node, nullptr);
    EXPECT_EQ(m.Node->id(), "b");
  }
  EXPECT_EQ(w.log->Containing(Level::kWarn, warning).size(), 1u);
  // 59 s after the warning it is still held back; the next second makes it exactly 60 s, which is
  // enough to log again.
  w.clock.Advance(59s);
  auto m = Conn();
  c->FindBestNode(m);
  EXPECT_EQ(w.log->Containing(Level::kWarn, warning).size(), 1u);
  w.clock.Advance(1s);
  // A new context is assigned first because the previous call put the saved state into m, and with
  // equal modes nothing would be logged. The assignment yields m itself, so the call still gets an
  // lvalue.
  c->FindBestNode(m = Conn());
  EXPECT_EQ(w.log->Containing(Level::kWarn, warning).size(), 2u);
  // Same mode: swapped silently.
  auto same = Conn();
  same.ProfileState = State(data::ROUTING_MODE_CITY);
  // Moves past the minute, so the count staying at 2 is due to the equal modes and not to the rate
  // limit.
  w.clock.Advance(61s);
  c->FindBestNode(same);
  EXPECT_EQ(same.ProfileState, saved);
  EXPECT_EQ(w.log->Containing(Level::kWarn, "rule had mode=").size(), 2u);
}

// A user's selection switches off the filter that keeps relays on the way to the destination.
// Region, country and city modes count as a selection even with empty lists; node mode counts only
// when a node id is set and not empty.
TEST(RelayChoiceTest, SelectionModeAndTheOnTheWayFilter) {
  struct Case {
    data::RoutingMode mode;
    // Optional so that an unset node id and an empty one are separate cases; neither makes a
    // selection.
    std::optional<std::string> node_id;
    bool selection;
  };
  const Case cases[] = {{data::ROUTING_MODE_GLOBAL, {}, false},   {data::ROUTING_MODE_NODE, {}, false},
                        {data::ROUTING_MODE_NODE, "", false},     {data::ROUTING_MODE_NODE, "a", true},
                        {data::ROUTING_MODE_REGIONAL, {}, true},  {data::ROUTING_MODE_COUNTRY, {}, true},
                        {data::ROUTING_MODE_CITY, {}, true},      {data::ROUTING_MODE_DIRECT, {}, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(routingModeName(tc.mode) + " node_id=" + tc.node_id.value_or("(none)"));
    auto s = State(tc.mode);
    if (tc.node_id) s->set_node_id(*tc.node_id);
    EXPECT_EQ(inSelectionMode(s.get()), tc.selection);
    // Direct mode yields no relay, so the check for a node further down could not hold.
    if (tc.mode == data::ROUTING_MODE_DIRECT) continue;
    ChoiceWorld w;
    TwoRelays(w);
    int on_the_way = 0;
    // Counts its calls and hands the list back as it came, so the hook has no effect on which
    // relay is chosen.
    w.hooks.keep_relays_on_the_way = [&](NodeList l, const Socksaddr&, const std::string&, const Ref<data::ProfileState>&) {
      ++on_the_way;
      return l;
    };
    auto c = w.Chooser();
    auto m = Conn();
    m.ProfileState = s;
    c->FindBestNode(m);
    ASSERT_NE(m.Node, nullptr);
    EXPECT_EQ(on_the_way, tc.selection ? 0 : 1);
  }
}

// An empty string means the node is accepted; otherwise it is the reason for refusal. The last
// argument selects the relaxed check, which lets through nodes that are not public, have no
// location or are full, but still refuses maintenance, a missing relay flag and unmet profile
// flags.
TEST(RelayChoiceTest, NodeRejections) {
  ChoiceWorld w;
  auto c = w.Chooser();
  auto profile = std::make_shared<data::Profile>();
  struct Case {
    const char* what;
    std::shared_ptr<data::Node> node;
    uint32_t profile_flags;
    const char* normal;
    const char* relaxed;
  };
  // The flags of a usable relay. Cases add or clear bits on this base so that the reason can be
  // traced to the bit that changed.
  const uint32_t r = testing::kRelayNode;
  const Case cases[] = {
      {"missing", nullptr, 0, "missing", "missing"},
      {"usable", MakeNode("n", "DE", 1, 2), 0, "", ""},
      {"maintenance", MakeNode("n", "DE", 1, 2, r | data::NODE_FLAG_MAINTENANCE), 0, "flags", "maintenance"},
      {"not public", MakeNode("n", "DE", 1, 2, r & ~data::NODE_FLAG_PUBLIC), 0, "flags", ""},
      {"not a relay", MakeNode("n", "DE", 1, 2, r & ~data::NODE_FLAG_RELAY), 0, "flags", "not a relay"},
      {"latitude 0", MakeNode("n", "DE", 0, 2), 0, "no location", ""},
      {"longitude 0", MakeNode("n", "DE", 1, 0), 0, "no location", ""},
      {"full", MakeNode("n", "DE", 1, 2, r | data::NODE_FLAG_FULL_CAPACITY), 0, "full", ""},
      {"game packets offered", MakeNode("n", "DE", 1, 2, r | data::NODE_FLAG_ROUTE_GAME_PACKET),
       data::PROFILE_GAME_PACKET, "", ""},
      {"game packets not offered", MakeNode("n", "DE", 1, 2), data::PROFILE_GAME_PACKET, "flags", "flags"},
      {"proxy without relay flag", MakeNode("n", "DE", 1, 2, (r & ~data::NODE_FLAG_RELAY) | data::NODE_FLAG_ROUTE_PROXY),
       data::PROFILE_PROXY, "not a relay", "not a relay"},
      {"high traffic offered", MakeNode("n", "DE", 1, 2, r | data::NODE_FLAG_ROUTE_HIGH_TRAFFIC),
       data::PROFILE_HIGH_TRAFFIC | data::PROFILE_BYPASS_SANCTIONS, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // One profile object serves the whole table, so its flags are overwritten before both checks
    // of a case.
    profile->set_flags(tc.profile_flags);
    EXPECT_EQ(c->Groups().relayNodeRejection(tc.node.get(), profile.get(), {}, false), tc.normal);
    EXPECT_EQ(c->Groups().relayNodeRejection(tc.node.get(), profile.get(), {}, true), tc.relaxed);
  }
  // No profile: any relay.
  EXPECT_TRUE(profileFlagsAllowNode(MakeNode("n", "DE", 1, 2).get(), nullptr));
  // A node without location is never hit by a geo zone.
  data::NodeFilter f;
  auto* z = f.add_include_geo();
  z->set_lat(0);
  z->set_lon(0);
  // 20000 km is just short of half the globe (about 20015 km), so nearly any located node lies
  // inside. The node at 0, 0 is at the very centre and still misses, because those coordinates
  // count as no location.
  z->set_radius_km(20000);
  EXPECT_FALSE(matchesNodeFilter(MakeNode("n", "DE", 0, 0).get(), &f));
  EXPECT_TRUE(matchesNodeFilter(MakeNode("n", "DE", 1, 1).get(), &f));
}

// A null filter leaves the field unset. Otherwise the filter is stored in serialized form, which
// is why the groups have to decode it.
std::shared_ptr<data::NodeGroup> Group(const std::string& id, std::vector<std::string> node_ids,
                                       const data::NodeFilter* filter) {
  auto g = std::make_shared<data::NodeGroup>();
  g->set_id(id);
  for (auto& n : node_ids) g->add_node_ids(n);
  if (filter) g->set_filter(filter->SerializeAsString());
  return g;
}

// Several groups add up: "only-a" with "de" accepts both a and b. An unknown id, an empty id or an
// undecodable filter does not restrict the nodes, so x from FR passes in those cases.
TEST(RelayChoiceTest, NodeGroupsAndFilters) {
  ChoiceWorld w;
  data::NodeFilter de;
  de.add_include_countries("de");
  data::NodeFilter any;
  w.groups["only-a"] = Group("only-a", {"a"}, &any);
  w.groups["de"] = Group("de", {}, &de);
  auto bad = std::make_shared<data::NodeGroup>();
  bad->set_id("bad");
  // Bytes that do not parse as a filter, which leads to the debug line counted further down.
  bad->set_filter("\xff\xff\xff");
  w.groups["bad"] = bad;
  auto c = w.Chooser();
  auto a = MakeNode("a", "NL", 1, 2), b = MakeNode("b", "DE", 1, 2), x = MakeNode("x", "FR", 1, 2);
  struct Case {
    std::vector<std::string> groups;
    bool a, b, x;
  };
  const Case cases[] = {
      {{}, true, true, true},
      {{"only-a"}, true, false, false},  // the ids decide even when the filter would take b
      {{"de"}, false, true, false},
      {{"only-a", "de"}, true, true, false},
      {{"missing"}, true, true, true},
      {{""}, true, true, true},
      {{"bad"}, true, true, true},  // an undecodable filter counts as none
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.groups));
    // The profile is null so that its flags play no part and the groups alone decide.
    EXPECT_EQ(c->Groups().relayNodeRejection(a.get(), nullptr, tc.groups, false).empty(), tc.a);
    EXPECT_EQ(c->Groups().relayNodeRejection(b.get(), nullptr, tc.groups, false).empty(), tc.b);
    EXPECT_EQ(c->Groups().relayNodeRejection(x.get(), nullptr, tc.groups, false).empty(), tc.x);
  }
  // Three nodes were checked against the bad group, yet the failure is logged once, so a failed
  // decoding is remembered as well as a good one.
  EXPECT_EQ(w.log->Containing(Level::kDebug, "failed to unmarshal node group filter bad: ").size(), 1u);
  // Decoded once per stored record.
  EXPECT_EQ(c->Groups().nodeGroupFilter("de"), c->Groups().nodeGroupFilter("de"));
  // A new record under the same id: the lookup must still give a filter after the stored one has
  // been replaced.
  w.groups["de"] = Group("de", {}, &de);
  EXPECT_NE(c->Groups().nodeGroupFilter("de"), nullptr);
}

// One node is tested against one kind of filter field at a time. City, country and region ignore
// case while the provider must match exactly, and an exclusion that hits rejects the node.
TEST(RelayChoiceTest, NodeFilterFields) {
  auto n = MakeNode("fra01", "DE", 50.1, 8.7);
  n->set_region("EU");
  n->set_provider_id("prov");
  (*n->mutable_city())["de"] = "Frankfurt";
  struct Case {
    const char* what;
    std::function<void(data::NodeFilter&)> fill;
    bool hit;
  };
  const Case cases[] = {
      {"empty", [](auto&) {}, true},
      {"name without its digits", [](auto& f) { f.add_include_names("fra"); }, true},
      {"full name", [](auto& f) { f.add_include_names("fra01"); }, false},
      {"city any case, any language", [](auto& f) { f.add_include_cities("FRANKFURT"); }, true},
      {"country case", [](auto& f) { f.add_include_countries("de"); }, true},
      {"region case", [](auto& f) { f.add_include_regions("eu"); }, true},
      {"provider exact", [](auto& f) { f.add_include_providers("PROV"); }, false},
      {"excluded country", [](auto& f) { f.add_exclude_countries("De"); }, false},
      {"excluded name", [](auto& f) { f.add_exclude_names("fra"); }, false},
      {"excluded elsewhere", [](auto& f) { f.add_exclude_cities("Berlin"); }, true},
      {"inside a zone", [](auto& f) {
         // The centre is about 13 km from the node, well inside the 50 km radius.
         auto* z = f.add_include_geo();
         z->set_lat(50);
         z->set_lon(8.6);
         z->set_radius_km(50);
       }, true},
      {"outside every zone", [](auto& f) {
         // The centre is about 420 km from the node, so a radius of 100 km does not reach it. With
         // an include zone present, a node outside it is refused.
         auto* z = f.add_include_geo();
         z->set_lat(52.5);
         z->set_lon(13.4);
         z->set_radius_km(100);
       }, false},
      {"zone without radius", [](auto& f) {
         // The centre is the node's own position, but with no radius set the zone is skipped, so
         // even an exclusion there does not apply.
         auto* z = f.add_exclude_geo();
         z->set_lat(50.1);
         z->set_lon(8.7);
       }, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    data::NodeFilter f;
    tc.fill(f);
    EXPECT_EQ(matchesNodeFilter(n.get(), &f), tc.hit);
  }
  struct Name {
    const char* in;
    const char* key;
  };
  // Exactly two trailing ASCII digits are cut: "fra01" gives "fra" and "fra123" gives "fra1",
  // while "fra1" has a single digit and stays. Digits of other scripts are kept. Filter names are
  // compared with this key, which is why "fra" hits fra01 and the full name does not.
  for (const Name& c : {Name{"fra01", "fra"}, {"fra1", "fra1"}, {"fra123", "fra1"}, {"01", ""}, {"a", "a"},
                        {"x٠١", "x٠١"}}) {
    EXPECT_EQ(nodeNameKey(c.in), c.key) << c.in;
  }
}

// Folding maps one character to one character. The Kelvin sign equals k and both small forms of
// sigma match the capital, but ß does not equal SS, since that would change the length.
TEST(RelayChoiceTest, CaseFoldingAndCities) {
  struct Fold {
    const char* a;
    const char* b;
    bool equal;
  };
  for (const Fold& f : {Fold{"Straße", "STRASSE", false}, {"ǅ", "ǆ", true}, {"K", "k", true},  // Kelvin sign
                        {"Σ", "ς", true}, {"abc", "ABC", true}, {"abc", "abd", false}, {"", "", true}, {"a", "", false}}) {
    EXPECT_EQ(equalFold(f.a, f.b), f.equal) << f.a << " " << f.b;
  }
  auto n = MakeNode("id7", "DE", 1, 2);
  n->set_name("Fra-1");
  (*n->mutable_city())["en"] = "Frankfurt";
  // This node gets no city, so its name stands in for one and is matched in any case. The first
  // node has a city, and its name must match exactly.
  auto nameless = MakeNode("id8", "DE", 1, 2);
  nameless->set_name("Zürich-Edge");
  struct City {
    const char* selected;
    const data::Node* node;
    bool match;
  };
  // A selected value hits on the city in any case, or on the exact name or id. An empty selection
  // and a null node give false.
  for (const City& c : {City{"frankfurt", n.get(), true}, {"FRANKFURT", n.get(), true}, {"Fra-1", n.get(), true},
                        {"fra-1", n.get(), false}, {"id7", n.get(), true}, {"", n.get(), false},
                        {"frankfurt", nullptr, false}, {"ZÜRICH-EDGE", nameless.get(), true}}) {
    EXPECT_EQ(citySelectionMatchesNode(c.selected, c.node), c.match) << c.selected;
  }
  EXPECT_EQ(nodeLocalizedCityKey(n.get()), "frankfurt");
  EXPECT_EQ(nodeLocalizedCityKey(nullptr), "");
}

// A selection is compared more strictly than a group filter: region "EU" does not match a node in
// "eu". An empty list in the current mode accepts the node, and a node id may also hold the node's
// name.
TEST(RelayChoiceTest, SelectionMatchesAndLabels) {
  auto n = MakeNode("n1", "DE", 1, 2);
  n->set_name("fra01");
  n->set_region("eu");
  struct Case {
    data::RoutingMode mode;
    std::function<void(data::ProfileState&)> fill;
    bool match;
  };
  const Case cases[] = {
      {data::ROUTING_MODE_REGIONAL, [](auto&) {}, true},
      {data::ROUTING_MODE_REGIONAL, [](auto& s) { s.add_regions("eu"); }, true},
      {data::ROUTING_MODE_REGIONAL, [](auto& s) { s.add_regions("EU"); }, false},
      {data::ROUTING_MODE_COUNTRY, [](auto& s) { s.add_countries("NL"); }, false},
      {data::ROUTING_MODE_COUNTRY, [](auto& s) { s.add_countries("DE"); }, true},
      {data::ROUTING_MODE_NODE, [](auto& s) { s.set_node_id("fra01"); }, true},
      {data::ROUTING_MODE_NODE, [](auto& s) { s.set_node_id("n2"); }, false},
      {data::ROUTING_MODE_DIRECT, [](auto&) {}, false},
      {data::ROUTING_MODE_GLOBAL, [](auto&) {}, true},
  };
  for (const auto& tc : cases) {
    // A fresh state for each case, since the fields are repeated lists and entries from an earlier
    // case would stay in them.
    data::ProfileState s;
    s.set_mode(tc.mode);
    tc.fill(s);
    EXPECT_EQ(nodeMatchesProfileSelection(n.get(), &s), tc.match) << s.ShortDebugString();
  }
  data::ProfileState s;
  s.set_mode(data::ROUTING_MODE_CITY);
  s.add_cities("Frankfurt");
  s.add_cities("a\"b\\c\n");
  s.add_regions("eu");
  // The log form quotes and escapes each entry, so a line break inside a city name cannot split a
  // log line. The label checked below keeps the raw text, because it becomes the detail of an
  // issue.
  EXPECT_EQ(profileSelectionLog(&s),
            R"(mode=3 countries=[] cities=["Frankfurt" "a\"b\\c\n"] regions=["eu"] node_id="")");
  EXPECT_EQ(profileSelectionLog(nullptr), "mode=nil");
  EXPECT_EQ(profileSelectionLabel(&s), "Frankfurt, a\"b\\c\n");
  // The mode is left unset, so the label follows from which lists are filled: countries are used
  // and the region beside them is left out.
  data::ProfileState countries;
  countries.add_countries("DE");
  countries.add_countries("NL");
  countries.add_regions("eu");
  EXPECT_EQ(profileSelectionLabel(&countries), "DE, NL");
}

// With one candidate there is nothing to compare, so neither the latency line is logged nor the
// recent relay hook asked. The route, server version and info line must still be filled in.
TEST(RelayChoiceTest, OneCandidateSkipsTheComparisonAndTheRecentRelay) {
  for (int n : {1, 2}) {
    ChoiceWorld w;
    TwoRelays(w);
    // Removes b, so a is the single candidate; its route stays stored.
    if (n == 1) w.nodes.pop_back();
    int recent = 0;
    // Returns the relay already chosen, so the hook's call can be counted without changing the
    // result.
    w.hooks.keep_recent_relay = [&](const std::string& profile, const Socksaddr&, const std::string&, const NodeList&,
                                    Ref<data::Node> chosen, const Ref<data::ProfileState>&) {
      EXPECT_EQ(profile, "p1");
      ++recent;
      return chosen;
    };
    auto c = w.Chooser();
    auto m = Conn();
    c->FindBestNode(m);
    ASSERT_NE(m.Node, nullptr);
    EXPECT_EQ(m.Node->id(), n == 1 ? "a" : "b");
    EXPECT_EQ(recent, n == 1 ? 0 : 1);
    EXPECT_EQ(w.log->Containing(Level::kDebug, "find-node: pick latency=").size(), n == 1 ? 0u : 1u);
    EXPECT_EQ(m.ServerVersion, w.version);
    ASSERT_NE(m.RelayRoute, nullptr);
    // Takes the last matching line and compares it whole, so a change in the format or order of
    // its fields shows up here. The latency is 20 ms for a and 10 ms for b.
    EXPECT_EQ(w.log->Containing(Level::kInfo, "find-node: relay=").back(),
              std::string("find-node: relay=") + m.Node->id() + " id=" + m.Node->id() +
                  " relay_ip=203.0.113.9 path=198.51.100.1 dest=93.184.216.34:443 routes=1 latency=" +
                  (n == 1 ? "20ms" : "10ms"));
  }
}

// Walks through the ways a choice can end without a complete result: no measured route, a
// selection without a usable relay, a policy that takes the route away, and no server version.
TEST(RelayChoiceTest, NoRelayNoRouteAndNoServerVersion) {
  ChoiceWorld w;
  // Added without a measurement, so the node passes its own checks but has no route to offer.
  w.Add(MakeNode("a", "DE", 50.1, 8.7));
  auto c = w.Chooser();
  // No route at all: no candidate.
  auto m = Conn();
  c->FindBestNode(m);
  EXPECT_EQ(m.Node, nullptr);
  EXPECT_EQ(m.RelayIssue, (adapter::RelayIssue{"no_relay_available", ""}));
  EXPECT_EQ(w.log->Containing(Level::kWarn, "find-node: no relay matched mode=0 ").size(), 1u);
  // Selection mode: the label is the detail.
  auto sel = Conn();
  auto s = State(data::ROUTING_MODE_COUNTRY);
  s->add_countries("DE");
  sel.ProfileState = s;
  c->FindBestNode(sel);
  EXPECT_EQ(sel.RelayIssue, (adapter::RelayIssue{"no_relay_available", "DE"}));

  // A relay whose route the domestic policy empties: "no_route".
  w.Measure("a", 20);
  w.hooks.domestic_route_policy = [&](Ref<data::RelayRoute> r, const data::ProfileState*, const Socksaddr&) {
    return w.calls.empty() ? r : nullptr;
  };
  auto c2 = w.Chooser();
  // The policy hook reads w.calls when it runs, so this entry switches it on and the later clear()
  // switches it off, with no need for a new chooser.
  w.calls.push_back("policy off");
  auto m2 = Conn();
  c2->FindBestNode(m2);
  EXPECT_EQ(m2.Node, nullptr);  // the filter saw no route either
  w.calls.clear();
  auto m3 = Conn();
  c2->FindBestNode(m3);
  EXPECT_NE(m3.Node, nullptr);
  EXPECT_TRUE(m3.RelayIssue.Code.empty());

  // Without a server version: the node, no route, no issue.
  w.version = nullptr;
  auto c3 = w.Chooser();
  auto m4 = Conn();
  c3->FindBestNode(m4);
  ASSERT_NE(m4.Node, nullptr);
  EXPECT_EQ(m4.RelayRoute, nullptr);
  EXPECT_EQ(m4.ServerVersion, nullptr);
  EXPECT_TRUE(m4.RelayIssue.Code.empty());
}

// Both relays are measured, but neither matches the city Berlin. With the hook holding rejected
// connections, the result is an issue that names the selection instead of a relay outside it.
TEST(RelayChoiceTest, RejectHoldGivesNoRelay) {
  ChoiceWorld w;
  TwoRelays(w);
  w.hooks.hold_rejected = [](const adapter::InboundContext&) { return true; };
  auto c = w.Chooser();
  auto m = Conn();
  auto s = State(data::ROUTING_MODE_CITY);
  s->add_cities("Berlin");
  m.ProfileState = s;
  c->FindBestNode(m);
  EXPECT_EQ(m.Node, nullptr);
  EXPECT_EQ(m.RelayIssue, (adapter::RelayIssue{"no_relay_available", "Berlin"}));
}

// NextRelay adds the current relay to the excluded list and chooses again among the rest, so the
// order follows latency: b at 10 ms, a at 20 ms, c at 30 ms.
TEST(RelayChoiceTest, NextRelayTriesTheOthers) {
  ChoiceWorld w;
  TwoRelays(w);
  w.Add(MakeNode("c", "FR", 48.8, 2.3));
  w.Measure("c", 30);
  auto c = w.Chooser();
  auto none = Conn();
  // A context without a chosen relay has nothing to move on from, so the call returns false and
  // excludes nothing.
  EXPECT_FALSE(c->NextRelay(none));
  EXPECT_TRUE(none.ExcludeRelays.empty());

  auto m = Conn();
  c->FindBestNode(m);
  ASSERT_EQ(m.Node->id(), "b");
  EXPECT_TRUE(c->NextRelay(m));
  EXPECT_EQ(m.Node->id(), "a");
  EXPECT_TRUE(c->NextRelay(m));
  EXPECT_EQ(m.Node->id(), "c");  // one candidate left: taken as it is
  // The last relay is excluded too, even though none follows. The context then has no node and
  // carries the issue, and callers can stop on the false return.
  EXPECT_FALSE(c->NextRelay(m));
  EXPECT_EQ(m.ExcludeRelays, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(m.Node, nullptr);
  EXPECT_EQ(m.RelayIssue.Code, "no_relay_available");
  EXPECT_EQ(w.log->Containing(Level::kInfo, "find-node: relay b did not connect; trying a in mode=0 ").size(), 1u);
  auto warn = w.log->Containing(Level::kWarn, "find-node: relay c did not connect and no other relay in ");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("has a route (tried 3)"), std::string::npos) << warn[0];
}

// UDP traffic may begin on a path measured for TCP while a UDP measurement is requested. The route
// is handed out as a copy tagged with the UDP key.
TEST(RelayChoiceTest, UDPStartsOnTheTCPRouteUnderTheUDPKey) {
  ChoiceWorld w;
  w.Add(MakeNode("a", "DE", 50.1, 8.7));
  // The TCP route carries UDP too, so the filter passes it; the UDP key
  // holds nothing.
  w.Measure("a", 20, "-ipv4-tcp");
  // Writes each request down as relay id, limit in milliseconds and " forced" if set, so "a 2000"
  // is an unforced request with a limit of 2 s.
  w.hooks.refresh_relay_route = [&](const std::string& id, runtime::Duration limit, bool force) {
    w.calls.push_back(id + " " + std::to_string(limit / 1ms) + (force ? " forced" : ""));
  };
  auto c = w.Chooser();
  auto m = Conn();
  m.Network = "udp";
  // The filter reads the UDP key: nothing there, so no candidate.
  c->FindBestNode(m);
  EXPECT_EQ(m.Node, nullptr);
  // The start route: asked directly for a chosen relay.
  auto route = c->relayRouteToStartOn("a", m, m.ProfileState.load().get());
  ASSERT_NE(route, nullptr);
  // The tag names the UDP key although the paths come from the TCP entry, so it is a changed copy;
  // the stored route keeps its own tag.
  EXPECT_EQ(route->tag(), "a-ipv4-udp");
  EXPECT_EQ(route->routes_size(), 1);
  EXPECT_EQ(w.routes.Load("a-ipv4-tcp")->tag(), "a");  // the stored one is not changed
  EXPECT_EQ(w.calls, (std::vector<std::string>{"a 2000"}));
  // Through the choice: a selection whose relays the recovery names
  // without a UDP route starts on the TCP one.
  w.hooks.recover_selection_relays = [&](const Socksaddr&, const std::string&, const Ref<data::ProfileState>&,
                                         const Ref<data::Profile>&) { return w.nodes; };
  // Drops the request recorded by the direct call, so the final check sees just what the choice
  // itself asked for.
  w.calls.clear();
  auto c2 = w.Chooser();
  auto s = State(data::ROUTING_MODE_COUNTRY);
  s->add_countries("DE");
  m.ProfileState = s;
  c2->FindBestNode(m);
  ASSERT_NE(m.Node, nullptr);
  ASSERT_NE(m.RelayRoute, nullptr);
  EXPECT_EQ(m.RelayRoute->tag(), "a-ipv4-udp");
  EXPECT_TRUE(m.RelayIssue.Code.empty());
  EXPECT_EQ(w.calls, (std::vector<std::string>{"a 2000"}));
}

// Paths with a loss of 100 or more, or without a latency, are left out of the answer. If nothing
// remains the result is null, and if nothing had to go the stored route itself is returned.
TEST(RelayChoiceTest, GetRelayRouteDropsUnusablePaths) {
  ChoiceWorld w;
  w.Add(MakeNode("a", "DE", 1, 2));
  auto c = w.Chooser();
  // A path shape starts with loss and latency, so these two paths lose 100 and 150 percent and
  // neither is usable.
  w.routes.Store("a-ipv4-tcp", MakeRoute("a", {{100, 10}, {150, 20}}));
  EXPECT_EQ(c->GetRelayRoute("a", Dest("1.2.3.4"), "tcp"), nullptr);
  auto mixed = MakeRoute("a", {{0, 10}, {0, 0}});
  w.routes.Store("a-ipv4-tcp", mixed);
  // The upper-case network name finds the key stored with "tcp". The second path has latency 0 and
  // is dropped, which forces a copy: the answer has one path while the stored route keeps two.
  auto got = c->GetRelayRoute("a", Dest("1.2.3.4"), "TCP");
  ASSERT_NE(got, nullptr);
  EXPECT_NE(got, mixed);
  EXPECT_EQ(got->routes_size(), 1);
  EXPECT_EQ(mixed->routes_size(), 2);
  // A loss of 5 percent is still usable, so nothing is dropped and the same pointer comes back.
  auto good = MakeRoute("a", {{0, 10}, {5, 20}});
  w.routes.Store("a-ipv4-tcp", good);
  EXPECT_EQ(c->GetRelayRoute("a", Dest("1.2.3.4"), "tcp"), good);
  // IPv6 destinations: the IPv6 key with a usable path, else the IPv4 key
  // for a relay with an IPv6 address.
  EXPECT_EQ(c->GetRelayRoute("a", Dest("2001:db8::1"), "tcp"), nullptr);
  // The chooser sees this change because the test edits the very node object held in the world.
  // From here on the relay may serve IPv6 destinations over its IPv4 route.
  std::const_pointer_cast<data::Node>(w.nodes[0])->set_ipv6("2001:db8::9");
  EXPECT_EQ(c->GetRelayRoute("a", Dest("2001:db8::1"), "tcp"), good);
  auto v6 = MakeRoute("a", {{0, 7}});
  w.routes.Store("a-ipv6-tcp", v6);
  EXPECT_EQ(c->GetRelayRoute("a", Dest("2001:db8::1"), "tcp"), v6);
}

// The best path has the lowest latency in whole milliseconds, and the higher score decides a tie.
// With 10 ms scored 5 and 9 the result is 9, but a path of 9 ms scored 1 beats one of 10 ms scored
// 5.
TEST(RelayChoiceTest, BestPathAndCarriage) {
  struct Case {
    // The values are loss, latency, an optional latency that replaces it (30 with 12 counts as
    // 12), score, and whether TCP and UDP are carried. A latency of 0.4 rounds to 0 and counts as
    // unmeasured, while 10.5 becomes 11.
    std::vector<PathShape> paths;
    std::optional<int32_t> latency;
    int32_t score;
  };
  const Case cases[] = {
      {{}, {}, 0},
      {{{100, 10}}, {}, 0},
      {{{0, 0.4f}}, {}, 0},
      {{{0, 10.5f}}, 11, 0},
      {{{0, 30, 12}}, 12, 0},
      {{{0, 10, 0, 5}, {0, 10, 0, 9}, {0, 10, 0, 9}}, 10, 9},
      {{{0, 10, 0, 5}, {0, 9, 0, 1}}, 9, 1},
  };
  for (const auto& tc : cases) {
    auto r = MakeRoute("a", tc.paths);
    auto best = bestPathOf(r.get());
    ASSERT_EQ(best.has_value(), tc.latency.has_value()) << r->ShortDebugString();
    if (best) {
      EXPECT_EQ(best->latency, *tc.latency);
      EXPECT_EQ(best->score, tc.score);
    }
  }
  EXPECT_EQ(relayRouteLatencyLabel(nullptr), "-");
  EXPECT_EQ(relayRouteLatencyLabel(MakeRoute("a", {{0, 41.6f}}).get()), "42ms");
  // The last two values say that the path carries TCP but not UDP. Any case of the network name
  // works, and a network that is neither of the two is refused.
  auto tcp_only = MakeRoute("a", {{0, 10, 0, 0, true, false}});
  EXPECT_TRUE(relayRouteCarries(tcp_only.get(), "TCP"));
  EXPECT_FALSE(relayRouteCarries(tcp_only.get(), "udp"));
  EXPECT_FALSE(relayRouteCarries(tcp_only.get(), "icmp"));
  EXPECT_FALSE(relayRouteCarries(nullptr, "tcp"));
}

// Distances and the choice near the destination.

TEST(RelayChoiceTest, Haversine) {
  EXPECT_DOUBLE_EQ(haversineDistance(50, 8, 50, 8), 0);
  // Half the circumference for an earth radius of 6371 km, about 20015.09 km, is the largest
  // distance the function can give.
  EXPECT_NEAR(haversineDistance(0, 0, 0, 180), M_PI * 6371, 1e-6);
  EXPECT_NEAR(haversineDistance(0, 0, 0, 180), 20015.09, 0.01);
  EXPECT_NEAR(haversineDistance(51.5074, -0.1278, 48.8566, 2.3522), 343.6, 0.5);
}

// An inverse sine or a square root of one minus h gives NaN once rounding pushes h above 1.
// EXPECT_NEAR fails on NaN, so these pairs guard the upper bound.
TEST(RelayChoiceTest, HaversineOfAntipodesIsHalfTheGlobe) {
  // Pairs whose h rounds to just above 1.
  const double pairs[][4] = {{-82, -179, 82, 1}, {-82, -172, 82, 8}, {82, 22, -82, -158}};
  for (const auto& p : pairs) {
    SCOPED_TRACE(::testing::Message() << p[0] << "," << p[1] << " to " << p[2] << "," << p[3]);
    EXPECT_NEAR(haversineDistance(p[0], p[1], p[2], p[3]), M_PI * 6371, 1e-6);
  }
}

// A node n km east of (0, 0) on the equator.
std::shared_ptr<data::Node> East(const std::string& id, double km, const std::string& country = "XX") {
  // One degree on the equator is about 111.19 km, so 100 km becomes a longitude of about 0.9. The
  // tiny latitude stands in for 0, which would make the node count as having no location.
  return MakeNode(id, country, 1e-9, km / (M_PI * 6371 / 180));
}

// The results fit a reach of 250 km around the destination, or 250 km beyond the nearest relay
// when none is that close. With 249 km the relay at 499 stays out; with 251 km the limit is 501,
// so 500 is in and 502 is out.
TEST(RelayChoiceTest, NearDestinationReach) {
  auto ids = [](const NodeList& l) {
    std::vector<std::string> out;
    for (const auto& n : l) out.push_back(n->id());
    return out;
  };
  struct Case {
    std::vector<double> km;
    std::vector<std::string> near;
  };
  const Case cases[] = {
      {{300, 100, 260}, {"n1"}},
      {{400, 640, 660}, {"n0", "n1"}},
      {{249, 499}, {"n0"}},
      {{251, 500, 502}, {"n0", "n1"}},
  };
  for (const auto& tc : cases) {
    NodeList nodes;
    for (size_t i = 0; i < tc.km.size(); ++i) nodes.push_back(East("n" + std::to_string(i), tc.km[i]));
    // A node without a location and a null entry are added to each case; neither may appear in the
    // result or disturb the search for the nearest.
    nodes.push_back(MakeNode("nowhere", "XX", 0, 0));
    nodes.push_back(nullptr);
    EXPECT_EQ(ids(filterNodesNearDestination(nodes, 0, 0)), tc.near) << ::testing::PrintToString(tc.km);
  }
  EXPECT_TRUE(filterNodesNearDestination({MakeNode("z", "XX", 0, 0)}, 0, 0).empty());
  // Sorting puts located relays first by distance and those without a location behind them in
  // their given order. Null entries are dropped, so a result may be shorter than its input.
  NodeList mixed = {MakeNode("far0", "XX", 0, 0), East("b", 300), nullptr, East("a", 100), MakeNode("far1", "XX", 0, 0)};
  EXPECT_EQ(ids(relaysByDistance(mixed, 0, 0)), (std::vector<std::string>{"a", "b", "far0", "far1"}));
}

// Measured relays near the destination come first, by latency, then score, then list order. If
// none is measured, the nearest one is refreshed and looked at again, then the nearest measured
// relay of the whole list is taken, and finally the nearest without any measurement.
TEST(RelayChoiceTest, ChoiceRulesNearTheDestination) {
  auto a = East("a", 10), b = East("b", 20), c = East("c", 900);
  std::map<std::string, BestPath> measured;
  // Looks into a map captured by reference, so a case, or a refresh while it runs, changes what
  // the choice sees.
  RelayMeasure measure = [&](const data::Node& n) -> std::optional<BestPath> {
    auto it = measured.find(n.id());
    return it == measured.end() ? std::nullopt : std::optional<BestPath>(it->second);
  };
  std::vector<std::string> refreshed;
  RelayRefresh refresh = [&](const data::Node& n) { refreshed.push_back(n.id()); };
  struct Case {
    std::map<std::string, BestPath> measured;
    bool with_refresh;
    const char* node;
    const char* reason;
    std::vector<std::string> refreshed;
  };
  const Case cases[] = {
      {{{"a", {30, 1}}, {"b", {20, 1}}}, true, "b", "", {}},
      {{{"a", {20, 1}}, {"b", {20, 2}}}, true, "b", "", {}},
      {{{"a", {20, 2}}, {"b", {20, 2}}}, true, "a", "", {}},
      {{{"c", {5, 0}}}, true, "c", "nothing near the server ready; nearest measured", {"a"}},
      {{{"c", {5, 0}}}, false, "c", "nothing near the server ready; nearest measured", {}},
      {{}, true, "a", "nothing measured; nearest", {"a"}},
  };
  for (const auto& tc : cases) {
    measured = tc.measured;
    refreshed.clear();
    // An empty function stands for a caller that cannot refresh. The choice must then skip that
    // step, and the list of refreshed relays stays empty.
    auto got = chooseRelayNearDestination({a, b}, {a, b, c}, measure, tc.with_refresh ? refresh : RelayRefresh());
    ASSERT_NE(got.node, nullptr);
    EXPECT_EQ(got.node->id(), tc.node);
    EXPECT_EQ(got.reason, tc.reason);
    EXPECT_EQ(refreshed, tc.refreshed);
  }
  // A measurement stored while the refresh ran counts.
  measured.clear();
  // The refresh stores 40 ms for b, so the near relays must be read again after it. Without that
  // second look the answer would be a, the nearest, with nothing measured.
  auto got = chooseRelayNearDestination({a, b}, {a, b, c}, measure,
                                        [&](const data::Node&) { measured["b"] = {40, 0}; });
  EXPECT_EQ(got.node->id(), "b");
  EXPECT_EQ(got.reason, "measured near the server");
  // Empty lists give no node rather than an error.
  EXPECT_EQ(chooseRelayNearDestination({}, {}, measure, refresh).node, nullptr);
}

// Relays in the destination's country are taken first, whatever the case of the code, and narrowed
// to the near ones. Without a relay there the whole list is used, and without a location the near
// list is not narrowed at all.
TEST(RelayChoiceTest, ClusterAndLocationOfTheDestination) {
  ChoiceWorld w;
  // The destination 192.0.2.7 in country YY near (0, 0): a foreign relay 50 km
  // away, two of YY at 100 and 600 km.
  w.reader->Place("192.0.2.7", "YY", 0, 0.001f);
  w.reader->Place("192.0.2.8", "ZZ", 0, 0.001f);
  w.reader->Place("192.0.2.9", "YY", 0, 0);
  NodeList nodes = {East("foreign", 50, "XX"), East("yy100", 100, "yy"), East("yy600", 600, "YY")};
  w.nodes = nodes;
  auto c = w.Chooser();
  auto ids = [](const NodeList& l) {
    std::vector<std::string> out;
    for (const auto& n : l) out.push_back(n->id());
    return out;
  };
  auto cl = c->destinationRelayCluster(nodes, Dest("192.0.2.7"));
  EXPECT_EQ(ids(cl.country), (std::vector<std::string>{"yy100", "yy600"}));
  // yy600 lies outside the reach of 250 km around the destination, so only yy100 remains.
  EXPECT_EQ(ids(cl.near), (std::vector<std::string>{"yy100"}));
  cl = c->destinationRelayCluster(nodes, Dest("192.0.2.8"));  // no relay of ZZ
  EXPECT_EQ(ids(cl.country), ids(nodes));
  EXPECT_EQ(ids(cl.near), (std::vector<std::string>{"foreign", "yy100"}));
  for (const char* unknown : {"198.51.100.1", "192.0.2.9"}) {  // no record; exactly 0, 0
    cl = c->destinationRelayCluster(nodes, Dest(unknown));
    EXPECT_EQ(ids(cl.near), ids(nodes)) << unknown;
  }
  // Switched off on the world while c stays in use, so this also shows that the chooser asks for
  // the router at each call.
  w.router = false;
  cl = c->destinationRelayCluster(nodes, Dest("192.0.2.7"));
  EXPECT_EQ(ids(cl.near), ids(nodes));
  w.router = true;

  // The choice: only yy600 measured, so near yy100 is re-measured in the
  // background and yy600 is the nearest measured.
  w.Measure("yy600", 50);
  w.Measure("foreign", 5);
  w.hooks.refresh_relay_route = [&](const std::string& id, runtime::Duration limit, bool force) {
    w.calls.push_back(id + " " + std::to_string(limit / 1ms) + (force ? " forced" : ""));
  };
  auto c2 = w.Chooser();
  auto chosen = c2->pickBestRelayNearDestination(nodes, "tcp", nullptr, Dest("192.0.2.7"));
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->id(), "foreign");  // all sorted by distance: foreign (50 km) is the nearest measured
  EXPECT_EQ(w.calls, (std::vector<std::string>{"yy100 2000"}));
  EXPECT_EQ(w.log->Containing(Level::kDebug,
                              "find-node: nothing near the server ready; nearest measured relay=foreign dest=192.0.2.7:443")
                .size(),
            1u);
  // Without a location: the lowest latency; a name has none.
  chosen = c2->pickBestRelayNearDestination(nodes, "tcp", nullptr, Dest("198.51.100.1"));
  // Without a location the latency decides: foreign has 5 ms and yy600 has 50 ms.
  EXPECT_EQ(chosen->id(), "foreign");
  // Both measured routes go, so the lookup by name has neither a location nor a latency to choose
  // by and returns null.
  w.routes.Delete("foreign-ipv4-tcp");
  w.routes.Delete("yy600-ipv4-tcp");
  Socksaddr named;
  named.Fqdn = "game.example";
  EXPECT_EQ(c2->pickBestRelayNearDestination(nodes, "tcp", nullptr, named), nullptr);
}

// The client's own coordinates are used when both are set, together with its own country.
// Otherwise country and position both come from the address lookup, so FR becomes SE in the second
// case. If the lookup fails the country is empty too.
TEST(RelayChoiceTest, ClientLocation) {
  testing::FixedReader reader;
  reader.Place("203.0.113.5", "SE", 59.3f, 18.1f);
  struct Case {
    const char* ip;
    float lat, lon;
    // False passes a null reader, which must lead to "not found" rather than a crash.
    bool with_reader;
    ClientGeo want;
  };
  const Case cases[] = {
      {"203.0.113.5", 48.8f, 2.3f, true, {"FR", true, 48.8f, 2.3f}},
      {"203.0.113.5", 0, 2.3f, true, {"SE", true, 59.3f, 18.1f}},
      {"203.0.113.5", 0, 0, false, {"", false, 0, 0}},
      {"not an ip", 0, 0, true, {"", false, 0, 0}},
      {"198.51.100.1", 0, 0, true, {"", false, 0, 0}},
  };
  for (const auto& tc : cases) {
    data::ClientInfo info;
    info.set_ip(tc.ip);
    info.set_country("FR");
    info.set_latitude(tc.lat);
    info.set_longitude(tc.lon);
    auto got = clientGeo(tc.with_reader ? &reader : nullptr, &info);
    EXPECT_EQ(got.country, tc.want.country) << tc.ip << " " << tc.lon;
    EXPECT_EQ(got.found, tc.want.found);
    EXPECT_FLOAT_EQ(got.latitude, tc.want.latitude);
    EXPECT_FLOAT_EQ(got.longitude, tc.want.longitude);
  }
  EXPECT_FALSE(clientGeo(&reader, nullptr).found);
}

// Name lookups.

struct DNSWorld : ChoiceWorld {
  // Relays ir (IR), lower-ir (ir), de (DE) and se (SE), each with a UDP
  // route; se's first path loses packets.
  DNSWorld() {
    Add(MakeNode("ir", "IR", 35.7, 51.4));
    Add(MakeNode("lower-ir", "ir", 36, 52));
    Add(MakeNode("de", "DE", 50.1, 8.7));
    Add(MakeNode("se", "SE", 59.3, 18.1));
    // Stored under the UDP key, which is the one a lookup on the udp network reads.
    for (const char* id : {"ir", "lower-ir", "de"}) Measure(id, 30, "-ipv4-udp");
    routes.Store("se-ipv4-udp", MakeRoute("se", {{5, 10}, {0, 12}}));
  }
  // No profile id is set, so the lookup goes to any suitable relay unless the test names a
  // profile.
  adapter::InboundContext Lookup() {
    adapter::InboundContext m;
    m.Network = "udp";
    m.Protocol = "dns";
    m.Destination = Dest("8.8.8.8", 53);
    return m;
  }
  // Puts the record into the world and also returns it. Coordinates left at 0 mean that the user's
  // position is unknown.
  std::shared_ptr<data::ClientInfo> Client(const std::string& country, float lat = 0, float lon = 0) {
    auto c = std::make_shared<data::ClientInfo>();
    c->set_country(country);
    c->set_latitude(lat);
    c->set_longitude(lon);
    client = c;
    return c;
  }
};

// Relays in IR and in the user's own country are avoided while others exist. With a known position
// the nearest wins; otherwise it is the first with a loss-free path, or else the first of the
// pool.
TEST(RelayChoiceTest, DNSRelayPool) {
  struct Case {
    const char* what;
    std::vector<std::string> nodes;  // kept of the world's, in order
    const char* country;
    float lat, lon;
    const char* chosen;
  };
  const Case cases[] = {
      {"nearest to the user, whatever its loss", {"ir", "lower-ir", "de", "se"}, "", 59, 18, "se"},
      {"no location: the first loss-free path", {"ir", "se", "de"}, "", 0, 0, "de"},
      {"no loss-free path: the first of the pool", {"ir", "se"}, "", 0, 0, "se"},
      {"lower-case ir passes the IR test", {"ir", "lower-ir"}, "", 0, 0, "lower-ir"},
      {"but not the own country's", {"ir", "lower-ir", "se"}, "IR", 0, 0, "se"},
      {"only own-country relays: used anyway", {"de"}, "de", 0, 0, "de"},
      {"only IR relays: used anyway", {"ir"}, "", 0, 0, "ir"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    DNSWorld w;
    // Erasing keeps the world's order, not the order written in the case: {"ir", "se", "de"} still
    // leaves ir, de, se. This matters where the first of the pool is chosen.
    std::erase_if(w.nodes, [&](const Ref<data::Node>& n) {
      return std::find(tc.nodes.begin(), tc.nodes.end(), n->id()) == tc.nodes.end();
    });
    w.Client(tc.country, tc.lat, tc.lon);
    auto c = w.Chooser();
    auto m = w.Lookup();
    c->FindBestNodeForDNS(m);
    ASSERT_NE(m.Node, nullptr);
    EXPECT_EQ(m.Node->id(), tc.chosen);
    EXPECT_EQ(m.ServerVersion, w.version);
    ASSERT_NE(m.RelayRoute, nullptr);
    EXPECT_EQ(w.log->Containing(Level::kDebug, "dns relay: any relay relay=" + std::string(tc.chosen) + " pool=").size(),
              1u);
  }
}

// A lookup with a profile id follows that profile's selection as long as its title and title state
// are on. The steps share one chooser and edit the stored records between calls, so their order
// matters.
TEST(RelayChoiceTest, DNSOfAProfile) {
  DNSWorld w;
  auto title = std::make_shared<data::Title>();
  title->set_id("t1");
  title->set_enabled(true);
  auto profile = std::make_shared<data::Profile>();
  profile->set_id("p1");
  profile->set_title_id("t1");
  profile->set_route_action("route");
  (*profile->mutable_name())["de"] = "Spiel";
  // The title is stored beside its profile, and both are found through the id carried by the
  // lookup.
  w.profiles["p1"] = {profile, title};
  auto ts = std::make_shared<data::TitleState>();
  ts->set_active(true);
  w.title_states["t1"] = ts;
  auto state = State(data::ROUTING_MODE_COUNTRY);
  state->add_countries("SE");
  w.states["p1"] = state;
  auto c = w.Chooser();
  auto m = w.Lookup();
  m.DNSProfileID = "p1";
  c->FindBestNodeForDNS(m);
  ASSERT_NE(m.Node, nullptr);
  EXPECT_EQ(m.Node->id(), "se");
  // The profile has just a German name, and that is what the line shows. A pool of 1 means the
  // country selection was applied before the choice.
  EXPECT_EQ(w.log->Containing(Level::kDebug, "dns relay: profile Spiel relay=se pool=1").size(), 1u);

  // Nothing of the selection: the issue, no relay.
  state->set_countries(0, "US");
  // A new context is needed because the previous one already holds a relay and would hide a
  // failure to choose.
  auto none = w.Lookup();
  none.DNSProfileID = "p1";
  c->FindBestNodeForDNS(none);
  EXPECT_EQ(none.Node, nullptr);
  EXPECT_EQ(none.RelayIssue, (adapter::RelayIssue{"no_relay_available", "US"}));
  EXPECT_EQ(w.log->Containing(Level::kDebug, "dns relay: profile Spiel has no relay ready in mode=2 ").size(), 1u);

  // Direct mode: no relay and no issue.
  w.states["p1"] = State(data::ROUTING_MODE_DIRECT);
  auto direct = w.Lookup();
  direct.DNSProfileID = "p1";
  c->FindBestNodeForDNS(direct);
  EXPECT_EQ(direct.Node, nullptr);
  EXPECT_TRUE(direct.RelayIssue.Code.empty());

  // An inactive title state: the lookup is not the profile's.
  ts->set_active(false);
  // The saved state is still in direct mode here, and yet a relay is found. The title state is
  // therefore decisive before the mode is.
  auto any = w.Lookup();
  any.DNSProfileID = "p1";
  c->FindBestNodeForDNS(any);
  ASSERT_NE(any.Node, nullptr);
  EXPECT_EQ(w.log->Containing(Level::kDebug, "dns relay: any relay relay=").size(), 1u);
}

// When no relay has a route, the pool is filled from the nodes' flags alone and keeps the node
// order. A content delivery node is accepted without the relay flag, while full, non-public and
// plain non-relay nodes stay out.
TEST(RelayChoiceTest, AnyRelayPoolWithoutRoutes) {
  DNSWorld w;
  for (const auto& id : {"ir", "lower-ir", "de", "se"}) w.routes.Delete(std::string(id) + "-ipv4-udp");
  const uint32_t r = testing::kRelayNode;
  w.Add(MakeNode("cdn", "FR", 1, 1, (r & ~data::NODE_FLAG_RELAY) | data::NODE_FLAG_CONTENT_DELIVERY));
  w.Add(MakeNode("full", "FR", 1, 1, r | data::NODE_FLAG_FULL_CAPACITY));
  w.Add(MakeNode("private", "FR", 1, 1, r & ~data::NODE_FLAG_PUBLIC));
  w.Add(MakeNode("edge", "FR", 1, 1, r & ~data::NODE_FLAG_RELAY));
  auto c = w.Chooser();
  // An empty network name is accepted; there are no routes left that it could select.
  auto pool = c->anyRelayPool(Dest("8.8.8.8", 53), "");
  std::vector<std::string> ids;
  for (const auto& n : pool) ids.push_back(n->id());
  EXPECT_EQ(ids, (std::vector<std::string>{"ir", "lower-ir", "de", "se", "cdn"}));
  w.nodes.clear();
  EXPECT_TRUE(c->anyRelayPool(Dest("8.8.8.8", 53), "udp").empty());
  // Exactly one line: the earlier call found a pool and must not have logged this.
  EXPECT_EQ(w.log->Containing(Level::kDebug, "dns relay: no relay usable for 8.8.8.8:53").size(), 1u);
}

// Leg shortage.

TEST(LegShortageTest, QuickOptimisations) {
  // Declared before the LegShortage that uses it through a pointer, so it is destroyed after it.
  runtime::FakeClock clock;
  auto log = std::make_shared<common::logger::testing::RecordingLogger>();
  std::vector<std::string> runs;
  bool optimizing = false;
  LegShortageHooks h;
  h.clock = &clock;
  h.logger = log;
  // Reads the local flag at each call, which lets the test start and end an optimisation without
  // building a new object.
  h.optimize_running = [&] { return optimizing; };
  h.refresh_relay_route = [&](const std::string& id, runtime::Duration limit, bool force) {
    runs.push_back(id + " " + std::to_string(limit / 1ms) + (force ? " forced" : ""));
  };
  LegShortage legs(h);
  struct Tag {
    const char* tag;
    const char* relay;
  };
  // One address family and network suffix is cut from the end to get the relay id, so
  // "x-ipv4-udp-ipv6-tcp" gives "x-ipv4-udp". A tag without a suffix is used whole, and one that
  // is just a suffix leaves an empty id and starts nothing.
  for (const Tag& t : {Tag{"abc-ipv6-tcp", "abc"}, {"r1-ipv4-udp", "r1"}, {"r2-ipv4-tcp", "r2"},
                       {"r3-ipv6-udp", "r3"}, {"bare", "bare"}, {"-ipv4-udp", ""}, {"x-ipv4-udp-ipv6-tcp", "x-ipv4-udp"}}) {
    runs.clear();
    legs.LegsRunningOut(t.tag, "has no leg left");
    // The first character is the terminator when the expected relay is empty, which here means
    // that no run is expected.
    EXPECT_EQ(runs, t.relay[0] ? std::vector<std::string>{std::string(t.relay) + " 2000 forced"}
                               : std::vector<std::string>{})
        << t.tag;
  }
  EXPECT_EQ(log->Containing(Level::kInfo, "routes: quick optimize of relay abc: a session has no leg left").size(), 1u);

  runs.clear();
  legs.LegsRunningOut("abc-ipv4-tcp", "is down to its last leg");  // 0 s after: the same relay
  // The wait belongs to the relay and not to the tag: the run came from the ipv6-tcp tag and still
  // blocks the ipv4-udp one. At 179 s it is too early; one more second makes 180 s and the next
  // run starts.
  clock.Advance(179s);
  legs.LegsRunningOut("abc-ipv4-udp", "is down to its last leg");
  EXPECT_TRUE(runs.empty());
  clock.Advance(1s);
  legs.LegsRunningOut("abc-ipv4-udp", "is down to its last leg");
  EXPECT_EQ(runs, (std::vector<std::string>{"abc 2000 forced"}));

  // During an optimisation nothing starts and the slot is not taken.
  runs.clear();
  // More than the 180 s wait, so the running optimisation is the sole reason why the next call
  // starts nothing.
  clock.Advance(200s);
  optimizing = true;
  legs.LegsRunningOut("abc-ipv4-udp", "has every leg silent");
  EXPECT_TRUE(runs.empty());
  optimizing = false;
  // Runs at the same clock time as the refused call, which shows that the refusal did not restart
  // the wait. def has a wait of its own and starts right after abc.
  legs.LegsRunningOut("abc-ipv4-udp", "has every leg silent");
  legs.LegsRunningOut("def-ipv4-udp", "has every leg silent");
  EXPECT_EQ(runs, (std::vector<std::string>{"abc 2000 forced", "def 2000 forced"}));
}

// Builds one record of the fuzz input: kind byte, length byte, body. The length is a single byte,
// so a body must stay within 255 bytes; a longer one would be cut and its rest read as further
// records.
std::string FuzzRecord(uint8_t kind, const std::string& body) {
  return std::string(1, static_cast<char>(kind)) + std::string(1, static_cast<char>(body.size())) + body;
}

// The fuzz function aborts when a property is broken, so a failure here ends the whole test
// process instead of marking one seed.
TEST(RelayChoiceFuzzSeeds, Replay) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "map fields do not parse under ThreadSanitizer here";
#endif
  auto a = MakeNode("fra01", "DE", 50.1, 8.7, testing::kRelayNode | data::NODE_FLAG_ROUTE_GAME_PACKET);
  (*a->mutable_city())["en"] = "Frankfurt";
  auto b = MakeNode("ams02", "NL", 52.4, 4.9);
  data::NodeFilter filter;
  filter.add_include_names("fra");
  filter.add_exclude_countries("nl");
  filter.add_include_geo()->set_radius_km(900);
  // The second path loses everything and must be left out of the route even though it has the
  // lower latency.
  const std::string route_a = MakeRoute("fra01", {{0, 12, 0, 3}, {100, 5}})->SerializeAsString();
  const std::string route_b = MakeRoute("ams02", {{0, 30, 25, 1, false, true}})->SerializeAsString();
  const std::string nodes = FuzzRecord(0, a->SerializeAsString()) + FuzzRecord(0, b->SerializeAsString());
  // The kind byte also picks the target. 18 modulo 4 is 2, a route; 18 >> 2 is 4, modulo two nodes
  // gives the first; 18 >> 4 is 1, the TCP key for IPv4. In the same way 6 stores b's route and 2
  // stores a's, both under the IPv4 UDP key.
  const std::string routes = FuzzRecord(18, route_a) + FuzzRecord(6, route_b) + FuzzRecord(2, route_a);
  // Seeds run from empty input to broken records. Literals with zero bytes are given an explicit
  // length, because a string built from the bare pointer would end at the first zero.
  const std::vector<std::string> seeds = {
      "",
      nodes,
      nodes + routes,
      nodes + routes + FuzzRecord(3, std::string("\x08\x02" "DE", 4)),
      nodes + routes + FuzzRecord(3, std::string("\x00\x03" "frankfurt", 11)),
      nodes + routes + FuzzRecord(3, std::string("\x00\x04\x01" "fra01", 8)),
      nodes + routes + FuzzRecord(1, filter.SerializeAsString()),
      nodes + routes + FuzzRecord(5, "\xff\xff\x01") + FuzzRecord(3, std::string("\x10\x0a\x02", 3)),
      FuzzRecord(0, "\x0a\x01x\x39\x00\x00\x00\x00\x00\x00\xf0\x7f") + FuzzRecord(2, route_a),
      std::string(40, '\x02'),
  };
  for (const auto& s : seeds) {
    // The function returns 0 whenever it gets to its end, so the real checks are those inside it.
    EXPECT_EQ(RelayChoiceFuzzOne(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
  }
}

}  // namespace
}  // namespace velkor::coordinator


namespace velkor::coordinator {
namespace {

// Relays in the user's own country are removed, whatever the case of the code, unless that would
// leave none or the country is unknown; then the list comes back as it was.
TEST(RelayChoiceTest, RelaysOutsideTheUsersCountry) {
  using testing::ChoiceWorld;
  using testing::MakeNode;
  struct Case {
    const char* what;
    const char* country;  // the client information's own field
    std::vector<std::string> in;
    std::vector<std::string> kept;
  } cases[] = {
      {"abroad kept", "de", {"a:DE", "b:NL", "c:FR"}, {"b", "c"}},
      {"all at home: unchanged", "DE", {"a:DE", "b:de"}, {"a", "b"}},
      {"country unknown: unchanged", "", {"a:DE", "b:NL"}, {"a", "b"}},
  };
  for (const auto& tc : cases) {
    ChoiceWorld w;
    auto info = std::make_shared<data::ClientInfo>();
    info->set_country(tc.country);
    w.client = info;
    NodeList nodes;
    // An entry is a one-letter id, a colon and the country: "a:DE" gives id "a" and country "DE".
    // The coordinates are 0 because this filter does not need a location.
    for (const auto& n : tc.in) nodes.push_back(MakeNode(n.substr(0, 1), n.substr(2), 0, 0));
    auto c = w.Chooser();
    std::vector<std::string> kept;
    for (const auto& n : c->relaysOutsideUserCountry(nodes)) kept.push_back(n->id());
    EXPECT_EQ(kept, tc.kept) << tc.what;
  }
}

}  // namespace
}  // namespace velkor::coordinator
