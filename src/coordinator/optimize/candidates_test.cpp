/*
 * Checks how relay paths are built from an entry measurement and server legs, found by the search
 * over legs, ranked, spread over entries and refused. Small hand-made node maps and legs keep the
 * expected numbers easy to work out, and results are turned into texts so that whole lists can be
 * compared. Later tests cover the heading rule, the failure count and the read-outs of probed
 * routes. Each test builds its own data, so they can run in any order.
 */
#include "coordinator/optimize/candidates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/probing.h"
#include "coordinator/optimize/testing.h"

namespace velkor::coordinator {
namespace {

using namespace testing;

// Copies the MakeNode record so that it can be changed before it is handed out as const. A
// position left at 0, 0 means an unplaced server in the heading checks.
std::shared_ptr<const data::Node> Server(std::string id, std::string ipv4, uint32_t flags = 0, std::string country = "",
                                         double lat = 0, double lon = 0, std::string ipv6 = "") {
  auto n = std::make_shared<data::Node>(*MakeNode(std::move(id), std::move(ipv4), std::move(ipv6)));
  n->set_flags(static_cast<data::NodeFlag>(flags));
  n->set_country(std::move(country));
  n->set_latitude(lat);
  n->set_longitude(lon);
  return n;
}

// A leg usable over UDP. A minimum or maximum left at 0 counts as not measured, and the path
// builder puts the average in its place.
LegRef Leg(std::string from, std::string to, uint32_t avg, uint32_t loss = 0, data::IPVersion v = data::IPV4,
           uint32_t min = 0, uint32_t max = 0) {
  auto r = std::make_shared<data::Route>(*MakeLeg(std::move(from), std::move(to), avg, min, v));
  r->set_udp(true);
  r->set_packet_loss(loss);
  r->set_max_latency(max);
  return r;
}

// A fully answered measurement from the client to the entry. The hop name is a dummy, as the
// builders take the address from the entry node or from the caller.
data::NodeRoute Entry(float avg, float loss = 0, int32_t min = 0, int32_t max = 0, float jitter = 0) {
  data::NodeRoute e = MakePath({"ignored"}, avg, loss);
  e.set_packet_sent(10);
  e.set_packet_received(10);
  e.set_min_latency(min);
  e.set_max_latency(max);
  e.set_jitter(jitter);
  e.set_score(70);
  return e;
}

std::vector<std::string> Hops(const data::NodeRoute& r) {
  std::vector<std::string> out;
  for (const auto& h : r.hops()) out.push_back(h.ip() + "/" + std::to_string(h.latency()));
  return out;
}

TEST(Candidates, MultiHopSumsRoundingAndCombinedLoss) {
  NodeMap all{{"e", Server("e", "10.0.0.1", 0, "", 0, 0, "fd00::1")},
              {"b", Server("b", "10.0.0.2")},
              {"r", Server("r", "10.0.0.9", data::NODE_FLAG_RELAY)}};
  data::NodeRoute entry = Entry(12.6f, 10, 12, 14, 1.5f);
  // The second leg names the relay by its address.
  std::vector<LegRef> legs{Leg("e", "b", 20, 20, data::IPV4, 18, 25), Leg("b", "10.0.0.9", 5)};
  auto p = buildMultiHopRelayRoute(all, all["e"].get(), &entry, 4, all["r"].get(), "203.0.113.9", legs, "udp");
  ASSERT_TRUE(p);
  // Each hop carries the time of the stretch ending at it: 12.6 rounds to 13, then come the legs'
  // averages. The last address is the one the caller gave, not the node's own 10.0.0.9.
  EXPECT_EQ(Hops(*p), (std::vector<std::string>{"10.0.0.1/13", "10.0.0.2/20", "203.0.113.9/5"}));
  EXPECT_EQ(p->hops(2).hop_index(), 2);
  EXPECT_FLOAT_EQ(p->packet_loss(), 28);  // 1 - 0.9 x 0.8
  EXPECT_FLOAT_EQ(p->avg_latency(), 37.6f);
  // The second leg has no minimum or maximum, so its average of 5 goes into both sums.
  EXPECT_EQ(p->min_latency(), 12 + 18 + 5);
  EXPECT_EQ(p->max_latency(), 14 + 25 + 5);
  // Ranking adds the legs' minimums where they are known, giving 35.6 against an average of 37.6.
  EXPECT_FLOAT_EQ(p->rank_latency(), 12.6f + 18 + 5);
  // The score is worked out anew for the whole path, with 37.6 rounded to 38, instead of keeping
  // the entry's 70.
  EXPECT_EQ(p->score(), scoreFromMetrics(38, 35, 44, 1.5f, 28));
  EXPECT_TRUE(p->udp_available());
  EXPECT_FALSE(p->tcp_available() || p->icmp_available());
  EXPECT_EQ(p->packet_received(), 10);

  // The direct path cuts the fraction instead.
  auto d = buildDirectRelayRoute(all["r"].get(), "203.0.113.9", &entry, "tcp");
  ASSERT_TRUE(d);
  EXPECT_EQ(Hops(*d), (std::vector<std::string>{"203.0.113.9/12"}));
  EXPECT_EQ(d->score(), 70);
  EXPECT_FLOAT_EQ(d->rank_latency(), 12.6f);
  EXPECT_TRUE(d->tcp_available());
  EXPECT_FALSE(d->udp_available());

  // The entry over IPv6 without minimum and maximum: the legs' averages
  // stand in, the maximum is at least the minimum.
  data::NodeRoute bare = Entry(10.4f, 0, 0, 0);
  auto v6 = buildMultiHopRelayRoute(all, all["e"].get(), &bare, 6, all["r"].get(), "203.0.113.9",
                                    {Leg("e", "r", 30)}, "udp");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->hops(0).ip(), "fd00::1");
  // The entry has no minimum and adds 0; its average of 10.4 does not stand in as a leg's would.
  EXPECT_EQ(v6->min_latency(), 30);
  EXPECT_EQ(v6->max_latency(), 30);
  EXPECT_EQ(v6->hops(1).latency(), 30);
}

TEST(Candidates, UnusablePartsGiveNoPath) {
  NodeMap all{{"e", Server("e", "10.0.0.1")}, {"b", Server("b", "10.0.0.2")}, {"r", Server("r", "10.0.0.9")}};
  const auto* e = all["e"].get();
  const auto* r = all["r"].get();
  data::NodeRoute good = Entry(10);
  data::NodeRoute silent = Entry(10);
  silent.set_packet_received(0);
  data::NodeRoute lost = Entry(10, 100);
  data::NodeRoute slow = Entry(0);
  struct Case {
    const char* name;
    const data::NodeRoute* entry;
    int version;
    std::vector<LegRef> legs;
  } cases[] = {
      {"middle server unknown", &good, 4, {Leg("e", "x", 5), Leg("x", "r", 5)}},
      {"no address of the leg's version", &good, 4, {Leg("e", "b", 5, 0, data::IPV6), Leg("b", "r", 5)}},
      {"entry without that version", &good, 6, {Leg("e", "r", 5)}},
      {"leg fully lost", &good, 4, {Leg("e", "r", 5, 100)}},
      {"leg without average", &good, 4, {Leg("e", "r", 0)}},
      {"no legs", &good, 4, {}},
      {"entry not answered", &silent, 4, {Leg("e", "r", 5)}},
      {"entry lost", &lost, 4, {Leg("e", "r", 5)}},
      {"entry without average", &slow, 4, {Leg("e", "r", 5)}},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(buildMultiHopRelayRoute(all, e, c.entry, c.version, r, "203.0.113.9", c.legs, "udp")) << c.name;
  EXPECT_FALSE(buildMultiHopRelayRoute(all, nullptr, &good, 4, r, "a", {Leg("e", "r", 5)}, "udp"));
  // The direct path puts the same demands on the entry: answered, not fully lost and with an
  // average above 0.
  EXPECT_FALSE(buildDirectRelayRoute(r, "a", &silent, "udp"));
  EXPECT_FALSE(buildDirectRelayRoute(r, "a", &lost, "udp"));
  EXPECT_FALSE(buildDirectRelayRoute(r, "a", &slow, "udp"));
  EXPECT_FALSE(buildDirectRelayRoute(nullptr, "a", &good, "udp"));
}

// The legs form a chain A, B, C, R with short cuts from A and B to R, so the leg limit decides how
// many of A's three paths are found.
TEST(Candidates, SearchStopsAtTwoLegs) {
  NodeMap all{{"A", Server("A", "10.0.0.1")},
              {"B", Server("B", "10.0.0.2")},
              {"C", Server("C", "10.0.0.3")},
              {"R", Server("R", "10.0.0.9", data::NODE_FLAG_RELAY)}};
  NodeMap edges{{"A", all["A"]}, {"B", all["B"]}, {"C", all["C"]}};
  RouteTable table{Leg("A", "B", 5), Leg("B", "C", 5), Leg("C", "R", 5), Leg("B", "R", 5), Leg("A", "R", 5)};
  auto index = buildRouteIndexByDestForNodes(table, &all);
  // R is offered as an entry too but gives no path, being the target itself.
  auto paths = enumerateRelayServerPaths("R", 2, "udp", index, {{"A", all["A"]}, {"R", all["R"]}}, edges, all, {});
  std::vector<std::string> keys;
  for (const auto& p : paths) {
    EXPECT_EQ(p.entryID, "A");
    keys.push_back(pathLegKey(p.legs));
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"A>B,B>R", "A>R"}));

