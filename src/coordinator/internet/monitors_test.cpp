/*
 * Checks the monitor rules on hand-made input, with no real interfaces or network: watchers are
 * stored and emitted by pass, cards are summarized, and servers and game routes are built from
 * maps and small callbacks. Each expected value is worked out from the literals next to it, so a
 * changed threshold or sort order shows up as one failing row. Only the watch test depends on call
 * order, since MonitorWatches counts its passes; the others call free functions that get all their
 * input as arguments.
 */
#include "coordinator/internet/monitors.h"

#include <gtest/gtest.h>

#include "tun/internal/winipcfg/types.h"

namespace velkor::coordinator::internet {
namespace {

namespace winipcfg = tun::internal::winipcfg;

TEST(Monitors, WatchesAndTheViewsOfAPass) {
  MonitorWatches w;
  EXPECT_FALSE(w.Watched());
  EXPECT_EQ(w.SetNetwork("a", "5m"), 1);
  // An unknown range name works as the removal request: the result is empty and the key no longer
  // counts as a watcher.
  EXPECT_EQ(w.SetNetwork("a", "7m"), std::nullopt);  // removed
  EXPECT_FALSE(w.Watched());
  w.SetNetwork("a", "1m");
  w.SetNetwork("b", "1m");
  w.SetNetwork("c", "60m");
  // An empty interface name stores nothing, so "d" becomes a detail watcher only with the next
  // call.
  EXPECT_FALSE(w.SetDetail("d", "", "1m", "en"));
  EXPECT_TRUE(w.SetDetail("d", "eth0", "15m", "fa"));
  EXPECT_TRUE(w.SetDetail("e", "eth0", "15m", "fa"));
  EXPECT_TRUE(w.Watched());
  // The first pass is an odd one, so only "1m" is due. Watchers "a" and "b" both ask for it and
  // share a single 0; the "60m" and "15m" views wait.
  auto [odd, odd_details] = w.Pass();
  EXPECT_EQ(odd, std::vector<int>{0});
  EXPECT_TRUE(odd_details.empty());
  // The second pass brings the slower ranges as well: 0 for "1m" and 3 for "60m", in ascending
  // order.
  auto [even, even_details] = w.Pass();
  EXPECT_EQ(even, (std::vector<int>{0, 3}));
  ASSERT_EQ(even_details.size(), 1u);  // one view for both watchers
  EXPECT_EQ(even_details[0].iface, "eth0");
  EXPECT_EQ(MonitorRangeName(2), "15m");
}

TEST(Monitors, KindsCeilingsAndQualities) {
  struct Kind {
    const char* name;
    uint32_t type;
    const char* kind;
  };
  // A telling type beats the name: "eth9" with the IEEE80211 type is wifi. With type 0 or
  // IfTypeOther the name decides, in any letter case, and a name that matches nothing gives
  // "other".
  for (const auto& k : std::vector<Kind>{{"x", winipcfg::IfTypeEthernetCSMACD, "ethernet"},
                                         {"x", winipcfg::IfTypePPP, "ppp"},
                                         {"eth9", winipcfg::IfTypeIEEE80211, "wifi"},
                                         {"x", winipcfg::IfTypeWWANPP2, "cellular"},
                                         {"My ETHERNET 2", 0, "ethernet"},
                                         {"enp3s0", winipcfg::IfTypeOther, "ethernet"},
                                         {"Wi-Fi", 0, "wifi"},
                                         {"wwan0", 0, "cellular"},
                                         {"bond0", 0, "other"}}) {
    EXPECT_EQ(InterfaceKind(k.name, k.type), k.kind) << k.name;
  }
  // The ceiling keeps room above the maximum: 45 gets 100 although 50 would hold it, and 2679 gets
  // 4000 although 3000 would.
  for (auto [max, ceil] : std::vector<std::pair<int32_t, int32_t>>{
           {0, 50}, {40, 50}, {45, 100}, {140, 200}, {1785, 2000}, {2232, 3000}, {2679, 4000}}) {
    EXPECT_EQ(PingYMax(max), ceil) << max;
  }
  // The "down" cases come first: full loss, no internet and an average of 0 each suffice, whatever
  // the other values say.
  EXPECT_EQ(CardPingQuality(false, 100, 20, 0), "down");
  EXPECT_EQ(CardPingQuality(true, 0, 20, 0), "down");
  EXPECT_EQ(CardPingQuality(false, 0, 0, 0), "down");
  // The remaining rows change one value at a time. Loss of 6 or an average of 151 is enough for
  // "poor", jitter of 21 for "fair", and the step from 40 to 41 ms separates "excellent" from
  // "good".
  EXPECT_EQ(CardPingQuality(false, 6, 20, 0), "poor");
  EXPECT_EQ(CardPingQuality(false, 0, 151, 0), "poor");
  EXPECT_EQ(CardPingQuality(false, 0, 20, 21), "fair");
  EXPECT_EQ(CardPingQuality(false, 0, 41, 0), "good");
  EXPECT_EQ(CardPingQuality(false, 0, 40, 0), "excellent");
  EXPECT_EQ(LatencyQuality(0), "down");
  EXPECT_EQ(LatencyQuality(81), "fair");
}

// Every card carries a download of 10 and one game leg, so the summary's totals show how many
// cards were added up.
adapter::NetworkInterfaceMonitor Card(std::string name, int32_t score, float avg, std::string quality,
                                      std::string status = "online", bool def = false) {
  adapter::NetworkInterfaceMonitor c;
  c.Name = std::move(name);
  c.Ping.Score = score;
  c.Ping.Stats.Avg = avg;
  c.Ping.Now = static_cast<int32_t>(avg);
  c.Ping.Quality = std::move(quality);
  c.Status = std::move(status);
  c.Default = def;
  c.Traffic.Download = 10;
  c.GameLegs = 1;
  return c;
}

TEST(Monitors, SummaryBestAndOrder) {
  adapter::NetworkMonitor none;
  Summarize(none);
  EXPECT_EQ(none.Summary.Quality, "down");
  EXPECT_EQ(none.Summary.Total, 0);
  EXPECT_EQ(none.Summary.BestInterface, "");

  adapter::NetworkMonitor m;
  // usb0 has the highest score but its quality is "down", so it must not win. wlan0 and eth1 tie
  // at 90, and the lower average, 20 against 30, decides for eth1.
  m.Interfaces = {Card("wlan0", 90, 30, "excellent"), Card("usb0", 95, 10, "down"),
                  Card("eth1", 90, 20, "excellent", "online", true), Card("eth0", 40, 60, "good", "no_internet")};
  Summarize(m);
  EXPECT_EQ(m.Summary.BestInterface, "eth1");  // equal score, lower average
  EXPECT_EQ(m.Summary.BestPing, 20);
  EXPECT_EQ(m.Summary.Quality, "excellent");
  EXPECT_EQ(m.Summary.Total, 4);
  EXPECT_EQ(m.Summary.Online, 2);  // the 100 % loss card and the one without internet stay listed
  // Totals take in all four cards, also those not counted as online: 4 times 10.
  EXPECT_EQ(m.Summary.Download, 40);
  EXPECT_EQ(m.Summary.GameLegs, 4);
  std::vector<std::string> order;
  for (const auto& c : m.Interfaces) order.push_back(c.Name);
  // The default card eth1 leads; the rest follow by name, not by score.
  EXPECT_EQ(order, (std::vector<std::string>{"eth1", "eth0", "usb0", "wlan0"}));
  // With one card the summary's quality follows the score and not the card's own "good". The rows
  // from 85 to 50 give the lowest listed score for each word, and 1 is still "poor" while 0 is
  // "down".
  for (auto [score, q] : std::vector<std::pair<int32_t, const char*>>{{85, "excellent"}, {70, "good"}, {50, "fair"}, {1, "poor"}, {0, "down"}}) {
    adapter::NetworkMonitor one;
    one.Interfaces = {Card("eth0", score, 20, "good")};
    Summarize(one);
    EXPECT_EQ(one.Summary.Quality, q) << score;
  }
}

TEST(Monitors, UptimePendingAndServers) {
  // A bucket of -1 has no samples and is left out, while 0 is a timeout. Two answered buckets out
  // of three give 66.67 percent.
  auto [up, timeouts] = UptimeOf({-1, 0, 30, 40});
  EXPECT_NEAR(up, 66.67, 0.01);
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(UptimeOf({-1, -1}), (std::pair<float, int64_t>{-1, 0}));
  EXPECT_EQ(PendingBuckets(10000, 500, 10400), 7);
  // A step of 0 or an end of 0 gives no pending buckets, however far now lies past the end.
  EXPECT_EQ(PendingBuckets(10000, 0, 10400), 0);
  EXPECT_EQ(PendingBuckets(0, 500, 100000), 0);

  // Three entries must drop out besides those of wlan0: none of n5's key fields names a network,
  // and n6 has a time of 0. That leaves n1, n2 and n3.
  std::map<std::string, float> rtt = {
      {"eth0|n1|ipv4|udp", 30.4f}, {"eth0|n1|ipv6|udp", 25.6f}, {"eth0|n2|ipv4|tcp", 12},
      {"eth0|n3|ipv4|udp", 200},  {"wlan0|n4|ipv4|udp", 5},    {"eth0|n5|ipv4", 5},
      {"eth0|n6|ipv4|udp", 0}};
  // Only n1 is known here; n2 and n3 must be listed all the same.
  auto node = [](const std::string& id) -> std::optional<ServerNode> {
    if (id == "n1") return ServerNode{"Frankfurt 1", "DE", "Frankfurt"};
    return std::nullopt;
  };
  // n3 is the slowest at 200 ms but has a live leg, so it precedes n2 at 12 and n1 at 25.6.
  auto s = InterfaceServers("eth0", rtt, {"n3"}, node, 0);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].NodeID, "n3");  // live first
  EXPECT_EQ(s[0].Quality, "poor");
  EXPECT_EQ(s[1].NodeID, "n2");
  EXPECT_EQ(s[2].NodeID, "n1");
  EXPECT_EQ(s[2].Latency, 26);  // the lowest of the node's entries, rounded
  EXPECT_EQ(s[2].City, "Frankfurt");
  EXPECT_EQ(InterfaceServers("eth0", rtt, {}, node, 2).size(), 2u);
}

}  // namespace
}  // namespace velkor::coordinator::internet

