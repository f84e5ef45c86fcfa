/*
 * Tests the path pings helpers one by one and then the full listing built from them. The early
 * tests call key building, endpoint filling, entry times, sorting, request checks and the cache
 * directly with small hand-made rows. The last test feeds nodes, routes, interfaces and a cached
 * probe through the listing and compares keys, sources and order, then runs it again without an
 * interface. No network is used: lookups are lambdas over local data.
 */
#include "coordinator/optimize/pathpings.h"

#include <gtest/gtest.h>

#include "data/records.h"

namespace velkor::coordinator {
namespace {

// City names are left out, so a test can add them step by step and watch the fallback change.
data::Node Node(const char* id, const char* name, const char* country) {
  data::Node n;
  n.set_id(id);
  n.set_name(name);
  n.set_country(country);
  return n;
}

// The city checks build on one another: the same node gains a "de" name, then an "en" name, and
// finally has the "en" name blanked.
TEST(PathPings, KeysAndEndpoints) {
  EXPECT_EQ(pathPingLegKey("edge_relay", "a", "r", 6), "edge_relay|a|r|6");
  EXPECT_EQ(userEdgeLegKey("", "fra-1"), "user_edge|user|fra-1|4");
  EXPECT_EQ(userEdgeLegKey("wlan0", "fra-1"), "user_edge|wlan0|fra-1|4");

  auto n = Node("fra-1", "Frankfurt 1", "DE");
  EXPECT_EQ(pathPingNodeCity(n), "Frankfurt 1");
  (*n.mutable_city())["de"] = "Frankfurt am Main";
  EXPECT_EQ(pathPingNodeCity(n), "Frankfurt am Main");
  (*n.mutable_city())["en"] = "Frankfurt";
  EXPECT_EQ(pathPingNodeCity(n), "Frankfurt");
  (*n.mutable_city())["en"] = "";
  // An empty "en" entry counts as absent, so the other language is used again.
  EXPECT_EQ(pathPingNodeCity(n), "Frankfurt am Main");

  PathPingRow user{.Kind = "user_edge"};
  fillPathPingEndpoints(user, nullptr, &n);
  EXPECT_EQ(user.FromID, "user");
  EXPECT_EQ(user.FromName, "You");
  EXPECT_EQ(user.FromCity, "Client");
  EXPECT_EQ(user.ToID, "fra-1");
  EXPECT_EQ(user.ToCountry, "DE");

  // With an interface set, its name serves as both source id and source name, and the null
  // destination is simply skipped.
  PathPingRow nic{.Kind = "user_edge", .Iface = "eth0"};
  fillPathPingEndpoints(nic, nullptr, nullptr);
  EXPECT_EQ(nic.FromID, "eth0");
  EXPECT_EQ(nic.FromName, "eth0");
  EXPECT_EQ(nic.FromCity, "NIC");

  PathPingRow server{.Kind = "edge_edge"};
  fillPathPingEndpoints(server, nullptr, nullptr);
  EXPECT_EQ(server.FromID, "");  // only client legs get the user's side
}

TEST(PathPings, ClientLegFromEntryTimes) {
  // The tcp time exists only under ipv6 and is the lowest of the three, so the test would show 5
  // if the lookup ever strayed from IPv4.
  std::map<std::string, float> rtt{{"eth0|fra-1|ipv4|udp", 31.7f}, {"eth0|fra-1|ipv4|icmp", 28.4f},
                                   {"eth0|fra-1|ipv6|tcp", 5.0f}};
  EntryRTTLookup lookup = [&](std::string_view i, std::string_view n, std::string_view v, std::string_view t) {
    auto it = rtt.find(std::string(i) + "|" + std::string(n) + "|" + std::string(v) + "|" + std::string(t));
    return it == rtt.end() ? 0.0f : it->second;
  };
  // Loss starts at 100 to prove that a measurement resets it to 0.
  PathPingRow row{.PacketLoss = 100};
  applyIfaceEntryRTTToPathPing(&row, "eth0", "fra-1", lookup);
  EXPECT_FLOAT_EQ(row.AvgLatency, 28.4f);
  EXPECT_EQ(row.MinLatency, 28);
  EXPECT_EQ(row.MaxLatency, 28);
  EXPECT_TRUE(row.UDP);
  EXPECT_TRUE(row.ICMP);
  EXPECT_FALSE(row.TCP);  // only over IPv6
  EXPECT_EQ(row.PacketLoss, 0);
  EXPECT_TRUE(row.Ok);

  PathPingRow none{.PacketLoss = 100};
  // Three calls that must change nothing: an interface without times, an empty interface name and
  // a null row. The loss of 100 has to survive them.
  applyIfaceEntryRTTToPathPing(&none, "wlan0", "fra-1", lookup);
  applyIfaceEntryRTTToPathPing(&none, "", "fra-1", lookup);
  applyIfaceEntryRTTToPathPing(nullptr, "eth0", "fra-1", lookup);
  EXPECT_FALSE(none.Ok);
  EXPECT_EQ(none.PacketLoss, 100);
}

// Mixed case and mixed versions are chosen so that each sort criterion decides at least one pair.
TEST(PathPings, SortByKindThenNames) {
  auto row = [](const char* kind, const char* from, const char* to, uint32_t v) {
    return PathPingRow{.Kind = kind, .FromName = from, .ToName = to, .IPVersion = v};
  };
  std::vector<PathPingRow> rows{row("edge_relay", "a", "r", 4), row("other", "a", "a", 0),
                                row("edge_edge", "b", "x", 6), row("edge_edge", "B", "w", 4),
                                row("edge_edge", "a", "x", 6), row("edge_edge", "a", "x", 4),
                                row("user_edge", "wlan0", "fra", 0), row("user_edge", "Eth0", "fra", 0)};
  // "B" and "b" tie as sources, so the destinations "w" and "x" decide. The two "a" to "x" rows
  // tie on both names and are split by version 4 before 6.
  sortPathPingRows(rows);
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(r.Kind + ":" + r.FromName + ">" + r.ToName + "/" + std::to_string(r.IPVersion));
  EXPECT_EQ(got, (std::vector<std::string>{"user_edge:Eth0>fra/0", "user_edge:wlan0>fra/0", "edge_edge:a>x/4",
                                           "edge_edge:a>x/6", "edge_edge:B>w/4", "edge_edge:b>x/6",
                                           "edge_relay:a>r/4", "other:a>a/0"}));
}

// The error cases cover a blank destination, an empty source, a padded "user" as a server source,
// and a kind that is not known.
TEST(PathPings, ProbeRequestChecks) {
  struct Case {
    const char *kind, *from, *to, *err;
  } errors[] = {
      {"edge_relay", "a", "  ", "missing to_id"},
      {"edge_edge", "", "b", "missing from_id"},
      {"edge_relay", " user ", "r", "missing from_id"},
      {"hop", "a", "b", "unknown path kind \"hop\""},
  };
  for (const auto& c : errors) {
    auto r = checkPathProbe(c.kind, c.from, c.to);
    // An assertion rather than an expectation, because the next line reads the error and needs one
    // to be there.
    ASSERT_FALSE(r.Ok()) << c.kind;
    EXPECT_EQ(r.Err().Text(), c.err);
  }
  // The padding must be gone from kind and destination, and "user" must turn into the empty
  // interface name.
  auto user = checkPathProbe(" user_edge ", "user", " fra-1 ");
  ASSERT_TRUE(user.Ok());
  EXPECT_EQ(user->kind, "user_edge");
  EXPECT_EQ(user->from, "");
  EXPECT_EQ(user->to, "fra-1");
  auto chain = checkPathProbe("edge_relay", " a ", "r");
  ASSERT_TRUE(chain.Ok());
  EXPECT_EQ(chain->from, "a");
}

// The second store is kept because it came later, not because 35 is lower than 40.
TEST(PathPings, CacheKeepsNewestPerKey) {
  PathPingCache cache;
  EXPECT_FALSE(cache.load("edge_relay|a|r|4"));
  cache.store(PathPingRow{.Key = "edge_relay|a|r|4", .AvgLatency = 40, .Source = "chain"});
  cache.store(PathPingRow{.Key = "edge_relay|a|r|4", .AvgLatency = 35, .Source = "chain"});
  auto got = cache.load("edge_relay|a|r|4");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AvgLatency, 35);
  EXPECT_FALSE(cache.load("edge_relay|a|r|6"));  // the version 6 leg keeps its table values
}

// Makes a route whose ends may be ids or addresses. Minimum, maximum and loss keep their defaults.
std::shared_ptr<const data::Route> TableLeg(std::string from, std::string to, data::IPVersion v, uint32_t avg) {
  auto r = std::make_shared<data::Route>();
  r->set_edge_id(std::move(from));
  r->set_node_id(std::move(to));
  r->set_ip_version(v);
  r->set_avg_latency(avg);
  r->set_udp(true);
  return r;
}

// Two edges on two interfaces give four client legs, and four of the six routes give server legs,
// so eight rows are expected.
TEST(PathPings, ListingClientLegsFirstThenServerLegs) {
  auto node = [](const char* id, const char* name, const char* ip, uint32_t flags) {
    auto n = std::make_shared<data::Node>(Node(id, name, "DE"));
    n->set_ipv4(ip);
    n->set_flags(static_cast<data::NodeFlag>(flags));
    return std::shared_ptr<const data::Node>(n);
  };
  PathPingCache cache;
  PathPingSources src;
  src.nodes = {{"A", node("A", "Alpha", "10.0.0.1", data::NODE_FLAG_EDGE)},
               {"B", node("B", "Beta", "10.0.0.2", data::NODE_FLAG_EDGE)},
               {"R", node("R", "Relay", "10.0.0.9", data::NODE_FLAG_RELAY)},
               {"P", node("P", "Plain", "10.0.0.7", 0)}};
  // The first route names its ends by address and must still produce the key with ids A and R. The
  // last two must vanish: one leads back to its own node, the other to a node that is not in the
  // store.
  src.table = {TableLeg("10.0.0.1", "10.0.0.9", data::IPV4, 20),  // by addresses
               TableLeg("A", "R", data::IPV6, 22),
               TableLeg("A", "B", data::IP_NONE, 5),
               TableLeg("B", "P", data::IPV4, 9),   // neither flag: a relay leg
               TableLeg("A", "A", data::IPV4, 1),   // to itself
               TableLeg("A", "X", data::IPV4, 1)};  // unknown
  src.iface_names = {"eth", "wifi"};
  src.cache = &cache;
  // The listing holds a pointer to this cache, so a row stored after the pointer was set is still
  // seen. It matches the version 4 leg from A to R only.
  cache.store(PathPingRow{.Key = "edge_relay|A|R|4", .AvgLatency = 31, .Source = "chain", .Ok = true});

  auto rows = listPathPingRows(src);
  std::vector<std::string> keys;
  for (const auto& r : rows) keys.push_back(r.Key + "/" + r.Source);
  EXPECT_EQ(keys, (std::vector<std::string>{"user_edge|eth|A|4/client", "user_edge|eth|B|4/client",
                                            "user_edge|wifi|A|4/client", "user_edge|wifi|B|4/client",
                                            "edge_edge|A|B|4/server", "edge_relay|A|R|4/chain",
                                            "edge_relay|A|R|6/server", "edge_relay|B|P|4/server"}));
  // The probed 31 replaces the table's 20, while the version stays 4 from the table although the
  // stored row never set one.
  EXPECT_EQ(rows[5].AvgLatency, 31);
  EXPECT_EQ(rows[5].IPVersion, 4u);
  EXPECT_EQ(rows[6].AvgLatency, 22);  // the version 6 leg keeps its table values
  EXPECT_EQ(rows[4].IPVersion, 0u);   // the table's own version

  // No interface: "user" legs showing the stored entry routes.
  auto entry = std::make_shared<data::NodeRoute>();
  entry->set_avg_latency(18);
  entry->set_packet_received(3);
  entry->set_udp_available(true);
  src.iface_names = {""};
  // Only A has a stored route, so B shows that a leg without one is still listed but not marked
  // Ok.
  src.entry_route = [&](const std::string& id) { return id == "A" ? entry : nullptr; };
  rows = listPathPingRows(src);
  // Stops the test before the rows are indexed if the listing came back too short.
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].Key, "user_edge|user|A|4");
  EXPECT_EQ(rows[0].FromName, "You");
  EXPECT_EQ(rows[0].AvgLatency, 18);
  EXPECT_TRUE(rows[0].Ok);
  EXPECT_FALSE(rows[1].Ok);
}

}  // namespace
}  // namespace velkor::coordinator