  // From C the only path is its own leg; with three legs allowed A reaches R
  // through B and C too.
  EXPECT_EQ(enumerateRelayServerPaths("R", 2, "udp", index, {{"C", all["C"]}}, edges, all, {}).size(), 1u);
  EXPECT_EQ(enumerateRelayServerPaths("R", 3, "udp", index, {{"A", all["A"]}}, edges, all, {}).size(), 3u);
  EXPECT_TRUE(enumerateRelayServerPaths("R", 0, "udp", index, {{"A", all["A"]}}, edges, all, {}).empty());
  EXPECT_TRUE(enumerateRelayServerPaths("", 2, "udp", index, {{"A", all["A"]}}, edges, all, {}).empty());

  // A middle server that is neither edge nor relay is not passed through;
  // the heading refuses coming back into the home country.
  EXPECT_EQ(enumerateRelayServerPaths("R", 2, "udp", index, {{"A", all["A"]}}, {}, all, {}).size(), 1u);
  // A is now abroad and B at home, so going through B would return home and only A>R stays. The
  // edges map still holds a B without a country, so the country must come from the map of all
  // nodes.
  NodeMap homely = all;
  homely["A"] = Server("A", "10.0.0.1", 0, "DE");
  homely["B"] = Server("B", "10.0.0.2", 0, "IR");
  ChainHeading heading;
  heading.home_country = "IR";
  auto refused = enumerateRelayServerPaths("R", 2, "udp", index, {{"A", homely["A"]}}, edges, homely, heading);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(pathLegKey(refused[0].legs), "A>R");
}