namespace velkor::coordinator::internet {
namespace {

TEST(Monitors, GameRoutesOverAnInterface) {
  auto leg = [](std::string profile, std::string tag, std::string iface, std::string network, std::string path,
                bool backup = false) {
    return SessionLeg{std::move(profile), std::move(tag), {std::move(iface), std::move(network), std::move(path), backup}};
  };
  // Seven legs give four routes over eth0: the repeated leg merges with its twin, and the wlan0
  // leg and the backup leg are left out.
  std::vector<SessionLeg> legs = {
      leg("p1", "fra1-ipv4-udp", "eth0", "udp", "10.0.0.1->10.0.0.2->10.0.0.3"),
      leg("p1", "fra1-ipv4-udp", "eth0", "udp", "10.0.0.1->10.0.0.2->10.0.0.3"),  // the same leg again
      leg("p1", "ams1-ipv4-udp", "eth0", "udp", "10.0.1.1"),
      leg("p1", "lon1-ipv4-tcp", "eth0", "tcp", "10.0.2.1"),
      leg("p2", "fra1-ipv4-udp", "eth0", "udp", "10.0.0.1"),
      leg("p1", "fra1-ipv4-udp", "wlan0", "udp", "10.0.0.9"),
      leg("p1", "fra1-ipv4-udp", "eth0", "udp", "10.0.0.8", true),
  };
  GameRouteSources src;
  // The later profile p2 gets the name that sorts first, so the result shows ordering by game and
  // not by leg.
  src.game = [](const std::string& p) {
    return p == "p1" ? std::pair<std::string, std::string>{"Zeta", "z.png"} : std::pair<std::string, std::string>{"Alpha", ""};
  };
  src.place = [](const std::string& node) -> std::optional<std::pair<std::string, std::string>> {
    if (node == "lon1") return std::nullopt;
    return std::pair<std::string, std::string>{node + "-city", "DE"};
  };
  src.hop_city = [](const std::string& hop) { return "c-" + hop; };
  src.leg_ping = [](const std::string& tag, const std::string& path) {
    return tag == "fra1-ipv4-udp" && path.size() > 10 ? 70 : tag == "fra1-ipv4-udp" ? 20 : 0;
  };
  src.entry_rtt = [](const std::string& key) { return key == "eth0|ams1|ipv4|udp" ? 33.6f : 0.f; };
  auto routes = InterfaceGameRoutes("eth0", legs, src);
  ASSERT_EQ(routes.size(), 4u);
  EXPECT_EQ(routes[0].Game, "Alpha");
  EXPECT_EQ(routes[0].Ping, 20);
  EXPECT_EQ(routes[1].Game, "Zeta");
  EXPECT_EQ(routes[1].City, "ams1-city");
  EXPECT_EQ(routes[1].Ping, 34) << "a single hop without a route ping takes the entry time";
  EXPECT_EQ(routes[1].Quality, "excellent");
  EXPECT_EQ(routes[2].Ping, 70);
  // Via holds the cities of the hops before the last one; the last hop is not part of it.
  EXPECT_EQ(routes[2].Via, (std::vector<std::string>{"c-10.0.0.1", "c-10.0.0.2"}));
  EXPECT_EQ(routes[2].Quality, "good");
  EXPECT_EQ(routes[2].Icon, "z.png");
  // lon1 has neither a route ping nor an entry time, so its 0 sorts behind 34 and 70 instead of
  // ahead of them.
  EXPECT_EQ(routes[3].Ping, 0) << "unanswered last";
  EXPECT_EQ(routes[3].Quality, "down");
  EXPECT_EQ(routes[3].City, "");
  EXPECT_EQ(routes[3].Network, "tcp");
  // The last "-ipv" ends the node id, so dashes inside it survive. A tag with nothing before
  // "-ipv", or without it, comes back whole.
  for (auto [tag, node] : {std::pair{"fra1-ipv4-udp", "fra1"}, {"a-b-ipv6-tcp", "a-b"}, {"-ipv4", "-ipv4"},
                           {"plain", "plain"}}) {
    EXPECT_EQ(RouteTagNode(tag), node) << tag;
  }
}

}  // namespace
}  // namespace velkor::coordinator::internet
