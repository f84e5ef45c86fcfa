/*
 * Checks the geographic relay rules against a small made-up world with a fake clock, a placed
 * country database and recorded callbacks. Each test adds relays, measures some of them, builds a
 * RelayGeo through GeoWorld::Geo and compares the returned ids and the exact log lines. Time moves
 * only when a test advances the clock, which makes the expiry of picks and notes repeatable. No
 * policy and no spawn callback are set, so domestic rules do not interfere and recovery tasks run
 * inline.
 */
#include "coordinator/relaygeo.h"

#include <gtest/gtest.h>

#include <cmath>

#include "coordinator/relaychoice_testing.h"

namespace velkor::coordinator {
namespace {

using namespace testing;
using common::logger::Level;

// Degrees of longitude on the equator for a distance.
double Deg(double km) { return km / (kEarthRadiusKm * M_PI / 180); }

const Socksaddr kGame = common::metadata::ParseSocksaddr("192.0.2.50:27015");

// A destination in DE at (50, 8), relays near it and far from it, the user
// in the east.
struct GeoWorld : ChoiceWorld {
  // RelayGeo holds only a raw pointer to the chooser, so the world owns it and must outlive the
  // RelayGeo.
  std::unique_ptr<RelayChooser> chooser;
  std::vector<std::string> refreshed;
  std::vector<std::string> warnings;
  std::vector<TrackedFlow> flows;