// Of two legs to the same server the one with the lower average is kept, here IPv6 with 20 over
// IPv4 with 30.
TEST(Candidates, SuccessorsKeepTheFasterVersion) {
  NodeMap all{{"A", Server("A", "10.0.0.1", 0, "", 0, 0, "fd00::1")},
              {"B", Server("B", "10.0.0.2", 0, "", 0, 0, "fd00::2")},
              {"C", Server("C", "10.0.0.3")},
              {"D", Server("D", "10.0.0.4")}};
  // This leg lacks the UDP mark that Leg sets, so C is no successor despite its low average. The
  // marked legs do serve a tcp search, and D drops out because its leg loses everything.
  auto icmp_only = std::make_shared<data::Route>(*MakeLeg("A", "C", 5));
  RouteTable table{Leg("A", "B", 30), Leg("A", "B", 20, 0, data::IPV6), icmp_only, Leg("A", "D", 5, 100)};
  auto next = serverSuccessors(buildRouteIndexByDestForNodes(table, &all), "A", "tcp");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next["B"]->ip_version(), data::IPV6);
  EXPECT_EQ(next["B"]->avg_latency(), 20u);
}

// Splits a text such as X->B->R into hops and gives the path an average of 50. After the last
// piece, at becomes npos and ends the loop.
PathRef Scored(std::string hops, int32_t score, float rank, float loss = 0) {
  std::vector<std::string> list;
  for (size_t at = 0; at != std::string::npos;) {
    size_t next = hops.find("->", at);
    list.push_back(hops.substr(at, next == std::string::npos ? next : next - at));
    at = next == std::string::npos ? next : next + 2;
  }
  auto r = std::make_shared<data::NodeRoute>(MakePath(list, 50, loss));
  r->set_score(score);
  r->set_rank_latency(rank);
  return r;
}

