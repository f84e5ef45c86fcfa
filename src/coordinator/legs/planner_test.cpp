// The leg planner over a small world of hooks: candidates, read-outs, the
// smart starter and its takeover table, the interfaces of a profile, leg
// counts and the legs themselves.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "coordinator/legs/adapters.h"
#include "coordinator/legs/planner.h"
#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/probing.h"
#include "coordinator/optimize/testing.h"
#include "data/records.h"
#include "runtime/clock.h"

namespace velkor::coordinator::legs {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

// Builds one probe slot. The tests write a failed probe as latency 0, score 0 and loss 100, and a
// slot with nothing known as latency 0, score 0 and no loss. The network text is stored as given,
// so a mixed-case name reaches the planner unchanged.
ProbedRouteSlot S(std::string iface, std::string key, std::string net, float lat, int32_t score, float loss = 0) {
  ProbedRouteSlot s;
  s.Iface = std::move(iface);
  s.PathKey = std::move(key);
  s.Network = std::move(net);
  s.Latency = lat;
  s.Score = score;
  s.PacketLoss = loss;
  return s;
}

// Renders legs in plan order as network:path, so comparisons check the order too. A leg without a
// path shows as "udp:" or "tcp:". The interface is not part of the text.
V LegTexts(const Legs& legs) {
  V out;
  for (const auto& l : legs) out.push_back(l.Network + ":" + l.PathKey);
  return out;
}

// The hooks capture this World's address and read its fields at call time, so a test may change
// settings, routes or interfaces after construction and the next planner call sees it. For the
// same reason a World must stay where it was built: a moved one would leave the hooks pointing at
// the old object.
struct World {
  runtime::FakeClock clock;
  std::shared_ptr<data::ClientSettings> settings = std::make_shared<data::ClientSettings>();
  // Null until Slots is called, which stands for a coordinator without a route observer.
  std::shared_ptr<ProbedSnapshot> snap;
  adapter::RelayRouteMap routes;
  NodeMap nodes;
  std::map<std::string, int32_t> rtt;  // iface|relay|network
  // Keyed interface|first hop|network, with the network in lower case. A missing key means no
  // demotion.
  std::map<std::string, int32_t> penalties;
  adapter::RefMap<data::ProfileState> states;
  std::map<std::string, std::shared_ptr<const data::Profile>> profiles;
  V v4{"eth0", "wlan0"}, v6;
  std::set<std::string> down;
  std::string sysdef = "eth0";
  AdapterOrder order;
  // Declared last so that it is destroyed first, while the clock and the fields its hooks refer to
  // still exist.
  std::unique_ptr<LegPlanner> planner;

  World() {
    LegHooks h;
    h.clock = &clock;
    h.settings = [this] { return settings; };
    h.snapshot = [this] { return snap; };
    h.penalty = [this](std::string_view i, std::string_view hop, std::string_view n) {
      auto it = penalties.find(std::string(i) + "|" + std::string(hop) + "|" + std::string(n));
      return it == penalties.end() ? 0 : it->second;
    };
    h.relay_routes = [this] { return routes; };
    h.nodes = [this] { return nodes; };
    // A missing or non-positive round trip gives 0, meaning no estimate, and the hop sum is then
    // not added. Otherwise the two are summed: 25 for eth0|r1|udp with a hop sum of 15 gives 40.
    h.entry_rtt_latency = [this](std::string_view i, int32_t hop_sum, std::string_view relay, std::string_view n,
                                 const data::NodeRoute&) {
      auto it = rtt.find(std::string(i) + "|" + std::string(relay) + "|" + std::string(n));
      return it == rtt.end() || it->second <= 0 ? 0 : it->second + hop_sum;
    };
    h.profile_states = [this] { return states; };
    h.profile = [this](std::string_view id) -> std::shared_ptr<const data::Profile> {
      auto it = profiles.find(std::string(id));
      return it == profiles.end() ? nullptr : it->second;
    };
    h.available = [this] { return std::make_pair(v4, v6); };
    h.internet_down = [this](const std::string& n) { return down.count(n) > 0; };
    h.system_default_interface = [this] { return sysdef; };
    h.ordered_interfaces = [this](V names) { return order.orderedInterfaces(names); };
    planner = std::make_unique<LegPlanner>(std::move(h));
  }
  LegPlanner& P() { return *planner; }

