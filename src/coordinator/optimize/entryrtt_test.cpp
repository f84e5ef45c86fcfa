/*
 * Checks the entry round-trip cache from its keys up to the intake of live probe results. The
 * first tests fix how keys are normalised, which values are refused, how the fastest interface is
 * chosen and how an address leads to its node. The last one feeds whole batches of slots through
 * recording hooks and compares the cache, the hook calls and the number of snapshots sent.
 */
#include "coordinator/optimize/entryrtt.h"

#include <gtest/gtest.h>

#include "coordinator/optimize/testing.h"

namespace velkor::coordinator {
namespace {

using namespace testing;

// Unknown versions and transports fall back to ipv4 and udp, but a blank interface or node gives
// no key at all.
TEST(EntryRTT, Keys) {
  EXPECT_EQ(ifaceEntryRTTKey("Wi-Fi", "fra-1", "IPv6", ""), "Wi-Fi|fra-1|ipv6|udp");
  EXPECT_EQ(ifaceEntryRTTKey(" eth0 ", " fra-1", " ipv5", " TCP "), "eth0|fra-1|ipv4|tcp");
  EXPECT_EQ(ifaceEntryRTTKey("eth0", "fra-1", "ipv4", "icmp"), "eth0|fra-1|ipv4|icmp");
  EXPECT_EQ(ifaceEntryRTTKey("eth0", "fra-1", "ipv4", "quic"), "eth0|fra-1|ipv4|udp");
  EXPECT_FALSE(ifaceEntryRTTKey(" ", "fra-1", "ipv4", "udp"));
  EXPECT_FALSE(ifaceEntryRTTKey("eth0", "", "ipv4", "udp"));
}

TEST(EntryRTT, StoreLookupAndFastest) {
  IfaceEntryRTT cache;
  EXPECT_TRUE(cache.Snapshot().empty());
  // None of these three may leave an entry: two have no positive time and the third has no
  // interface name.
  cache.Store("eth0", "n1", "ipv4", "udp", 0);
  cache.Store("eth0", "n1", "ipv4", "udp", -4);
  cache.Store("", "n1", "ipv4", "udp", 10);
  EXPECT_TRUE(cache.Snapshot().empty());
  EXPECT_EQ(cache.Lookup("", "n1", "ipv4", "udp"), 0);

  cache.Store("Wi-Fi", "n1", "ipv4", "udp", 30);
  cache.Store("Ethernet", "n1", "ipv4", "udp", 30);
  // Faster than both udp entries, yet it must not win while udp is asked for and known.
  cache.Store("usb0", "n1", "ipv4", "icmp", 5);
  cache.Store("usb1", "n1", "ipv6", "udp", 1);
  EXPECT_EQ(cache.Lookup("Wi-Fi", "n1", "IPV4", " UDP"), 30);
  EXPECT_EQ(cache.FastestIfaceTo("n1", "ipv4", "udp"), "Ethernet");  // tie: lower name
  EXPECT_EQ(cache.FastestIfaceTo("n1", "ipv4", "TCP"), "usb0");      // no tcp: fastest of any
  EXPECT_EQ(cache.FastestIfaceTo("n1", "ipv6", "tcp"), "usb1");
  EXPECT_EQ(cache.FastestIfaceTo("n2", "ipv4", "udp"), "");
  cache.Store("Wi-Fi", "n1", "ipv4", "udp", 12);  // replaces
  EXPECT_EQ(cache.FastestIfaceTo("n1", "ipv4", "udp"), "Wi-Fi");
  // Wi-Fi, Ethernet, usb0 and usb1 have one entry each; the second Wi-Fi time replaced the first
  // instead of adding a fifth.
  EXPECT_EQ(cache.Snapshot().size(), 4u);
  cache.Clear();
  EXPECT_TRUE(cache.Snapshot().empty());
}

TEST(EntryRTT, NodeOfAnAddressAndEstimate) {
  auto n1 = std::make_shared<data::Node>(*MakeNode("n1", "192.0.2.1", "2001:db8::1"));
  // An additional address does not identify the node, so the lookup below finds only the version
  // for it.
  n1->add_additional_ips("192.0.2.99");
  NodeMap nodes{{"n1", n1}, {"n2", MakeNode("n2", "192.0.2.2")}};
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(nodeIDAndVersionForIP(" 192.0.2.2 ", nodes), (P{"n2", "ipv4"}));
  EXPECT_EQ(nodeIDAndVersionForIP("::ffff:192.0.2.1", nodes), (P{"n1", "ipv4"}));
  EXPECT_EQ(nodeIDAndVersionForIP("2001:0db8:0::1", nodes), (P{"n1", "ipv6"}));
  EXPECT_EQ(nodeIDAndVersionForIP("192.0.2.99", nodes), (P{"", "ipv4"}));
  EXPECT_EQ(nodeIDAndVersionForIP("2001:db8::9", nodes), (P{"", "ipv6"}));
  EXPECT_EQ(nodeIDAndVersionForIP("n1", nodes), (P{"", ""}));

  IfaceEntryRTT cache;
  cache.Store("wlan0", "n1", "ipv6", "tcp", 40);
  cache.Store("eth0", "n1", "ipv6", "tcp", 20);
  // Only the first hop counts: it leads to n1 over IPv6, where eth0 with 20 beats wlan0 with 40.
  // The second hop belongs to n2, which has no entries.
  auto path = MakePath({"2001:db8::1", "192.0.2.2"}, 50);
  EXPECT_EQ(estimateIface(cache, &path, "tcp", nodes), "eth0");
  auto unknown = MakePath({"198.51.100.1"}, 50);
  EXPECT_EQ(estimateIface(cache, &unknown, "tcp", nodes), "");
  data::NodeRoute none;
  EXPECT_EQ(estimateIface(cache, &none, "tcp", nodes), "");
}

// One probe result as the intake sees it; the path is the hop addresses joined by "->", and a
// single address means one hop.
ProbedRouteSlot Slot(std::string iface, std::string network, std::string path, float latency, float loss = 0) {
  ProbedRouteSlot s;
  s.Iface = std::move(iface);
  s.Network = std::move(network);
  s.PathKey = std::move(path);
  s.Latency = latency;
  s.PacketLoss = loss;
  return s;
}

// Of the five slots in the first batch two are usable. The other three lack an interface, lost
// every packet or have a time of 0.
TEST(EntryRTT, IngestLiveSlots) {
  NodeMap nodes{{"entry", MakeNode("entry", "192.0.2.1")}, {"relay", MakeNode("relay", "192.0.2.9")}};
  std::vector<std::string> measured;
  std::vector<std::string> edges;
  int emits = 0;
  IngestHooks hooks;
  hooks.nodes = [&] { return nodes; };
  hooks.mark_node_measured = [&](std::string_view n, std::string_view v) {
    measured.push_back(std::string(n) + "/" + std::string(v));
  };
  hooks.edge_ping = [&](std::string_view i, std::string_view n, std::string_view v, std::string_view t, float ms,
                        runtime::WallTime) {
    edges.push_back(std::string(i) + "|" + std::string(n) + "|" + std::string(v) + "|" + std::string(t) + "=" +
                    std::to_string(static_cast<int>(ms)));
  };
  hooks.emit = [&](std::string_view event, std::map<std::string, float> snap) {
    EXPECT_EQ(event, "iface-entry-rtt");
    EXPECT_FALSE(snap.empty());
    emits++;
  };
  IfaceEntryRTT cache;
  ingestProbeSlotsIntoIfaceEntryRTT(cache, " relay-ipv4 ",
                                    {Slot("eth0", "UDP", "192.0.2.1->192.0.2.9", 45),
                                     Slot("wlan0", "", "192.0.2.1", 30), Slot("", "udp", "192.0.2.1", 10),
                                     Slot("usb0", "udp", "192.0.2.1", 10, 100), Slot("usb0", "tcp", "192.0.2.1", 0)},
                                    hooks);
  // The two-hop path gives only the relay's time, while the one-hop path gives both its entry's
  // and the relay's. "UDP" and the empty network both end up as udp, and the relay key has lost
  // its blanks and version suffix.
  EXPECT_EQ(cache.Snapshot(), (std::map<std::string, float>{{"eth0|relay|ipv4|udp", 45},
                                                             {"wlan0|entry|ipv4|udp", 30},
                                                             {"wlan0|relay|ipv4|udp", 30}}));
  // The entry is marked and its ping passed on once, for the one-hop path; storing a relay time
  // calls neither hook.
  EXPECT_EQ(measured, (std::vector<std::string>{"entry/ipv4"}));
  EXPECT_EQ(edges, (std::vector<std::string>{"wlan0|entry|ipv4|udp=30"}));
  // Three entries changed, but the batch sends a single snapshot.
  EXPECT_EQ(emits, 1);
  // The same values again change nothing and send nothing.
  ingestProbeSlotsIntoIfaceEntryRTT(cache, "relay-ipv4", {Slot("eth0", "udp", "192.0.2.1->192.0.2.9", 45)}, hooks);
  EXPECT_EQ(emits, 1);
  // Without a relay id only one-hop paths of known entries count.
  IfaceEntryRTT other;
  // The key "-ipv6" is empty once its suffix is cut, so there is no relay to store for, and a path
  // of two hops gives no entry time either.
  ingestProbeSlotsIntoIfaceEntryRTT(other, "-ipv6", {Slot("eth0", "udp", "192.0.2.1->192.0.2.9", 45)}, hooks);
  EXPECT_TRUE(other.Snapshot().empty());
  EXPECT_EQ(emits, 1);
}

}  // namespace
}  // namespace velkor::coordinator