std::vector<std::string> Keys(const PathList& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r ? nodeRoutePathKey(r.get()) : "none");
  return out;
}

// Fully lost paths go behind the usable ones whatever their score, so dead with 99 follows nan
// with 80, and null comes last. Equal scores are ordered by rank latency, with not-a-number behind
// the real values.
TEST(Candidates, SortByScore) {
  PathList routes{nullptr,
                  Scored("dead", 99, 1, 100),
                  Scored("b", 80, 30),
                  Scored("a", 80, 20),
                  Scored("c", 90, 50),
                  Scored("nan", 80, std::nanf(""))};
  // Every order of the input sorts alike (the comparison is a strict weak order).
  std::mt19937 rng(7);
  for (int i = 0; i < 20; i++) {
    std::shuffle(routes.begin(), routes.end(), rng);
    PathList sorted = routes;
    sortRoutesByScore(sorted);
    EXPECT_EQ(Keys(sorted), (std::vector<std::string>{"c", "a", "b", "nan", "dead", "none"}));
  }
  // rank_latency 0 falls back to the average.
  EXPECT_TRUE(routeBeforeByScore(Scored("x", 80, 40).get(), Scored("y", 80, 0).get()));
}

// The best path of each entry comes first, in score order, then the rest in their old order. The
// limit cuts that list from the end, and 0 means no limit.
TEST(Candidates, DiversifyByFirstHop) {
  // Ten candidates by score; the first three share the entry X.
  PathList ten{Scored("X->R", 95, 10),    Scored("X->B->R", 94, 11), Scored("X->C->R", 93, 12),
               Scored("Y->R", 92, 13),    Scored("Y->B->R", 91, 14), Scored("Z->R", 90, 15),
               Scored("Z->C->R", 89, 16), Scored("W->R", 88, 17),    Scored("X->D->R", 87, 18),
               Scored("V->R", 86, 19)};
  EXPECT_EQ(Keys(diversifyRoutesByFirstHop(ten, 10)),
            (std::vector<std::string>{"X->R", "Y->R", "Z->R", "W->R", "V->R", "X->B->R", "X->C->R", "Y->B->R",
                                      "Z->C->R", "X->D->R"}));
  EXPECT_EQ(Keys(diversifyRoutesByFirstHop(ten, 3)), (std::vector<std::string>{"X->R", "Y->R", "Z->R"}));
  EXPECT_EQ(Keys(diversifyRoutesByFirstHop(ten, 7)).back(), "X->C->R");
  EXPECT_EQ(diversifyRoutesByFirstHop(ten, 0).size(), 10u);

  // The repeated X->R is dropped in favour of the one standing first, and the null entry leaves no
  // gap.
  PathList twice{Scored("X->R", 90, 1), nullptr, Scored("X->R", 80, 2), Scored("X->B->R", 70, 3)};
  EXPECT_EQ(Keys(diversifyRoutesByFirstHop(twice, 5)), (std::vector<std::string>{"X->R", "X->B->R"}));
}

// A position d km north of the user at (0, 10).
std::shared_ptr<const data::Node> At(double km, std::string country = "") {
  // Distance over radius is the angle in radians, turned here into degrees of latitude. Along a
  // meridian the great-circle distance equals the given km.
  return Server("n", "10.0.0.1", 0, std::move(country), km / kEarthRadiusKm * 180 / M_PI, 10);
}