  // Makes a new snapshot object on each call. The planner keeps its dead pairs per snapshot
  // object, so a test that changes probe results has to replace the object, not edit its slots.
  void Slots(std::vector<ProbedRouteSlot> slots) {
    snap = std::make_shared<ProbedSnapshot>();
    snap->slots = std::move(slots);
  }
  // A stored state of a profile with the flags.
  std::shared_ptr<data::ProfileState> State(const std::string& id, uint32_t flags) {
    // Files the profile and its state under the same id, because the planner gets from a state to
    // its profile flags through the stores.
    auto p = std::make_shared<data::Profile>();
    p->set_id(id);
    p->set_flags(flags);
    profiles[id] = p;
    auto s = std::make_shared<data::ProfileState>();
    s->set_profileid(id);
    // The stored pointer and the returned one are the same object. Later setters therefore change
    // what the planner reads, and the state passes the identity check of profileForState, which an
    // equal copy does not.
    states[id] = s;
    return s;
  }
};

TEST(Candidates, LiveSlotsAndTheRelayRouteStore) {
  World w;
  w.penalties["eth0|A|udp"] = 30;
  // "UDP" and "udp" fall together as one network: the two slots yield a single candidate under the
  // lower-case name.
  w.Slots({S("eth0", "A->R", "UDP", 10, 90), S("eth0", "A->R", "udp", 12, 95),  // the higher score wins
           S("eth0", "B->R", "udp", 20, 80, 100),                               // total loss
           S("eth0", "C->R", "udp", 0, 0),                                      // nothing known
           S("eth0", "D->R", "icmp", 10, 90), S("eth0", "", "udp", 10, 90),
           S("wlan0", "A->R", "tcp", 15, 70)});
  auto rr = std::make_shared<data::RelayRoute>();
  rr->set_tag("r1");
  *rr->add_routes() = testing::MakePath({"A", "R"}, 33);
  // The stored path carries its own score of 66 and its average latency of 33, and both are
  // expected unchanged in the candidate.
  rr->mutable_routes(0)->set_score(66);
  *rr->add_routes() = testing::MakePath({"E", "R"}, 40, 100);  // loss 100 and score 0
  w.routes["r1-ipv4-udp"] = rr;
  // The same record is filed under a second key that differs only in its network part. It adds no
  // candidate, so the network is taken from the key and must be udp or tcp.
  w.routes["r1-ipv4-icmp"] = rr;

  auto eth = w.P().collectUnifiedCandidates("eth0");
  ASSERT_EQ(eth.size(), 1u);
  EXPECT_EQ(eth[0].score, 65);  // 95 minus the penalty
  EXPECT_EQ(eth[0].latency, 12);
  EXPECT_EQ(eth[0].firstHop, "A");
  EXPECT_EQ(eth[0].network, "udp");

  // An empty interface name asks for every interface and also brings in the relay route store. The
  // three are A->R over udp on eth0, A->R over tcp on wlan0 and the stored A->R.
  auto all = w.P().collectUnifiedCandidates("");
  ASSERT_EQ(all.size(), 3u);
  int stored = 0;
  for (const auto& c : all) {
    // A candidate from the store belongs to no interface, and the empty name is what tells it from
    // a live one.
    if (c.iface.empty()) {
      ++stored;
      EXPECT_EQ(c.pathKey, "A->R");
      EXPECT_EQ(c.score, 66);
      EXPECT_EQ(c.latency, 33);
    }
  }
  EXPECT_EQ(stored, 1);
  EXPECT_TRUE(World().P().collectUnifiedCandidates("eth0").empty()) << "no route observer";
}

TEST(Candidates, EstimatesFromStoredPathsAndEntryRoundTrips) {
  World w;
  w.nodes["r1"] = testing::MakeNode("r1", "10.0.0.1");
  auto rr = std::make_shared<data::RelayRoute>();
  rr->set_tag("r1");
  *rr->add_routes() = testing::MakePath({"1.1.1.1", "10.0.0.1"}, 50);
  // Only hops after the entry go into the hop sum, since the measured round trip already covers
  // the entry. The path's average of 50 plays no part in the expected 40.
  rr->mutable_routes(0)->mutable_hops(1)->set_latency(15);
  *rr->add_routes() = testing::MakePath({"2.2.2.2", "10.0.0.1"}, 60);
  w.routes["r1-ipv4-udp"] = rr;
  w.rtt["eth0|r1|udp"] = 25;
  w.rtt["eth0|r1|tcp"] = 0;
  w.penalties["eth0|1.1.1.1|udp"] = 2;
  std::string k1 = "1.1.1.1->10.0.0.1", k2 = "2.2.2.2->10.0.0.1";
  // Both slots are udp, and one failed transport with no live slot is enough to make the pair
  // dead. A repeated failure changes nothing.
  w.Slots({S("eth0", k2, "udp", 0, 0, 100), S("eth0", k2, "udp", 0, 0, 100)});

  Candidates held;
  // The list mixes a usable key, an empty one, a dead pair and a path found in no stored record.
  // The last three are skipped without disturbing the first.
  auto est = w.P().estimatedCandidates("eth0", {k1, "", k2, "9.9.9.9->8.8.8.8"}, held);
  ASSERT_EQ(est.size(), 1u) << "k2 is a dead pair, tcp has no estimate, the last has no relay";
  EXPECT_EQ(est[0].pathKey, k1);
  EXPECT_EQ(est[0].network, "udp");
  EXPECT_TRUE(est[0].estimated);
  EXPECT_EQ(est[0].latency, 40);  // 25 plus the hop after the entry
  EXPECT_EQ(est[0].score, scoreFromMetrics(40, 40, 40, 0, 0) - 2);
  EXPECT_EQ(est[0].iface, "eth0");
  // A held candidate on the network suppresses the estimate.
  transportCandidate h;
  // Only key and network are filled in, so a held candidate is matched on those two. Tcp gives
  // nothing either, because its round trip is 0.
  h.pathKey = k1;
  h.network = "udp";
  EXPECT_TRUE(w.P().estimatedCandidates("eth0", {k1}, {h}).empty());

  // The path lookups of a relay.
  EXPECT_EQ(w.P().pathKeysForRelayNode("r1", {k2, "x", "x", ""}), (V{k2, "x", k1}));
  // Without a relay id there are no stored paths to append, so the caller's keys come back alone.
  // With r1, above, the caller's keys keep their order and come first, repeats and empty keys are
  // dropped, and k1 is added from the store while k2 is not listed twice.
  EXPECT_EQ(w.P().pathKeysForRelayNode("", {"x"}), (V{"x"}));
  ASSERT_TRUE(w.P().nodeRouteByPathKey("r1", k1));
  EXPECT_EQ(nodeRoutePathKey(w.P().nodeRouteByPathKey("r1", k1).get()), k1);
  // An unknown relay and an empty key both give null, so callers have to test the result before
  // using it.
  EXPECT_FALSE(w.P().nodeRouteByPathKey("r2", k1));
  EXPECT_FALSE(w.P().nodeRouteByPathKey("r1", ""));
}

TEST(Candidates, PathIndexCacheFollowsTheStoredObject) {
  World w;
  auto rr = std::make_shared<data::RelayRoute>();
  *rr->add_routes() = testing::MakePath({"A", "R"}, 10);
  *rr->add_routes() = testing::MakePath({"A", "R"}, 20);  // the first of a key wins
  // The test holds on to this first index, so its address cannot be reused and the pointer
  // comparisons below really tell a cached map from a rebuilt one.
  auto a = w.P().relayPaths("r1-ipv4-udp", rr);
  EXPECT_EQ(a->size(), 1u);
  EXPECT_EQ(a->at("A->R")->avg_latency(), 10);
  EXPECT_EQ(w.P().relayPaths("r1-ipv4-udp", rr), a) << "the same object and count: cached";
  // The copy is equal in content but is another object, and identity decides.
  auto copy = std::make_shared<data::RelayRoute>(*rr);
  EXPECT_NE(w.P().relayPaths("r1-ipv4-udp", copy), a) << "a replaced record is indexed anew";
  *copy->add_routes() = testing::MakePath({"B", "R"}, 30);
  // Here the record is the one just indexed, and only its path count has gone from 2 to 3. The new
  // index has two entries because both A->R paths share a key.
  EXPECT_EQ(w.P().relayPaths("r1-ipv4-udp", copy)->size(), 2u) << "a changed path count too";
}

TEST(Candidates, DeadPairsOncePerSnapshotAliveWins) {
  World w;
  EXPECT_TRUE(w.P().deadRoutePairs().empty());
  // X fails on both transports and is dead. Y fails on udp but answers on tcp, and Z has one good
  // and one failed udp slot. One live slot on any transport clears the pair, whichever order the
  // slots come in.
  w.Slots({S("eth0", "X", "udp", 0, 0, 100), S("eth0", "X", "tcp", 0, 0, 100), S("eth0", "Y", "udp", 0, 0, 100),
           S("eth0", "Y", "tcp", 12, 80), S("eth0", "Z", "udp", 5, 80), S("eth0", "Z", "udp", 0, 0, 100)});
  auto d = w.P().deadRoutePairs();
  EXPECT_TRUE(d.dead("eth0|X"));
  EXPECT_FALSE(d.dead("eth0|Y"));
  EXPECT_FALSE(d.dead("eth0|Z"));
  EXPECT_FALSE(d.dead("wlan0|X"));
  // The same snapshot keeps its set, even when its slots are touched later.
  w.snap->slots.clear();
  EXPECT_TRUE(w.P().deadRoutePairs().dead("eth0|X"));
}

TEST(ReadOuts, PathScoreRankedRoutesAndEntryTransports) {
  World w;
  w.Slots({S("eth0", "A->R", "udp", 10, 70), S("eth0", "A->R", "tcp", 12, 90), S("eth0", "B->R", "udp", 30, 60),
           S("eth0", "D->R", "udp", 0, 0, 100)});
  // A->R scores 70 on udp and 90 on tcp. The asked network decides first, so the answer is 70 with
  // its own ping.
  auto s = w.P().PathScoreOn("eth0", "A->R", "udp");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Score, 70) << "on the asked network before a higher score on the other";
  EXPECT_EQ(s->Ping, 10);
  // The network argument is matched without regard to case.
  EXPECT_EQ(w.P().PathScoreOn("eth0", "A->R", "TCP")->Score, 90);
  EXPECT_EQ(w.P().PathScoreOn("eth0", "C->R", "udp"), std::nullopt);