  GeoWorld() {
    reader->Place("192.0.2.50", "DE", 50, 8);
    auto info = std::make_shared<data::ClientInfo>();
    info->set_latitude(52);
    info->set_longitude(21);
    client = info;
  }
  std::shared_ptr<data::Node> Relay(const std::string& id, const std::string& country, double lat, double lon) {
    auto n = MakeNode(id, country, lat, lon);
    Add(n);
    return n;
  }
  // The callbacks read the world through this when they are called, so relays, routes and client
  // info changed after Geo still count. A second call replaces the chooser, which leaves a
  // RelayGeo from an earlier call with a dangling pointer; use one per world.
  RelayGeo Geo() {
    chooser = Chooser();
    RelayGeoSources s;
    s.clock = &clock;
    s.logger = log;
    s.chooser = chooser.get();
    s.nodes = [this] { return nodes; };
    s.client_info = [this] { return client; };
    s.country_reader = [this]() -> std::shared_ptr<geoip::Reader> { return reader; };
    s.has_router = [this] { return router; };
    s.stored_route = [this](std::string_view key) { return routes.Load(key); };
    // Builds the same key as Measure with the suffix "-ipv4-udp", so a measured relay "R" is found
    // under "R-ipv4-udp".
    s.store_key = [](std::string_view id, const Socksaddr&, std::string_view network) {
      return std::string(id) + "-ipv4-" + std::string(network);
    };
    s.recover_relay = [this](const std::string& id, runtime::Duration limit) {
      EXPECT_EQ(limit, std::chrono::seconds(2));
      refreshed.push_back(id);
    };
    // Key and line are stored together and without any limit, so a test can check both.
    s.warn_limited = [this](const std::string& key, std::string line) { warnings.push_back(key + " " + line); };
    s.preview_selection_rank = [](const data::Node& node, const data::ProfileState& state) {
      // The rank is the position of the first city that matches. A node matching none gets the
      // list size and so sorts behind all others.
      for (int i = 0; i < state.cities_size(); i++)
        if (citySelectionMatchesNode(state.cities(i), &node)) return i;
      return state.cities_size();
    };
    s.each_flow = [this](const std::function<void(const TrackedFlow&)>& visit) {
      for (const auto& f : flows) visit(f);
    };
    // Built directly in the caller's variable: the mutex inside RelayGeo makes it impossible to
    // copy or move.
    return RelayGeo(std::move(s));
  }
  std::vector<std::string> Infos() { return log->Messages(Level::kInfo); }
};

// Empty entries show up as "-", so a null left in a list makes the comparison fail instead of
// crashing.
std::vector<std::string> IDs(const NodeList& l) {
  std::vector<std::string> out;
  for (const auto& n : l) out.push_back(n ? n->id() : "-");
  return out;
}

TEST(RelayGeo, OnTheWay) {
  // All on the equator: the detour of a relay beyond the destination is
  // twice its distance past it.
  GeoPoint user{true, 0, 1};
  auto check = [&](double direct_km, double past_km) {
    GeoPoint dest{true, 0, 1 + Deg(direct_km)};
    GeoPoint relay{true, 0, dest.lon + Deg(past_km)};
    return relayOnTheWay(user, relay, dest);
  };
  // A quarter of 1000 km is 250, so the fixed 800 km applies and the limit lies at 400 km past the
  // destination.
  EXPECT_TRUE(check(1000, 399.99));  // 799.98 km more
  EXPECT_FALSE(check(1000, 400.5));  // 801
  EXPECT_TRUE(check(4000, 499.99));  // the allowance is a quarter: 1000
  EXPECT_FALSE(check(4000, 500.5));
  // A NaN latitude makes the detour NaN, and a comparison with NaN is false.
  EXPECT_FALSE(relayOnTheWay(user, {true, NAN, 0}, {true, 0, 5}));

  GeoPoint dest{true, 0, 1 + Deg(1000)};
  auto on = MakeNode("on", "", 0, dest.lon), off = MakeNode("off", "", 0, dest.lon + Deg(2000)),
       nowhere = MakeNode("nowhere", "", 0, 0);
  // The relay 2000 km past the destination costs 4000 km more and is dropped, the null entry
  // vanishes, and the node at (0, 0) stays because it has no position to judge.
  EXPECT_EQ(IDs(filterRelaysOnTheWay({off, nullptr, nowhere, on}, user, dest)),
            (std::vector<std::string>{"nowhere", "on"}));
}

TEST(RelayGeo, KeepRelaysOnTheWay) {
  GeoWorld w;
  auto geo = w.Geo();
  // The user in Warsaw, the game server at (50, 8): Prague is on the way,
  // Lisbon is not.
  auto prague = w.Relay("prague", "CZ", 50.08, 14.43), lisbon = w.Relay("lisbon", "PT", 38.7, -9.1);
  EXPECT_EQ(IDs(geo.keepRelaysOnTheWay({lisbon, prague}, kGame)), (std::vector<std::string>{"prague"}));
  // Nothing on the way: all stay, with one line.
  EXPECT_EQ(IDs(geo.keepRelaysOnTheWay({lisbon}, kGame)), (std::vector<std::string>{"lisbon"}));
  ASSERT_EQ(w.Infos().size(), 1u);
  EXPECT_EQ(w.Infos()[0], "find-node: no relay is on the way to 192.0.2.50:27015; relaying through the nearest one anyway");
  // Unknown positions switch the rule off.
  EXPECT_EQ(geo.keepRelaysOnTheWay({lisbon, prague}, common::metadata::ParseSocksaddr("192.0.2.99:1")).size(), 2u);
  auto info = std::make_shared<data::ClientInfo>();
  // Only an IP is set, so both coordinates are zero, and the database has no place for that IP
  // yet. The user's position is unknown and both relays stay.
  info->set_ip("198.51.100.7");
  w.client = info;
  EXPECT_EQ(geo.keepRelaysOnTheWay({lisbon, prague}, kGame).size(), 2u);
  // (0, 0) coordinates: the IP's position is the user's.
  w.reader->Place("198.51.100.7", "PL", 52, 21);
  GeoPoint user = geo.userGeo();
  EXPECT_TRUE(user.known);
  EXPECT_FLOAT_EQ(static_cast<float>(user.lat), 52);
  EXPECT_EQ(IDs(geo.keepRelaysOnTheWay({lisbon, prague}, kGame)), (std::vector<std::string>{"prague"}));
}

TEST(RelayGeo, StickyPick) {
  // The stay limit is the chosen latency plus the larger of 20 ms and a fifth. For 100 ms it is
  // 120, so 120 stays and 121 goes; for 200 ms it is 240. The last two rows cover a missing
  // measurement: an unmeasured pick loses, while a pick of 300 ms stays against an unmeasured
  // newcomer.
  struct Case {
    float picked, chosen;  // 0: no measurement
    bool stays;
  } cases[] = {
      {70, 60, true}, {120, 100, true}, {121, 100, false}, {240, 200, true},
      {241, 200, false}, {0, 100, false}, {300, 0, true},
  };
  for (const auto& c : cases) {
    // A fresh world for each row, so that no pick or measurement carries over from the row before.
    GeoWorld w;
    auto a = w.Relay("A", "DE", 50.1, 8), b = w.Relay("B", "DE", 50.2, 8);
    if (c.picked > 0) w.Measure("A", c.picked, "-ipv4-udp");
    if (c.chosen > 0) w.Measure("B", c.chosen, "-ipv4-udp");
    auto geo = w.Geo();
    // There is no earlier pick, so the chosen relay comes back and is recorded as the one to stick
    // to.
    EXPECT_EQ(geo.keepRecentRelay("p", kGame, "udp", {a, b}, a, nullptr)->id(), "A");
    w.clock.Advance(std::chrono::seconds(30));
    auto got = geo.keepRecentRelay("p", kGame, "udp", {a, b}, b, nullptr);
    EXPECT_EQ(got->id(), c.stays ? "A" : "B") << c.picked << " vs " << c.chosen;
    // The pick is per profile and network.
    EXPECT_EQ(geo.keepRecentRelay("p", kGame, "tcp", {a, b}, b, nullptr)->id(), "B");
    EXPECT_EQ(geo.keepRecentRelay("q", kGame, "udp", {a, b}, b, nullptr)->id(), "B");
  }

  GeoWorld w;
  // F bears the same country as the others but lies far from the server, so the label alone must
  // not bring it into the cluster.
  auto a = w.Relay("A", "DE", 50.1, 8), b = w.Relay("B", "DE", 50.2, 8), far = w.Relay("F", "DE", 40, -3);
  w.Measure("A", 70, "-ipv4-udp");
  w.Measure("B", 60, "-ipv4-udp");
  w.Measure("F", 10, "-ipv4-udp");
  auto geo = w.Geo();
  geo.keepRecentRelay("p", kGame, "udp", {a, b}, a, nullptr);
  // One second beyond the 600 that a pick lasts. With the pick still alive A would have stayed,
  // since 70 is within 60 + 20.
  w.clock.Advance(std::chrono::seconds(601));
  EXPECT_EQ(geo.keepRecentRelay("p", kGame, "udp", {a, b}, b, nullptr)->id(), "B");  // the old pick is gone
  EXPECT_EQ(geo.keepRecentRelay("p", kGame, "udp", {a, b}, a, nullptr)->id(), "B");  // and B was recorded
  // A picked relay outside the destination's cluster gives way.
  geo.keepRecentRelay("r", kGame, "udp", {a, b, far}, far, nullptr);
  // F was the recorded pick and at 10 ms beats B by far, yet it is not near the server, so latency
  // is never compared.
  EXPECT_EQ(geo.keepRecentRelay("r", kGame, "udp", {a, b, far}, b, nullptr)->id(), "B");
  // With no chosen relay the null is handed back before anything is recorded.
  EXPECT_EQ(geo.keepRecentRelay("", kGame, "udp", {a}, nullptr, nullptr), nullptr);
}

TEST(RelayGeo, RecoveryRefreshesThreeAndReturnsTheSelectionInCityOrder) {
  GeoWorld w;
  w.reader->Place("192.0.2.60", "FR", 48.85, 2.35);  // a game server in Paris
  const Socksaddr paris = common::metadata::ParseSocksaddr("192.0.2.60:9000");
  auto city = [&](const std::string& id, const std::string& name, double lat, double lon) {
    auto n = w.Relay(id, "XX", lat, lon);
    (*n->mutable_city())["en"] = name;
  };
  // The relays are added out of order on purpose, so neither the city order nor the distance order
  // can come from the catalogue.
  city("b-far", "Berlin", 52.5, 13.4);
  city("p-near", "Paris", 48.86, 2.35);
  city("b-near", "Berlin", 52.4, 13.0);
  city("p-far", "Paris", 48.7, 2.6);
  city("b-mid", "Berlin", 52.45, 13.2);
  city("rome", "Rome", 41.9, 12.5);
  auto state = std::make_shared<data::ProfileState>();
  state->set_mode(data::ROUTING_MODE_CITY);
  // Berlin is listed first, so its relays come before those of Paris although the server stands in
  // Paris. Rome is not listed and must not appear.
  state->add_cities("Berlin");
  state->add_cities("Paris");
  auto geo = w.Geo();
  auto got = geo.recoverSelectionRelays(paris, "udp", state, nullptr);
  EXPECT_EQ(IDs(got), (std::vector<std::string>{"b-near", "b-mid", "b-far", "p-near", "p-far"}));
  // Three of the five are measured again, taken from the head of the list. The recorder is already
  // filled here because tasks run inline without a spawn callback.
  EXPECT_EQ(w.refreshed, (std::vector<std::string>{"b-near", "b-mid", "b-far"}));
  ASSERT_EQ(w.warnings.size(), 1u);
  // No relay has been measured, so the first reason is the missing stored route, given with its
  // full key.
  EXPECT_NE(w.warnings[0].find("; measuring 3 in the background, trying them in order (b-near: no routes stored for "
                               "b-near-ipv4-udp; b-mid:"),
            std::string::npos)
      << w.warnings[0];
  EXPECT_EQ(w.warnings[0].rfind("unready|", 0), 0u);

  // Once a relay of the selection carries the network, it is the answer.
  w.refreshed.clear();
  w.Measure("p-far", 40, "-ipv4-udp");
  // One ready relay replaces the whole list, even though it was last in the order, and nothing is
  // measured again.
  EXPECT_EQ(IDs(geo.recoverSelectionRelays(paris, "udp", state, nullptr)), (std::vector<std::string>{"p-far"}));
  EXPECT_TRUE(w.refreshed.empty());
}

// The point opposite (82, 22) is (-82, 22 - 180) = (-82, -158). There the haversine term sits at
// its maximum of 1, where a small rounding excess would turn the arcsine into NaN and upset the
// sort. The relays are added farthest first, so the expected order has to come from sorting.
TEST(RelayGeo, ARelayAtTheAntipodeOfTheGameServerIsTriedLast) {
  GeoWorld w;
  w.reader->Place("192.0.2.70", "XX", 82, 22);
  const Socksaddr north = common::metadata::ParseSocksaddr("192.0.2.70:9000");
  w.Relay("antipode", "XX", -82, -158);
  w.Relay("equator", "XX", 0, 22);
  w.Relay("near", "XX", 80, 22);
  auto state = std::make_shared<data::ProfileState>();
  state->set_mode(data::ROUTING_MODE_COUNTRY);
  EXPECT_EQ(IDs(w.Geo().selectionRelays(north, state, nullptr)),
            (std::vector<std::string>{"near", "equator", "antipode"}));
}

// Takes one relay through the stages of selectionRelayUnready by replacing its stored route, and
// each new route gets one or more checks further than the one before.
TEST(RelayGeo, UnreadyReasons) {
  GeoWorld w;
  auto n = w.Relay("R", "DE", 50, 8);
  auto geo = w.Geo();
  EXPECT_EQ(geo.selectionRelayUnready(*n, "udp", nullptr, nullptr, kGame), "no routes stored for R-ipv4-udp");
  w.routes.Store("R-ipv4-udp", MakeRoute("R", {{100, 30}, {0, 0}}));
  EXPECT_EQ(geo.selectionRelayUnready(*n, "udp", nullptr, nullptr, kGame),
            "2 stored, none usable (all lost or unmeasured)");
  // This route is usable and plain, so the check gets as far as the network and fails only there.
  w.routes.Store("R-ipv4-udp", MakeRoute("R", {{0, 30, 0, 0, true, false}}));
  EXPECT_EQ(geo.selectionRelayUnready(*n, "udp", nullptr, nullptr, kGame), "1 routes, none carries udp");
  w.Measure("R", 30, "-ipv4-udp");
  EXPECT_EQ(geo.selectionRelayUnready(*n, "udp", nullptr, nullptr, kGame), "ready now");
  auto maintenance = w.Relay("M", "DE", 50, 8);
  maintenance->set_flags(static_cast<data::NodeFlag>(kRelayNode | data::NODE_FLAG_MAINTENANCE));
  // This relay has no stored route either, but the chooser's refusal is tested first and is the
  // reason reported.
  EXPECT_EQ(geo.selectionRelayUnready(*maintenance, "udp", nullptr, nullptr, kGame), "maintenance");
}

// The far relay stands beside the user, so it passes the detour rule, and at 5 ms it is the
// fastest of the three. Only its distance from the server can cause the correction.
TEST(RelayGeo, CorrectionClosesFarUDPFlows) {
  GeoWorld w;
  auto near1 = w.Relay("near1", "DE", 50.1, 8), near2 = w.Relay("near2", "DE", 50.2, 8.1),
       far = w.Relay("far", "PL", 52.2, 21);
  w.Measure("near1", 40, "-ipv4-udp");
  w.Measure("near2", 30, "-ipv4-udp");
  w.Measure("far", 5, "-ipv4-udp");
  // All flows share this state object, so changing its mode or active flag later affects them
  // without rebuilding the list.
  auto state = std::make_shared<data::ProfileState>();
  state->set_active(true);
  state->set_mode(data::ROUTING_MODE_GLOBAL);
  int closed = 0;
  std::vector<std::string> which;
  auto flow = [&](std::string name, std::string network, Ref<data::Node> node, std::string inbound_type = "tun",
                  std::string outbound = "vrn") {
    TrackedFlow f;
    f.network = std::move(network);
    f.node = std::move(node);
    f.destination = kGame;
    f.inbound_type = std::move(inbound_type);
    f.outbound = std::move(outbound);
    f.state = state;
    // The name is captured by value because the parameter is gone by the time the close runs; the
    // counters are captured by reference to collect results.
    f.close = [&, name] {
      closed++;
      which.push_back(name);
    };
    w.flows.push_back(f);
  };
  flow("far-udp", "udp", far);
  flow("far-udp4", "udp4", far);
  flow("far-tcp", "tcp", far);
  flow("far-wg-out", "udp", far, "tun", "wg-home");
  flow("far-wg-in", "udp", far, "wireguard");
  flow("near-slow", "udp", near1);  // in the cluster, though near2 is faster
  flow("no-relay", "udp", nullptr);
  auto geo = w.Geo();
  geo.correctUDPRelays();
  // "udp4" counts as UDP, while TCP, both WireGuard forms, the relay already in the cluster and
  // the flow without a relay are left open.
  EXPECT_EQ(which, (std::vector<std::string>{"far-udp", "far-udp4"}));
  auto infos = w.Infos();
  ASSERT_FALSE(infos.empty());
  // near2 is named because it has the lowest latency in the cluster, 30 ms against 40.
  EXPECT_EQ(infos[0], "relay-correct: udp 192.0.2.50:27015 moves from far to near2 (nearer the game server)");

  // Direct mode and inactive states are left alone.
  which.clear();
  // Keeps only the first flow, the one that was closed before, so an empty result can only come
  // from the state.
  w.flows.resize(1);
  state->set_mode(data::ROUTING_MODE_DIRECT);
  geo.correctUDPRelays();
  // Back to the mode that did close the flow, so that the inactive flag is the only thing holding
  // it open.
  state->set_mode(data::ROUTING_MODE_GLOBAL);
  state->set_active(false);
  geo.correctUDPRelays();
  EXPECT_TRUE(which.empty());
}

TEST(RelayGeo, RelayChoiceNotes) {
  GeoWorld w;
  // The note limiter is shared by the whole process, so these ids must not be used by other tests
  // that write notes, or their stamps could suppress lines expected here.
  auto chosen = w.Relay("note-chosen", "PL", 52.2, 21);
  auto de1 = w.Relay("note-de1", "DE", 50.1, 8), de2 = w.Relay("note-de2", "DE", 50.2, 8);
  // A lower-case country code does not equal "DE", so this relay must produce no line at all.
  auto lower = w.Relay("note-lower", "de", 50.3, 8);
  w.Measure("note-de1", 50, "-ipv4-udp");
  auto geo = w.Geo();
  geo.explainRelayChoice(chosen, {chosen, de1}, "udp", nullptr, nullptr, kGame, false);
  auto infos = w.Infos();
  // One line each for note-de1, a measured candidate that lost, and note-de2, which has no route.
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0], "find-node: note-de1 (DE) not used for 192.0.2.50:27015 udp: lost to note-chosen on ping/score; "
                      "using note-chosen");
  EXPECT_EQ(infos[1], "find-node: note-de2 (DE) not used for 192.0.2.50:27015 udp: no measured route; using note-chosen");
  // Within the minute another connection writes nothing more; a chosen
  // relay in the destination's country writes nothing at all.
  geo.explainRelayChoice(chosen, {chosen, de1}, "udp", nullptr, nullptr, kGame, false);
  geo.explainRelayChoice(de1, {de1}, "udp", nullptr, nullptr, kGame, false);
  EXPECT_EQ(w.Infos().size(), 2u);
  w.clock.Advance(std::chrono::seconds(61));
  // After 61 seconds the notes are due again. This time note-de1 is missing from the candidates,
  // so its reason changes from ping to the detour.
  geo.explainRelayChoice(chosen, {chosen}, "udp", nullptr, nullptr, kGame, false);
  ASSERT_EQ(w.Infos().size(), 4u);
  EXPECT_NE(w.Infos()[2].find("not on the way from the user to the game server"), std::string::npos);

  // The skipped-relay lines of a profile without a location selection.
  geo.logSkippedNearRelays({chosen}, chosen, "udp", nullptr, nullptr, kGame);
  auto all = w.Infos();
  // Two more lines although no time has passed: logSkippedNearRelays does not go through the note
  // limiter.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[4], "find-node: note-de1 is in the game server's country (DE) but was skipped: not on the way; using "
                    "note-chosen for 192.0.2.50:27015");
  EXPECT_NE(all[5].find("note-de2 is in the game server's country (DE) but was skipped: no measured route"),
            std::string::npos);
}

}  // namespace
}  // namespace velkor::coordinator
