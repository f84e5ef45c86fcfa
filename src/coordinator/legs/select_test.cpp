// The candidate ordering, the tolerant stable sort, leg picking on one and
// several interfaces, cold starts and the route caps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "coordinator/legs/select.h"
#include "data/records.h"

namespace velkor::coordinator::legs {
namespace {

transportCandidate C(std::string key, std::string net, int32_t score, float lat, std::string iface = "eth0",
                     bool est = false) {
  transportCandidate c;
  c.pathKey = key;
  c.network = net;
  c.score = score;
  c.latency = lat;
  c.firstHop = key.substr(0, key.find("->"));
  c.iface = iface;
  c.estimated = est;
  return c;
}

std::vector<std::string> Keys(const Candidates& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.network + ":" + c.pathKey + (c.iface.empty() ? "" : "@" + c.iface));
  return out;
}

TEST(Ordering, RulesOfTheCandidateOrder) {
  struct Case {
    const char* name;
    transportCandidate a, b;
    bool aFirst, bFirst;
  };
  Case cases[] = {
      {"measured before estimated at equal latency, whatever the scores", C("1.1.1.1", "udp", 10, 40),
       C("2.2.2.2", "udp", 90, 40, "eth0", true), true, false},
      {"lower latency wins across measured and estimated", C("1.1.1.1", "udp", 90, 50),
       C("2.2.2.2", "udp", 10, 30, "eth0", true), false, true},
      {"higher score first", C("1.1.1.1", "udp", 80, 40), C("2.2.2.2", "tcp", 85, 60), false, true},
      {"same score and latency, same network: smaller key", C("1.1.1.1", "udp", 80, 40),
       C("2.2.2.2", "udp", 80, 40), true, false},
      {"same score and latency, udp before tcp", C("9.9.9.9", "udp", 80, 40), C("1.1.1.1", "tcp", 80, 40), true,
       false},
      {"known latency before unknown", C("1.1.1.1", "udp", 80, 0), C("2.2.2.2", "udp", 80, 70), false, true},
      {"lower latency at equal score", C("1.1.1.1", "udp", 80, 20), C("2.2.2.2", "udp", 80, 30), true, false},
      {"two unknown latencies never sort first", C("1.1.1.1", "udp", 80, 0), C("2.2.2.2", "udp", 80, -1), false,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(betterTransportCandidate(c.a, c.b), c.aFirst) << c.name;
    EXPECT_EQ(betterTransportCandidate(c.b, c.a), c.bFirst) << c.name;
  }
}

// The reference: repeatedly take the earliest element nothing remaining
// beats (the stable sort of a strict weak order).
template <class T, class Less>
std::vector<T> bruteStable(std::vector<T> v, Less less) {
  std::vector<T> out;
  while (!v.empty()) {
    size_t pick = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      bool beaten = false;
      for (size_t j = 0; j < v.size() && !beaten; ++j) beaten = j != i && less(v[j], v[i]);
      if (!beaten) {
        pick = i;
        break;
      }
    }
    out.push_back(v[pick]);
    v.erase(v.begin() + static_cast<long>(pick));
  }
  return out;
}

TEST(StableSort, MatchesABruteForceReferenceOnConsistentOrders) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 300; ++round) {
    size_t n = rng() % 24;
    // Only measured candidates: the ordering is then a strict weak order.
    Candidates cs;
    for (size_t i = 0; i < n; ++i) {
      cs.push_back(C(std::to_string(rng() % 5) + ".0.0." + std::to_string(i % 3), rng() % 2 ? "udp" : "tcp",
                     int32_t(rng() % 4) * 10, float(rng() % 4) * 10));
    }
    Candidates got = cs;
    sortCandidates(got);
    EXPECT_EQ(Keys(got), Keys(bruteStable(cs, betterTransportCandidate))) << "round " << round;
    // And a pure integer order with many ties keeps equal keys in input order.
    std::vector<std::pair<int, int>> v;
    for (size_t i = 0; i < n; ++i) v.push_back({int(rng() % 4), int(i)});
    auto lessFirst = [](const auto& a, const auto& b) { return a.first < b.first; };
    auto mine = v;
    stableSort(mine, lessFirst);
    EXPECT_EQ(mine, bruteStable(v, lessFirst));
  }
}

TEST(StableSort, StaysInBoundsAndEndsOnInconsistentComparisons) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    size_t n = rng() % 40;
    Candidates cs;
    for (size_t i = 0; i < n; ++i) {
      cs.push_back(C(std::to_string(i) + ".1.1.1", rng() % 2 ? "udp" : "tcp", int32_t(rng() % 100),
                     float(rng() % 3) * 20, "eth0", rng() % 2));
    }
    auto copy = cs;
    sortCandidates(copy);  // mixes measured and estimated: no strict weak order
    ASSERT_EQ(copy.size(), cs.size());
    auto a = Keys(copy), b = Keys(cs);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << "a permutation of the input";
    // A comparison that answers at random.
    std::vector<int> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = int(i);
    stableSort(v, [&](int, int) { return rng() % 2 == 0; });
    std::sort(v.begin(), v.end());
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(v[i], int(i));
  }
}