  auto route = [](V hops) { return std::make_shared<const data::NodeRoute>(testing::MakePath(hops, 1)); };
  // Given in the reverse of the expected order, so that an unsorted result would fail. A->R ranks
  // by its better transport, 90, ahead of B->R at 60. C->R was not probed and still comes before
  // D->R, which was probed and found dead.
  adapter::RefList<data::NodeRoute> routes = {route({"D", "R"}), route({"C", "R"}), route({"B", "R"}),
                                              route({"A", "R"})};
  V ranked;
  for (const auto& r : w.P().RankRoutesForInterface("eth0", routes)) ranked.push_back(nodeRoutePathKey(r.get()));
  EXPECT_EQ(ranked, (V{"A->R", "B->R", "C->R", "D->R"})) << "ranked by score, then the dead pair last";
  EXPECT_EQ(World().P().RankRoutesForInterface("eth0", routes), routes) << "nothing known: unchanged";

  auto state = w.State("p1", data::PROFILE_MULTIPATH);
  EXPECT_TRUE(w.P().EntryTransports(state, {}).empty()) << "no route_connections";
  state->set_route_connections(2);
  // Leaves a single interface, so both legs of the plan are on eth0 where the slots were measured.
  w.v4 = {"eth0"};
  auto entries = w.P().EntryTransports(state, {"A->R", "B->R"});
  // Keys are entry nodes, not paths. A gets tcp because 90 beats its udp score of 70, and B has
  // udp only.
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"A", "tcp"}, {"B", "udp"}}));
  // Leaving a path out of the keys removes its entry, although A->R has the better scores.
  EXPECT_EQ(w.P().EntryTransports(state, {"B->R"}), (std::map<std::string, std::string>{{"B", "udp"}}));
}