TEST(Candidates, ChainHeading) {
  ChainHeading h;
  h.home_country = "IR";
  // The padded lower-case country shows that countries are compared trimmed and regardless of
  // case: home2 may follow home only if both count as IR.
  auto home = Server("h", "1", 0, " ir "), home2 = Server("h2", "2", 0, "IR"), abroad = Server("f", "3", 0, "DE");
  // One foreign node in the chain bars the return home, even when the chain started at home.
  EXPECT_FALSE(h.allows({home.get(), abroad.get()}, home2.get()));
  EXPECT_FALSE(h.allows({abroad.get()}, home2.get()));
  EXPECT_TRUE(h.allows({home.get()}, home2.get()));
  EXPECT_TRUE(h.allows({}, home2.get()));
  EXPECT_TRUE(h.allows({abroad.get()}, nullptr));
  EXPECT_TRUE(h.allows({abroad.get()}, abroad.get()));  // no positions known

  ChainHeading geo;
  geo.user_known = true;
  geo.user_lat = 0;
  geo.user_lon = 10;
  auto far = At(3000), near = At(1000), unplaced = Server("u", "4");
  // The reach is that of the farthest chain node, 3000, not of the last one, 1000. With a slack of
  // 1000 the limit lies at 2000 km from the user, so 1999 is refused.
  EXPECT_FALSE(geo.allows({far.get(), near.get()}, At(1999).get()));
  EXPECT_TRUE(geo.allows({far.get(), near.get()}, At(2000.000001).get()));
  // Position 0, 0 counts as unknown; taken as a place it would be about 1112 km from the user and
  // be refused.
  EXPECT_TRUE(geo.allows({far.get(), near.get()}, unplaced.get()));
  // Reach 8000: slack 2000.
  EXPECT_FALSE(geo.allows({At(8000).get()}, At(5999).get()));
  EXPECT_TRUE(geo.allows({At(8000).get()}, At(6000.000001).get()));
  // No chain node placed: reach 0, everything passes.
  EXPECT_TRUE(geo.allows({unplaced.get()}, At(1).get()));
}

// Two failures in a row are tolerated. The third returns false and clears the count, and a pass
// clears it as well.
TEST(Candidates, ChainFailuresToleratedTwice) {
  chainFailures f;
  EXPECT_TRUE(f.fail("r-ipv4-udp|relay"));
  EXPECT_TRUE(f.fail("r-ipv4-udp|relay"));
  EXPECT_FALSE(f.fail("r-ipv4-udp|relay"));
  EXPECT_TRUE(f.fail("r-ipv4-udp|relay"));  // counting afresh
  chainFailures g;
  EXPECT_TRUE(g.fail("k"));
  g.pass("k");
  EXPECT_TRUE(g.fail("k"));
  EXPECT_TRUE(g.fail("k"));
}

// The keys of both IP versions fold into the relay's bare id, where the lower time wins: 35 over
// 40.
TEST(Candidates, RelayProbePings) {
  NodeMap nodes{{"r", Server("r", "10.0.0.9", data::NODE_FLAG_RELAY)}, {"edge", Server("edge", "10.0.0.1")}};
  auto answered = [](float avg, int32_t received = 5, float loss = 0) {
    auto p = std::make_shared<data::NodeRoute>(MakePath({"x"}, avg, loss));
    p->set_packet_received(received);
    return PathRef(p);
  };
  // The other routes each fail a check: r received no packet, though its 20 would be lowest, edge
  // is no relay, gone is an unknown node and r-x is fully lost.
  std::map<std::string, PathRef> routes{{"r-ipv4", answered(40)},   {"r-ipv6", answered(35)},
                                        {"r", answered(20, 0)},     {"edge", answered(10)},
                                        {"gone-ipv4", answered(5)}, {"r-x", answered(1, 5, 100)}};
  auto pings = relayProbePings(routes, [&](std::string_view id) -> std::shared_ptr<const data::Node> {
    auto it = nodes.find(std::string(id));
    return it == nodes.end() ? nullptr : it->second;
  });
  EXPECT_EQ(pings, (std::map<std::string, float>{{"r", 35}}));
}

// A path is kept under its hop addresses joined by arrows; one fully lost or without an average is
// left out.
TEST(Candidates, UsablePathsByKey) {
  data::RelayRoute rr;
  *rr.add_routes() = MakePath({"10.0.0.1", "10.0.0.9"}, 30);
  *rr.add_routes() = MakePath({"10.0.0.9"}, 30, 100);
  *rr.add_routes() = MakePath({"10.0.0.2"}, 0);
  auto m = usablePathsByKey(&rr);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->first, "10.0.0.1->10.0.0.9");
  EXPECT_TRUE(usablePathsByKey(nullptr).empty());
}

}  // namespace
}  // namespace velkor::coordinator
