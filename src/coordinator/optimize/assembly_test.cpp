/*
 * Checks how a relay's bucket becomes a stored record: the buckets per address, the candidates
 * drawn from entry measurements and server legs, the shortlist, the verifying in batches, and the
 * choice between storing, keeping and clearing. Net holds a small in-memory network, and its src()
 * and bucket() supply the arguments of the assembly functions. Tests steer the outcome by editing
 * Net's maps, or a flag captured by a hook, between runs. Where one test assembles a bucket
 * repeatedly, the failure count carries over from run to run, so the order of those calls matters.
 */
#include "coordinator/optimize/assembly.h"

#include <gtest/gtest.h>

#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/testing.h"

namespace velkor::coordinator {
namespace {

using namespace testing;

// Works on a copy of the node from MakeNode, so the flags can be set before the node is shared as
// const.
std::shared_ptr<const data::Node> Server(std::string id, std::string ipv4, uint32_t flags = 0, std::string ipv6 = "") {
  auto n = std::make_shared<data::Node>(*MakeNode(std::move(id), std::move(ipv4), std::move(ipv6)));
  n->set_flags(static_cast<data::NodeFlag>(flags));
  return n;
}

// serverSuccessors drops a leg with neither UDP nor TCP set, so UDP is switched on here whatever
// MakeLeg leaves it at.
LegRef Leg(std::string from, std::string to, uint32_t avg) {
  auto r = std::make_shared<data::Route>(*MakeLeg(std::move(from), std::move(to), avg));
  r->set_udp(true);
  return r;
}

// Three packets sent and three answered make the measurement usable as an entry, provided avg is
// above 0.
PathRef Entry(std::string ip, float avg, bool udp = true, bool tcp = false) {
  auto e = std::make_shared<data::NodeRoute>(MakePath({std::move(ip)}, avg));
  e->set_packet_sent(3);
  e->set_packet_received(3);
  e->set_udp_available(udp);
  e->set_tcp_available(tcp);
  e->set_score(70);
  return e;
}

// Keeps the order of the list, so a comparison checks the ranking as well as the set of paths.
std::vector<std::string> Keys(const CandidateList& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(nodeRoutePathKey(r.get()));
  return out;
}

// A relay R reached directly or through the edges A and B.
struct Net {
  NodeMap all{{"A", Server("A", "10.0.0.1", data::NODE_FLAG_EDGE)},
              {"B", Server("B", "10.0.0.2", data::NODE_FLAG_EDGE)},
              {"R", Server("R", "10.0.0.9", data::NODE_FLAG_RELAY, "2001:db8::9")}};
  // Shares its nodes with all. Replacing a node in all leaves the old one here, so a test has to
  // change both maps.
  NodeMap edges{{"A", all["A"]}, {"B", all["B"]}};
  RouteTable table{Leg("A", "R", 10), Leg("B", "R", 12)};
  // Members are initialised in declaration order, so all and table must stay above the index. It
  // is built once; later edits to all do not rebuild it.
  RouteIndex index = buildRouteIndexByDestForNodes(table, &all);
  // Each measurement is paired with its IP version. With the legs above, the averages come to 20 +
  // 10 = 30 through A and 25 + 12 = 37 through B.
  std::map<std::string, std::pair<PathRef, int>> entry_routes{{"A", {Entry("10.0.0.1", 20), 4}},
                                                              {"B", {Entry("10.0.0.2", 25), 4}}};
  // The result points into this Net and its lookup captures this, so it must not outlive the Net.
  // entry_routes is read at each lookup, so edits made between runs take effect.
  CandidateSources src() {
    CandidateSources s;
    s.index = &index;
    s.entries = &edges;
    s.edges = &edges;
    s.all = &all;
    s.lookup = [this](std::string_view id, int) -> std::pair<PathRef, int> {
      auto it = entry_routes.find(std::string(id));
      return it == entry_routes.end() ? std::pair<PathRef, int>{nullptr, 4} : it->second;
    };
    return s;
  }
  // Any version other than 4 gets the IPv6 address.
  RelayBucket bucket(int version = 4, std::string transport = "udp") {
    return RelayBucket{all["R"], version, version == 4 ? "10.0.0.9" : "2001:db8::9", std::move(transport)};
  }
};

TEST(Assembly, BucketsPerVersionAndTransport) {
  Net net;
  net.all["S"] = Server("S", "10.0.0.8", data::NODE_FLAG_RELAY);
  std::vector<std::string> keys;
  // R has two addresses and gives 2 x 2 buckets; S has no IPv6 address and gives 2. A lacks the
  // relay flag and "missing" is not in the map, so neither adds a bucket.
  for (const auto& b : relayBuckets({"R", "A", "missing", "S"}, net.all)) keys.push_back(b.key() + "@" + b.addr);
  EXPECT_EQ(keys, (std::vector<std::string>{"R-ipv4-udp@10.0.0.9", "R-ipv4-tcp@10.0.0.9", "R-ipv6-udp@2001:db8::9",
                                            "R-ipv6-tcp@2001:db8::9", "S-ipv4-udp@10.0.0.8", "S-ipv4-tcp@10.0.0.8"}));
  EXPECT_EQ(net.bucket(6, "tcp").failKey(), "R-ipv6-tcp|relay");
}

TEST(Assembly, CandidatesDirectFirstAndFiltered) {
  Net net;
  // The direct average of 30 merely equals the 20 + 10 through A, yet the direct path is expected
  // in front.
  net.entry_routes["R"] = {Entry("10.0.0.9", 30), 4};
  auto got = relayCandidates(net.bucket(), net.src());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(nodeRoutePathKey(got[0].get()), "10.0.0.9");
  EXPECT_EQ(Keys(got), (std::vector<std::string>{"10.0.0.9", "10.0.0.1->10.0.0.9", "10.0.0.2->10.0.0.9"}));

  // A direct measurement over IPv6 is no candidate of the IPv4 bucket; no
  // TCP offered, no TCP candidates; no replies, no candidate.
  net.entry_routes["R"] = {Entry("2001:db8::9", 30), 6};
  EXPECT_EQ(relayCandidates(net.bucket(), net.src()).size(), 2u);
  EXPECT_TRUE(relayCandidates(net.bucket(4, "tcp"), net.src()).empty());
  // The map holds pointers to const routes, so a changed copy has to take the place of the entry.
  auto silent = std::make_shared<data::NodeRoute>(*net.entry_routes["A"].first);
  silent->set_packet_received(0);
  net.entry_routes["A"].first = silent;
  EXPECT_EQ(Keys(relayCandidates(net.bucket(), net.src())), std::vector<std::string>{"10.0.0.2->10.0.0.9"});

  // Two entries sharing one address give one path key: the first stays.
  Net twin;
  twin.all["B"] = Server("B", "10.0.0.1", data::NODE_FLAG_EDGE);
  twin.edges["B"] = twin.all["B"];
  EXPECT_EQ(relayCandidates(twin.bucket(), twin.src()).size(), 1u);
}

// The score is set by hand, so a test fixes the ranking without going through the score formula.
CandidatePtr Path(std::vector<std::string> hops, float avg, int32_t score) {
  auto r = std::make_shared<data::NodeRoute>(MakePath(hops, avg));
  r->set_packet_sent(1);
  r->set_packet_received(1);
  r->set_score(score);
  return r;
}

TEST(Assembly, ShortlistSuspectsLastAndDistinctFirstHops) {
  CandidateList list{Path({"1.1.1.1", "9.9.9.9"}, 10, 90), Path({"1.1.1.1", "2.2.2.2", "9.9.9.9"}, 11, 89),
                 Path({"3.3.3.3", "9.9.9.9"}, 12, 80), Path({"4.4.4.4", "9.9.9.9"}, 13, 85)};
  auto order = shortlistOrder(list, [](std::string_view a) { return a == "4.4.4.4" || a == "9.9.9.9"; });
  // By score 1.1.1.1 twice, 4.4.4.4, 3.3.3.3; the banned 4.4.4.4 goes last (a
  // banned last hop does not count); then one route per first hop first.
  EXPECT_EQ(Keys(order), (std::vector<std::string>{"1.1.1.1->9.9.9.9", "3.3.3.3->9.9.9.9", "4.4.4.4->9.9.9.9",
                                                   "1.1.1.1->2.2.2.2->9.9.9.9"}));
}

TEST(Assembly, VerifiesAtMostTwoBatchesOfThree) {
  CandidateList list;
  // Scores fall from 79 to 72 while latencies rise from 41 to 48, so the list is already best
  // first and the expected batches are paths 1 to 3 and 4 to 6.
  for (int i = 1; i <= 8; ++i) list.push_back(Path({"10.1.0." + std::to_string(i), "10.0.0.9"}, 40 + i, 80 - i));
  std::vector<size_t> batches;
  std::vector<std::string> asked;
  ChainVerifier none = [&](const CandidateList& batch) {
    batches.push_back(batch.size());
    for (const auto& r : batch) asked.push_back(r->hops(0).ip());
    std::vector<PathRef> out;
    for (size_t i = 0; i < batch.size(); ++i) {
      auto res = std::make_shared<data::NodeRoute>();
      res->set_packet_sent(1);  // sent, no reply
      out.push_back(res);
    }
    return out;
  };
  auto v = verifyShortlist(list, nullptr, none);
  EXPECT_FALSE(v.answered);
  EXPECT_EQ(batches, (std::vector<size_t>{3, 3}));
  // Both silent batches are reported as failed; path 7 was not tried and so must not appear.
  EXPECT_EQ(v.failed.size(), 6u);
  EXPECT_EQ(v.failed.count("10.1.0.7->10.0.0.9"), 0u);

  // The second path of the first batch answers: no second batch, its
  // measurement written into the route; a missing result is neither.
  batches.clear();
  ChainVerifier second = [&](const CandidateList& batch) {
    batches.push_back(batch.size());
    auto res = std::make_shared<data::NodeRoute>();
    res->set_packet_sent(1);
    res->set_packet_received(1);
    res->set_avg_latency(33);
    res->set_score(77);
    auto fail = std::make_shared<data::NodeRoute>();
    // Results match the batch by position: none for path 1, an answer for path 2, and a result
    // without replies for path 3, which alone counts as failed.
    return std::vector<PathRef>{nullptr, res, fail};
  };
  v = verifyShortlist(list, nullptr, second);
  EXPECT_TRUE(v.answered);
  EXPECT_EQ(batches, std::vector<size_t>{3});
  EXPECT_EQ(v.failed, std::set<std::string>{"10.1.0.3->10.0.0.9"});
  // The route started at 40 + 2 = 42. The change is made in the shared record, so the caller's
  // list shows it.
  EXPECT_EQ(list[1]->avg_latency(), 33);

  // A usable direct path: nothing verified. No budget: nothing verified, no answer.
  int calls = 0;
  ChainVerifier count = [&](const CandidateList& b) { ++calls; return std::vector<PathRef>(b.size()); };
  CandidateList with_direct = list;
  with_direct.push_back(Path({"10.0.0.9"}, 30, 70));
  EXPECT_TRUE(verifyShortlist(with_direct, nullptr, count).answered);
  // The budget is asked before the first batch, since the verifier's call count stays at 0.
  v = verifyShortlist(list, [] { return false; }, count);
  EXPECT_FALSE(v.answered);
  EXPECT_EQ(calls, 0);
}

TEST(Assembly, UnansweredRunsKeepStoredRoutesTwice) {
  Net net;
  chainFailures fails;
  auto stored = std::make_shared<data::RelayRoute>();
  *stored->add_routes() = *Path({"10.0.0.5", "10.0.0.9"}, 30, 60);
  *stored->add_routes() = *Path({"10.0.0.6", "10.0.0.9"}, 20, 75);
  bool answer = false;
  BucketHooks hooks;
  hooks.fails = &fails;
  hooks.previous = [&](const std::string& key) -> std::optional<std::map<std::string, PathRef>> {
    EXPECT_EQ(key, "R-ipv4-udp");
    return usablePathsByKey(stored.get());
  };
  // Reads answer by reference at each call, so flipping the flag changes the outcome of the next
  // run without new hooks.
  hooks.verify = [&](const CandidateList& batch) {
    std::vector<PathRef> out;
    for (size_t i = 0; i < batch.size(); ++i) {
      auto res = std::make_shared<data::NodeRoute>();
      res->set_packet_sent(1);
      if (answer) {
        res->set_packet_received(1);
        res->set_avg_latency(28);
      }
      out.push_back(res);
    }
    return out;
  };
  // Builds the bucket and sources afresh for each run; what carries over is the count in fails and
  // the stored routes.
  auto run = [&] { return assembleBucket(net.bucket(), net.src(), hooks); };

  auto first = run();
  ASSERT_TRUE(first.record);
  EXPECT_TRUE(first.kept);
  ASSERT_EQ(first.record->routes_size(), 2);
  EXPECT_EQ(first.record->routes(0).hops(0).ip(), "10.0.0.6");  // sorted anew
  EXPECT_EQ(first.record->tag(), "R");
  EXPECT_EQ(first.record->addr(), "10.0.0.9");
  first.record->mutable_routes(0)->mutable_hops(0)->set_ip("changed");
  EXPECT_EQ(stored->routes(1).hops(0).ip(), "10.0.0.6");  // a copy

  EXPECT_TRUE(run().kept);
  // The third failure in a row uses up the tolerance and also erases the count, so the run after
  // it is kept again.
  auto third = run();
  EXPECT_FALSE(third.record);
  EXPECT_EQ(third.clear_reason, "chain verify failed");

  // An answering run between resets the count.
  EXPECT_TRUE(run().kept);
  // The run just before left the count at 1. Without a reset by the answering run, the second of
  // the two silent runs below would be the third failure and would clear the bucket.
  answer = true;
  auto ok = run();
  ASSERT_TRUE(ok.record);
  EXPECT_FALSE(ok.kept);
  answer = false;
  EXPECT_TRUE(run().kept);
  EXPECT_TRUE(run().kept);
  EXPECT_EQ(run().clear_reason, "chain verify failed");

  // Nothing stored: cleared at once; no candidates at all: its own reason.
  hooks.previous = [](const std::string&) { return std::optional<std::map<std::string, PathRef>>{}; };
  // The count was erased by the run before, so this is a first failure; it clears because there
  // are no previous routes to keep.
  EXPECT_EQ(run().clear_reason, "chain verify failed");
  net.entry_routes.clear();
  EXPECT_EQ(run().clear_reason, "no candidate paths");
}

TEST(Assembly, DirectPathStoresAllCandidatesUnverified) {
  Net net;
  net.entry_routes["R"] = {Entry("10.0.0.9", 30), 4};
  chainFailures fails;
  // Two failures bring the count to 2, so one more fail() returns false unless the assembly resets
  // this key in between.
  fails.fail("R-ipv4-udp|relay");
  fails.fail("R-ipv4-udp|relay");
  BucketHooks hooks;
  hooks.fails = &fails;
  int verified = 0;
  hooks.verify = [&](const CandidateList& b) { verified += int(b.size()); return std::vector<PathRef>(b.size()); };
  auto out = assembleBucket(net.bucket(), net.src(), hooks);
  ASSERT_TRUE(out.record);
  // The direct path and the two through A and B.
  EXPECT_EQ(out.record->routes_size(), 3);
  EXPECT_EQ(verified, 0);
  EXPECT_TRUE(fails.fail("R-ipv4-udp|relay"));  // the count was reset
}

TEST(Assembly, CommitFlagAndWaitTime) {
  auto bg = runtime::Background();
  EXPECT_TRUE(assembleShouldCommit(bg));
  EXPECT_FALSE(assembleShouldCommit(runtime::WithValue(bg, assembleCommitKey, false)));
  EXPECT_TRUE(assembleShouldCommit(runtime::WithValue(bg, assembleCommitKey, true)));
  // A value of another type under the key's identity counts as none.
  EXPECT_TRUE(assembleShouldCommit(runtime::WithValue(bg, static_cast<const void*>(&assembleCommitKey), std::any(0))));

  runtime::FakeClock clock;
  auto now = clock.Now();
  using std::chrono::seconds;
  // Without a deadline the wait is 48 seconds. With one it is the time left plus 3: 45 + 3 = 48 at
  // the start, 1 + 3 = 4 after 44 seconds.
  EXPECT_EQ(assembleWaitTime(bg, now), seconds(48));
  auto [ctx, cancel] = runtime::WithDeadline(bg, now + seconds(45), &clock);
  EXPECT_EQ(assembleWaitTime(ctx, now), seconds(48));
  EXPECT_EQ(assembleWaitTime(ctx, now + seconds(44)), seconds(4));
  EXPECT_EQ(assembleWaitTime(ctx, now + seconds(60)), seconds(3));  // past the deadline: the grace
  cancel();
}

// A true first argument stores whatever the second says; the second only separates deleting from
// keeping when the first is false.
TEST(Assembly, NodeProbeKeyAction) {
  EXPECT_EQ(nodeProbeKeyAction(true, false), NodeKeyAction::Store);
  EXPECT_EQ(nodeProbeKeyAction(true, true), NodeKeyAction::Store);
  EXPECT_EQ(nodeProbeKeyAction(false, false), NodeKeyAction::Delete);
  EXPECT_EQ(nodeProbeKeyAction(false, true), NodeKeyAction::Keep);  // the run ran out of time
}

}  // namespace
}  // namespace velkor::coordinator