TEST(Caps, EffectiveRouteCapAndProfileOfState) {
  World w;
  auto state = w.State("p1", 0);
  state->set_tcp_connections(3);
  state->set_udp_connections(3);
  // Without route_connections the cap is the sum of both transport counts, 3 + 3. The null profile
  // makes the planner look it up from the state.
  EXPECT_EQ(w.P().effectiveRouteCap(state, nullptr), 6u);
  // A stored 0 is not the same as an absent field: it overrides the sum of 6 and is then raised to
  // the minimum of one leg.
  state->set_route_connections(0);
  EXPECT_EQ(w.P().effectiveRouteCap(state, nullptr), 1u);
  ASSERT_TRUE(w.P().profileForState(state));
  EXPECT_EQ(w.P().profileForState(state)->id(), "p1");
  auto equal = std::make_shared<data::ProfileState>(*state);
  EXPECT_FALSE(w.P().profileForState(equal)) << "an equal record that is not the stored one";
  auto prevent = w.State("p2", data::PROFILE_PREVENT_DISCONNECT);
  // Prevent-disconnect holds the cap at one leg whatever count is stored. The flag lives in the
  // profile, which is passed as null here, so it is found through the state.
  prevent->set_route_connections(4);
  EXPECT_EQ(w.P().effectiveRouteCap(prevent, nullptr), 1u);
}

TEST(Takeover, LifetimeOnTheInjectedClock) {
  runtime::FakeClock clock;
  SmartTakeover t;
  auto t0 = clock.Now();
  EXPECT_FALSE(t.active("p", t0));
  t.touch("p", t0);
  EXPECT_FALSE(t.active("p", t0)) << "touch adds nothing";
  t.mark("p", t0);
  // Asking does not renew the entry: its age still counts from the mark at t0.
  EXPECT_TRUE(t.active("p", t0 + 119s));
  // Moves the end of life from t0 + 120 s to t0 + 220 s. The check at 219 s passes at an age of
  // 119 s, and the one at 220 s fails because an age of exactly 120 s has expired.
  t.touch("p", t0 + 100s);
  EXPECT_TRUE(t.active("p", t0 + 219s)) << "renewed";
  EXPECT_FALSE(t.active("p", t0 + 220s));
  t.mark("q", t0);
  // At 130 s the entry is past its life, so touch must not bring it back. Only a new mark can
  // start a takeover again.
  t.touch("q", t0 + 130s);
  EXPECT_FALSE(t.active("q", t0 + 130s)) << "an expired key is not renewed";
}