TEST(SelectBestTransportLegs, Table) {
  Candidates four = {C("A->R", "udp", 90, 10), C("A->S->R", "udp", 85, 12), C("A->T->R", "udp", 84, 13),
                     C("B->R", "udp", 70, 30), C("C->R", "udp", 60, 40), C("D->R", "udp", 50, 50)};
  // N 0 selects one leg, N 7 at most four.
  EXPECT_EQ(Keys(SelectBestTransportLegs(0, four)), (std::vector<std::string>{"udp:A->R@eth0"}));
  EXPECT_EQ(SelectBestTransportLegs(7, four).size(), 4u);
  // Entries A, A, B with N 2: the best path and the best of the other entry.
  EXPECT_EQ(Keys(SelectBestTransportLegs(2, four)), (std::vector<std::string>{"udp:A->R@eth0", "udp:B->R@eth0"}));
  // Once the distinct entries are used, the second pass fills with shared ones.
  EXPECT_EQ(Keys(SelectBestTransportLegs(4, {four[0], four[1], four[3]})),
            (std::vector<std::string>{"udp:A->R@eth0", "udp:B->R@eth0", "udp:A->S->R@eth0"}));
  // One transport per path: udp 80 against tcp 85 keeps tcp.
  EXPECT_EQ(Keys(SelectBestTransportLegs(2, {C("A->R", "udp", 80, 20), C("A->R", "TCP", 85, 25)})),
            (std::vector<std::string>{"tcp:A->R@eth0"}));
  // Nothing usable: icmp, or no latency and no score.
  EXPECT_TRUE(SelectBestTransportLegs(2, {C("A->R", "icmp", 90, 10), C("B->R", "udp", 0, 0)}).empty());
}

TEST(SelectBestLegsAcrossInterfaces, EntriesNewEverywhereThenPerInterfaceThenAny) {
  Candidates cs = {C("A->R", "udp", 90, 10, "eth0"), C("A->S->R", "udp", 88, 11, "eth0"),
                   C("A->R", "udp", 89, 12, "wlan0"), C("B->R", "udp", 60, 30, "wlan0"),
                   C("A->R", "tcp", 95, 9, "eth0")};
  // The tcp and udp candidates of eth0|A->R collapse to the better one.
  EXPECT_EQ(Keys(SelectBestLegsAcrossInterfaces(2, cs)),
            (std::vector<std::string>{"tcp:A->R@eth0", "udp:B->R@wlan0"}));
  // Third leg: entry A is taken on eth0 but not on wlan0.
  EXPECT_EQ(Keys(SelectBestLegsAcrossInterfaces(3, cs)),
            (std::vector<std::string>{"tcp:A->R@eth0", "udp:B->R@wlan0", "udp:A->R@wlan0"}));
  EXPECT_EQ(SelectBestLegsAcrossInterfaces(9, cs).size(), 4u);
  // Equal candidates on two interfaces: the smaller interface name first.
  EXPECT_EQ(Keys(SelectBestLegsAcrossInterfaces(1, {C("A->R", "udp", 80, 10, "wlan0"),
                                                    C("A->R", "udp", 80, 10, "eth0")})),
            (std::vector<std::string>{"udp:A->R@eth0"}));
  EXPECT_TRUE(SelectBestLegsAcrossInterfaces(0, {C("A->R", "icmp", 80, 10)}).empty());
}

TEST(ColdStartTransportLegs, SplitsAndSpreadsOverEntries) {
  std::vector<std::string> keys = {"A->k1", "A->k2", "B->k3"};
  EXPECT_EQ(Keys(ColdStartTransportLegs(3, keys)),
            (std::vector<std::string>{"udp:A->k1", "udp:B->k3", "tcp:A->k2"}));
  EXPECT_EQ(Keys(ColdStartTransportLegs(2, {"A->k1"})), (std::vector<std::string>{"udp:A->k1"}));
  EXPECT_EQ(Keys(ColdStartTransportLegs(0, keys)), (std::vector<std::string>{"udp:A->k1"}));
  EXPECT_EQ(Keys(ColdStartTransportLegs(9, {"A->k1", "", "B->k3", "C->k4", "D->k5"})),
            (std::vector<std::string>{"udp:A->k1", "udp:B->k3", "tcp:C->k4", "tcp:D->k5"}));
  EXPECT_TRUE(ColdStartTransportLegs(4, {}).empty());
  auto c = ColdStartTransportLegs(1, {"A->B->C"});
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].firstHop, "A");
  EXPECT_EQ(c[0].latency, 0);
}

TEST(ProfileRouteCap, Table) {
  data::Profile multipath, prevent, both;
  multipath.set_flags(data::PROFILE_MULTIPATH);
  prevent.set_flags(data::PROFILE_PREVENT_DISCONNECT);
  both.set_flags(data::PROFILE_PREVENT_DISCONNECT | data::PROFILE_MULTIPATH);
  data::ProfileState none, counts, route0, route7;
  counts.set_tcp_connections(3);
  counts.set_udp_connections(3);
  route0.set_route_connections(0);
  route7.set_route_connections(7);
  EXPECT_EQ(ProfileRouteCap(&counts, nullptr, 0, 1), 6u);
  EXPECT_EQ(ProfileRouteCap(&route0, nullptr, 0, 1), 1u);
  EXPECT_EQ(ProfileRouteCap(&route7, &multipath, 0, 1), 4u);
  EXPECT_EQ(ProfileRouteCap(&counts, &prevent, 0, 1), 1u);
  EXPECT_EQ(ProfileRouteCap(&counts, &both, 0, 1), 6u);
  EXPECT_EQ(ProfileRouteCap(&none, nullptr, 0, 0), 1u);
  EXPECT_EQ(ProfileRouteCap(nullptr, nullptr, 2, 1), 3u);
  data::ProfileState huge;
  huge.set_tcp_connections(UINT32_MAX);
  huge.set_udp_connections(UINT32_MAX);
  EXPECT_EQ(ProfileRouteCap(&huge, nullptr, 0, 1), UINT32_MAX);
}

}  // namespace
}  // namespace velkor::coordinator::legs