TEST(Starter, WhenItApplies) {
  World w;
  auto state = w.State("p1", 0);
  state->set_route_connections(2);
  auto now = w.clock.Now();
  EXPECT_FALSE(w.P().starterCountsSet());
  // The second value tells whether the starter handles this profile at all. False is different
  // from an empty list of legs with true.
  EXPECT_FALSE(w.P().starterRouteLegs(state, "eth0", {}, now).second);
  // One route per transport is what applies with nothing set, so a global 1 and 1 does not switch
  // the starter on.
  w.settings->set_tcp_routes(1);
  w.settings->set_udp_routes(1);
  EXPECT_FALSE(w.P().starterCountsSet()) << "both global counts at 1";
  auto* e = w.settings->add_interface_route_settings();
  e->set_interface("eth0");
  // The same value of 1 counts when it is given for an interface, even with the global counts
  // still at 1.
  e->set_udp_routes(1);
  EXPECT_TRUE(w.P().starterCountsSet()) << "any per-interface value counts";
  EXPECT_TRUE(w.P().starterRouteLegs(state, "eth0", {}, now).second);

  auto bare = std::make_shared<data::ProfileState>(*state);
  // A state without route_connections is left to the ordinary planning, as is a null state.
  bare->clear_route_connections();
  EXPECT_FALSE(w.P().starterRouteLegs(bare, "eth0", {}, now).second);
  EXPECT_FALSE(w.P().starterRouteLegs(nullptr, "eth0", {}, now).second);
  // Prevent-disconnect keeps a profile out of the starter even though the counts are set and
  // route_connections is present.
  auto prevent = w.State("p2", data::PROFILE_PREVENT_DISCONNECT);
  prevent->set_route_connections(1);
  EXPECT_FALSE(w.P().starterRouteLegs(prevent, "eth0", {}, now).second);

  // The takeover is filed under the profile id. While it is active the starter steps back, and at
  // 120 s it applies again.
  w.P().Takeover().mark("p1", now);
  EXPECT_FALSE(w.P().starterRouteLegs(state, "eth0", {}, now + 119s).second);
  EXPECT_TRUE(w.P().starterRouteLegs(state, "eth0", {}, now + 120s).second);
  EXPECT_FALSE(w.P().Takeover().active("p1", now + 120s)) << "the entry is gone";
}

TEST(Starter, LegsPerInterface) {
  World w;
  auto state = w.State("p1", 0);
  state->set_route_connections(2);
  auto now = w.clock.Now();
  // UDP 2, TCP 1, measured paths through entries A, A and B.
  w.settings->set_udp_routes(2);
  w.settings->set_tcp_routes(1);
  w.Slots({S("eth0", "A->R1", "udp", 10, 90), S("eth0", "A->R2", "udp", 12, 88), S("eth0", "B->R3", "udp", 30, 70),
           S("eth0", "A->R1", "tcp", 11, 89), S("eth0", "B->R3", "tcp", 40, 60)});
  auto r = w.P().starterRouteLegs(state, "eth0", {}, now);
  EXPECT_TRUE(r.second);
  // Udp is planned first. Its second leg goes to B->R3 with 70, not A->R2 with 88, because a new
  // entry comes before a better score. Tcp then takes its own best path, which may share entry A
  // because udp already reaches two entries.
  EXPECT_EQ(LegTexts(r.first), (V{"udp:A->R1", "udp:B->R3", "tcp:A->R1"}));

  // UDP 1 and TCP 1, both best on the A path: redone in spread mode.
  w.settings = std::make_shared<data::ClientSettings>();
  auto* e = w.settings->add_interface_route_settings();
  e->set_interface("eth0");
  e->set_udp_routes(1);
  e->set_tcp_routes(1);
  w.Slots({S("eth0", "A->R1", "udp", 10, 90), S("eth0", "A->R1", "tcp", 11, 89), S("eth0", "B->R3", "udp", 30, 60),
           S("eth0", "B->R3", "tcp", 31, 59)});
  // The first pass would put both legs on entry A, so a single failing entry would cut both. In
  // spread mode tcp gives up its 89 on A->R1 and takes 59 on B->R3.
  EXPECT_EQ(LegTexts(w.P().starterRouteLegs(state, "eth0", {"A->R1", "B->R3"}, now).first),
            (V{"udp:A->R1", "tcp:B->R3"}));
  // Only one entry among the keys: no spread run.
  EXPECT_EQ(LegTexts(w.P().starterRouteLegs(state, "eth0", {"A->R1"}, now).first), (V{"udp:A->R1", "tcp:A->R1"}));

  // No keys, no candidates, UDP 2 and TCP 1: legs without paths.
  w.snap = nullptr;
  w.settings = std::make_shared<data::ClientSettings>();
  w.settings->set_udp_routes(2);
  w.settings->set_tcp_routes(1);
  // Legs without a path keep the wanted counts when there is nothing to choose from, udp before
  // tcp.
  EXPECT_EQ(LegTexts(w.P().starterRouteLegs(state, "eth0", {}, now).first), (V{"udp:", "udp:", "tcp:"}));
  // UDP 3 and TCP 3: up to six legs.
  w.settings->set_udp_routes(3);
  w.settings->set_tcp_routes(3);
  // Each transport covers the three keys by itself, so the same path may be used once per
  // transport, giving 3 + 3.
  EXPECT_EQ(w.P().starterRouteLegs(state, "eth0", {"A->1", "B->2", "C->3"}, now).first.size(), 6u);
  // The limit holds per transport: udp stops at 64 legs without a path and tcp keeps its 3, so 67
  // come back.
  w.settings->set_udp_routes(UINT32_MAX);
  EXPECT_EQ(w.P().starterRouteLegs(state, "eth0", {}, now).first.size(), kMaxEmptyStarterLegs + 3);
}

TEST(Starter, AnInterfaceWithoutCountsGetsNoLegs) {
  World w;
  auto state = w.State("p1", data::PROFILE_MULTIPATH);
  state->set_route_connections(2);
  auto* e = w.settings->add_interface_route_settings();
  e->set_interface("eth0");
  // Explicit zeros count as settings, so the starter does apply. The result is true with no legs,
  // which keeps the interface empty instead of handing it to the ordinary planning.
  e->set_udp_routes(0);
  e->set_tcp_routes(0);
  auto r = w.P().starterRouteLegs(state, "eth0", {}, w.clock.Now());
  EXPECT_TRUE(r.second);
  EXPECT_TRUE(r.first.empty());
  // Wlan0 has no entry of its own and falls back to one leg per transport.
  EXPECT_EQ(LegTexts(w.P().starterRouteLegs(state, "wlan0", {}, w.clock.Now()).first), (V{"udp:", "tcp:"}));
}

TEST(Interfaces, DefaultAndProfileInterfaces) {
  World w;
  // A null state has no default of its own, so the system default is used if it is available and
  // healthy.
  EXPECT_EQ(w.P().EffectiveProfileDefaultInterface(nullptr), "eth0");
  w.down.insert("eth0");
  EXPECT_EQ(w.P().EffectiveProfileDefaultInterface(nullptr), "wlan0") << "the first healthy one";
  w.order.Set({"wlan0", "eth0"});
  w.down = {"eth0", "wlan0"};
  // With both interfaces down health no longer decides. The system default eth0 still comes ahead
  // of wlan0, although the adapter order now lists wlan0 first.
  EXPECT_EQ(w.P().EffectiveProfileDefaultInterface(nullptr), "eth0") << "the first available candidate";
  w.down.clear();
  // This name is in neither available list, so it is passed over in spite of being the system
  // default.
  w.sysdef = "ppp0";
  EXPECT_EQ(w.P().EffectiveProfileDefaultInterface(nullptr), "wlan0") << "healthy in adapter order";
  // Both lists are now empty. That is read as nothing having been verified, not as nothing being
  // usable, so ppp0 is accepted.
  w.v4.clear();
  EXPECT_EQ(w.P().EffectiveProfileDefaultInterface(nullptr), "ppp0") << "nothing verified: all available";

  World m;
  auto state = m.State("p1", data::PROFILE_MULTIPATH);
  // With no names stored, a multipath profile uses the available interfaces.
  EXPECT_EQ(m.P().EffectiveProfileNetworkInterfaces(m.profiles["p1"], state), (V{"eth0", "wlan0"}));
  state->add_network_interfaces("wlan0");
  // The "-" entry turns the list into an exclusion: wlan0 is taken out of the available ones and
  // eth0 remains.
  state->add_network_interfaces("-");
  EXPECT_EQ(m.P().EffectiveProfileNetworkInterfaces(m.profiles["p1"], state), (V{"eth0"}));
  state->clear_network_interfaces();
  state->add_network_interfaces("ppp0");
  state->add_network_interfaces("ppp1");
  EXPECT_EQ(m.P().EffectiveProfileNetworkInterfaces(m.profiles["p1"], state), (V{"ppp0", "ppp1"}))
      << "all absent: unchanged";
  // One available name is enough for the absent ones to be dropped. When all are absent the list
  // is kept as stored, so that the profile is not left without an interface.
  state->add_network_interfaces("wlan0");
  EXPECT_EQ(m.P().EffectiveProfileNetworkInterfaces(m.profiles["p1"], state), (V{"wlan0"}));
  EXPECT_EQ(m.P().EffectiveProfileNetworkInterfaces(nullptr, state), (V{"eth0"})) << "a plain profile";
  // The settings' list is the fallback when no state supplies names.
  m.settings->add_multi_internet_interfaces("wlan0");
  EXPECT_EQ(m.P().EffectiveProfileNetworkInterfaces(m.profiles["p1"], nullptr), (V{"wlan0"}));

  // Prevent-disconnect: the default first, then the backups in adapter order.
  World p;
  auto ps = p.State("p2", data::PROFILE_PREVENT_DISCONNECT);
  ps->set_default_interface("wlan0");
  p.settings->add_backup_interfaces("eth0");
  p.settings->add_backup_interfaces("wlan0");
  p.order.Set({"eth0", "wlan0"});
  // The profile's default leads although the adapter order puts eth0 first, and wlan0 is not
  // repeated when it turns up again among the backups.
  EXPECT_EQ(p.P().EffectiveProfileNetworkInterfaces(p.profiles["p2"], ps), (V{"wlan0", "eth0"}));
  p.settings->clear_backup_interfaces();
  p.order.Set({"wlan0", "eth0"});
  ps->clear_default_interface();
  // With no backups configured the other available interfaces serve as backups, after the system
  // default.
  EXPECT_EQ(p.P().EffectiveProfileNetworkInterfaces(p.profiles["p2"], ps), (V{"eth0", "wlan0"}));
  // A "-" without names switches the backups off and leaves the default alone.
  ps->add_network_interfaces("-");
  EXPECT_EQ(p.P().EffectiveProfileNetworkInterfaces(p.profiles["p2"], ps), (V{"eth0"}));
}

TEST(Counts, FromSettingsAndState) {
  World w;
  auto state = w.State("p1", 0);
  EXPECT_EQ(w.P().EffectiveTcpRoutesForInterface(state, "eth0"), 1u);
  EXPECT_EQ(w.P().EffectiveUdpRoutesForInterface(state, "eth0"), 1u);
  auto* e = w.settings->add_interface_route_settings();
  e->set_interface("eth0");
  // The entry sets udp only. Tcp on eth0 therefore falls through to the global 3, and udp on
  // wlan0, set nowhere, ends at 1.
  e->set_udp_routes(2);
  w.settings->set_tcp_routes(3);
  EXPECT_EQ(w.P().EffectiveTcpRoutesForInterface(state, "eth0"), 3u);
  EXPECT_EQ(w.P().EffectiveUdpRoutesForInterface(state, "eth0"), 2u);
  EXPECT_EQ(w.P().EffectiveTcpRoutesForInterface(state, "wlan0"), 3u);
  EXPECT_EQ(w.P().EffectiveUdpRoutesForInterface(state, "wlan0"), 1u);
  // The profile's own count goes before both the interface's 2 and the global value.
  state->set_udp_connections(9);
  EXPECT_EQ(w.P().EffectiveUdpRoutesForInterface(state, "eth0"), 9u);

  // A plain profile with route_connections 3, nothing measured, no keys.
  World r;
  auto rs = r.State("p1", 0);
  // Three legs are split two to udp and one to tcp. The count calls below report the same split as
  // the legs, and callers that size things by them depend on that.
  rs->set_route_connections(3);
  EXPECT_EQ(LegTexts(r.P().UnifiedRouteLegsForInterface(rs, "eth0", {})), (V{"udp:", "udp:", "tcp:"}));
  EXPECT_EQ(r.P().EffectiveUdpRoutesForInterface(rs, "eth0"), 2u);
  EXPECT_EQ(r.P().EffectiveTcpRoutesForInterface(rs, "eth0"), 1u);

  // Prevent-disconnect with TCP preferred.
  World p;
  auto ps = p.State("p2", data::PROFILE_PREVENT_DISCONNECT);
  ps->set_preferred_transport(data::PREFERRED_TRANSPORT_TCP);
  EXPECT_EQ(LegTexts(p.P().UnifiedRouteLegsForInterface(ps, "eth0", {})), (V{"tcp:"}));
  // The cap of one leaves B->R unused, and the preferred transport forces tcp although nothing was
  // measured.
  EXPECT_EQ(LegTexts(p.P().UnifiedRouteLegsForInterface(ps, "eth0", {"A->R", "B->R"})), (V{"tcp:A->R"}));
  // The two counts must add up to the number of legs really planned.
  EXPECT_EQ(p.P().EffectiveTcpRoutesForInterface(ps, "eth0") + p.P().EffectiveUdpRoutesForInterface(ps, "eth0"),
            p.P().UnifiedRouteLegsForInterface(ps, "eth0", {}).size());
  EXPECT_EQ(p.P().PreferredTransportNetwork(ps), "tcp");
  ps->clear_preferred_transport();
  // Once the state's preference is cleared the global one takes effect.
  p.settings->set_preferred_transport(data::PREFERRED_TRANSPORT_UDP);
  EXPECT_EQ(p.P().PreferredTransportNetwork(ps), "udp");
  EXPECT_FALSE(p.P().RelayTransportFallbackEnabled(ps));
  p.settings->set_relay_transport_fallback(true);
  EXPECT_TRUE(p.P().RelayTransportFallbackEnabled(ps));
  // A false stored in the state overrides the global true, so it is the presence of the field that
  // matters, not its value.
  ps->set_relay_transport_fallback(false);
  EXPECT_FALSE(p.P().RelayTransportFallbackEnabled(ps));
}

TEST(Legs, BestOnBothTransports) {
  World w;
  auto c = [](std::string key, std::string net, int32_t score, float lat, bool est = false) {
    transportCandidate t;
    t.pathKey = key;
    t.network = net;
    t.score = score;
    t.latency = lat;
    // Cuts the entry out of the key: "A->P" gives "A".
    t.firstHop = key.substr(0, key.find("->"));
    t.iface = "eth0";
    t.estimated = est;
    return t;
  };
  auto texts = [](const Candidates& cs) {
    V out;
    for (const auto& x : cs) out.push_back(x.network + ":" + x.pathKey);
    return out;
  };
  Candidates all = {c("A->P", "udp", 90, 10), c("A->P", "tcp", 80, 12), c("A->Q", "udp", 60, 30),
                    c("B->Q", "udp", 50, 40), c("A->P", "tcp", 85, 30, true)};
  // There is room for a second leg, so the best path A->P is added on the other transport, ahead
  // of other paths.
  EXPECT_EQ(texts(w.P().withBestOnBothTransports(2, {all[0]}, all)), (V{"udp:A->P", "tcp:A->P"}));
  // A cap of one leaves no room, and the best leg itself is not given up for its twin.
  EXPECT_EQ(texts(w.P().withBestOnBothTransports(1, {all[0]}, all)), (V{"udp:A->P"}));
  // Full: a weaker leg through the same entry gives way.
  EXPECT_EQ(texts(w.P().withBestOnBothTransports(2, {all[0], all[2]}, all)), (V{"udp:A->P", "tcp:A->P"}));
  // The only leg through another entry is kept.
  EXPECT_EQ(texts(w.P().withBestOnBothTransports(2, {all[0], all[3]}, all)), (V{"udp:A->P", "udp:B->Q"}));
  // An estimated best leg changes nothing.
  EXPECT_EQ(texts(w.P().withBestOnBothTransports(2, {all[4]}, all)), (V{"tcp:A->P"}));
}

TEST(Legs, OnOneInterfaceAndAcrossInterfaces) {
  World w;
  w.Slots({S("eth0", "A->R1", "udp", 10, 90)});
  // Only A->R1 is measured, and the other two legs are filled from the keys. B->R3 comes before
  // A->R2 because it brings in a new entry.
  EXPECT_EQ(LegTexts(w.P().routeLegsOnInterface(3, "eth0", {"A->R1", "A->R2", "B->R3"}, "")),
            (V{"udp:A->R1", "udp:B->R3", "udp:A->R2"}));
  // A dead pair goes to the end of the fill list.
  w.Slots({S("eth0", "A->R1", "udp", 10, 90), S("eth0", "B->R3", "udp", 0, 0, 100)});
  EXPECT_EQ(LegTexts(w.P().routeLegsOnInterface(3, "eth0", {"A->R1", "B->R3", "C->R4"}, "")),
            (V{"udp:A->R1", "udp:C->R4", "udp:B->R3"}));
  // With no keys and a forced network, legs without a path make up the cap.
  EXPECT_EQ(LegTexts(w.P().routeLegsOnInterface(2, "eth0", {}, "tcp")), (V{"tcp:", "tcp:"}));

  // A multipath profile over eth0 and wlan0 with three legs in all.
  w.Slots({S("eth0", "A->R1", "udp", 10, 90)});
  auto state = w.State("p1", data::PROFILE_MULTIPATH);
  state->set_route_connections(3);
  // The cap covers all interfaces together: three legs are shared out as two on eth0 and one on
  // wlan0. Wlan0 is given A->R1 although that path was measured on eth0 only.
  auto filed = w.P().smartRouteLegs(3, {"eth0", "wlan0"}, {"A->R1", "B->R3"});
  EXPECT_EQ(LegTexts(filed["eth0"]), (V{"udp:A->R1", "udp:B->R3"}));
  EXPECT_EQ(LegTexts(filed["wlan0"]), (V{"udp:A->R1"}));
  // Asking for one interface returns its share of the common plan, not a fresh plan with the full
  // cap of three.
  EXPECT_EQ(LegTexts(w.P().UnifiedRouteLegsForInterface(state, "wlan0", {"A->R1", "B->R3"})), (V{"udp:A->R1"}));
  EXPECT_EQ(LegTexts(w.P().UnifiedRouteLegsForInterface(state, "ppp0", {"A->R1"})), (V{"udp:A->R1"}))
      << "an interface outside the profile's plans on its own";
}

// Relay sessions, the route observer and the shell read at once: one dead
// set per snapshot, one path index per route, one takeover table.
TEST(Concurrency, SharedSnapshotIndexAndTakeover) {
  World w;
  // One live and one dead pair, so that every thread has a fixed answer to check for the dead set.
  w.Slots({S("eth0", "A->R", "udp", 10, 90), S("eth0", "B->R", "udp", 0, 0, 100)});
  auto rr = std::make_shared<data::RelayRoute>();
  rr->set_tag("r1");
  *rr->add_routes() = testing::MakePath({"A", "R"}, 10);
  w.routes["r1-ipv4-udp"] = rr;
  auto snap = w.snap;
  // The threads only read the World's fields, which the hooks hand out without a lock, so nothing
  // may be assigned to them until the joins. What changes meanwhile is the planner's own state:
  // the dead set, the path index and the takeover table.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads are
    // still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(w.P().deadRoutePairs().dead("eth0|B->R"));
        EXPECT_TRUE(w.P().nodeRouteByPathKey("r1", "A->R"));
        // The dead B->R still fills the second leg, so the count stays at 2.
        EXPECT_EQ(w.P().routeLegsOnInterface(2, "eth0", {"A->R", "B->R"}, "").size(), 2u);
        w.P().Takeover().mark("p" + std::to_string(t), w.clock.Now());
        // All four threads renew the key that the first one marks, so mark and touch meet on one
        // entry. The answer for p1 below is dropped because it depends on whether the second
        // thread has marked it yet.
        w.P().Takeover().touch("p0", w.clock.Now());
        (void)w.P().Takeover().active("p1", w.clock.Now());
      }
    });
  }
  // The joins must come before the World goes out of scope, as the threads refer to it.
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace velkor::coordinator::legs
