// The adapter order, the public address change test, the host rotation of
// one client-info lookup and the adapter network bookkeeping on a fake clock.
#include <gtest/gtest.h>

#include "common/exceptions/exceptions.h"
#include "coordinator/legs/adapters.h"
#include "data/records.h"
#include "runtime/clock.h"

namespace velkor::coordinator::legs {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;
namespace ex = common::exceptions;

TEST(AdapterOrder, RankSort) {
  // C has no rank, so it goes behind both ranked names although it came before B in the input.
  EXPECT_EQ(orderByRank({"A", "C", "B"}, {"B", "A"}), (V{"B", "A", "C"}));
  EXPECT_EQ(orderByRank({"A", "C", "B"}, {}), (V{"A", "C", "B"}));
  // Sorting keeps duplicates: both A entries share one rank and end up side by side, still ahead
  // of the unranked C.
  EXPECT_EQ(orderByRank({"A", "C", "B", "A"}, {"B", "A"}), (V{"B", "A", "A", "C"}));
  // A stands at places 0 and 2 of the rank list. Place 2 wins, so B at place 1 comes out first.
  EXPECT_EQ(orderByRank({"A", "B", "C"}, {"A", "B", "A"}), (V{"B", "A", "C"})) << "the later place counts";
  // With no ranked name present the input order must survive, so the sort has to be stable.
  EXPECT_EQ(orderByRank({"Y", "X"}, {"A"}), (V{"Y", "X"}));
  AdapterOrder o;
  // Set reports whether the stored order changed, so repeating the same list gives false. Clearing
  // a non-empty order counts as a change too.
  EXPECT_TRUE(o.Set({"B", "A"}));
  EXPECT_FALSE(o.Set({"B", "A"}));
  EXPECT_EQ(o.orderedInterfaces({"A", "B"}), (V{"B", "A"}));
  EXPECT_TRUE(o.Set({"A"}));
  EXPECT_FALSE(o.Set({"A"}));
  EXPECT_TRUE(o.Set({}));
}

// A change needs two readable addresses of one family. Blanks and the IPv4-mapped prefix are
// removed before comparing, while a differing zone after % does count as a difference.
TEST(AdapterNetworks, PublicIPChanged) {
  struct Case {
    const char* a;
    const char* b;
    bool changed;
  } cases[] = {
      {"203.0.113.5", " ::ffff:203.0.113.5 ", false},
      {"203.0.113.5", "203.0.113.6", true},
      {"203.0.113.5", "2001:db8::1", false},
      {"203.0.113.5", "not an address", false},
      {"2001:db8::1", "2001:db8::2", true},
      {"fe80::1%eth0", "fe80::1%wlan0", true},
      {"", "203.0.113.5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(std::get<2>(publicIPChanged(c.a, c.b)), c.changed) << c.a << " " << c.b;
  // The addresses come back in normalized form, so the mapped prefix is gone from the old one.
  auto [o, n, ch] = publicIPChanged("::ffff:203.0.113.5", "203.0.113.9");
  EXPECT_EQ(o, "203.0.113.5");
  EXPECT_EQ(n, "203.0.113.9");
  EXPECT_TRUE(ch);
}

// The client info travels as serialized bytes inside the reply, so the lookup under test has to
// parse it and not just hand it on.
std::shared_ptr<const data::SMCMessage> InfoAnswer(const std::string& ip) {
  data::ClientInfo info;
  info.set_ip(ip);
  info.set_isp("Example ISP");
  info.set_asn(64500);
  auto m = std::make_shared<data::SMCMessage>();
  m->set_success(true);
  m->set_payload(info.SerializeAsString());
  return m;
}

TEST(AdapterNetworks, HostRotation) {
  V tried;
  auto send = [&](const std::string& host) -> Result<std::shared_ptr<const data::SMCMessage>> {
    tried.push_back(host);
    // The failure is recorded in tried first, so the tests can see both that this host was asked
    // and that the rotation went on.
    if (host == "h1.test") return ex::New("dial failed");
    return InfoAnswer("198.51.100.7");
  };
  // Start index 1 asks h1.test first. After its failure the rotation wraps round to index 0, and
  // that answer hides the earlier error.
  auto r = fetchClientInfoFromHosts({"h0.test", "h1.test"}, 1, send, nullptr);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ((*r)->ip(), "198.51.100.7");
  EXPECT_EQ(tried, (V{"h1.test", "h0.test"}));

  tried.clear();
  // The start index 5 lies beyond the four entries and must still work. Loopback is recognised by
  // name, IPv4 and bracketed IPv6, with or without a port, so the one error left is from h1.test.
  r = fetchClientInfoFromHosts({"localhost:8443", "127.0.0.1", "[::1]:9", "h1.test"}, 5, send, nullptr);
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Text(), "dial failed");
  EXPECT_EQ(tried, (V{"h1.test"})) << "local hosts are skipped";
  tried.clear();
  r = fetchClientInfoFromHosts({"LocalHost"}, 0, send, nullptr);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(*r, nullptr) << "every host skipped: neither answer nor error";
  EXPECT_TRUE(tried.empty());
  // An empty list is an error, unlike a list whose hosts were all skipped.
  EXPECT_EQ(fetchClientInfoFromHosts({}, 0, send, nullptr).Err().Text(), "no coordinator hostnames");

  // The inner lambda holds its own shared pointer, so the message outlives this call.
  auto fixed = [](std::shared_ptr<const data::SMCMessage> m) {
    return [m](const std::string&) -> Result<std::shared_ptr<const data::SMCMessage>> { return m; };
  };
  // The send itself succeeds but carries a null message, which must become an error and not a
  // dereference.
  EXPECT_EQ(fetchClientInfoFromHosts({"h"}, 0, fixed(nullptr), nullptr).Err().Text(), "empty response");
  auto refused = std::make_shared<data::SMCMessage>();
  refused->set_success(false);
  // The handler turns an unsuccessful reply into the error that the caller gets.
  auto handle = [](const data::SMCMessage&) { return ex::New("refused by the server"); };
  EXPECT_EQ(fetchClientInfoFromHosts({"h"}, 0, fixed(refused), handle).Err().Text(), "refused by the server");
  auto bad = std::make_shared<data::SMCMessage>();
  bad->set_success(true);
  // The success flag is set but the bytes are no client info record, so the parse step must fail.
  // Only part of the error text is compared.
  bad->set_payload("\xff\xff\xff");
  EXPECT_NE(fetchClientInfoFromHosts({"h"}, 0, fixed(bad), handle).Err().Text().find("unmarshal client info"),
            std::string::npos);
}

// The hooks capture this, so an instance must stay where it was built. Tests steer it by changing
// online, probed and ip between refreshes.
struct Nets {
  runtime::FakeClock clock;
  bool online = true;
  V probed{"eth0", "wlan0"};
  std::map<std::string, std::string> ip;  // per interface; absent: failure
  std::map<std::string, int> lookups;
  V reoptimized;
  V logs;
  std::shared_ptr<AdapterNetworks> nets;

  Nets() {
    AdapterNetworkHooks h;
    h.clock = &clock;
    h.can_sync = [this] { return online; };
    h.probed_interfaces = [this] { return probed; };
    h.fetch = [this](const std::string& iface) -> Result<ClientInfoPtr> {
      // Counted before the outcome is known, so failed lookups show up in the count as well.
      lookups[iface]++;
      auto it = ip.find(iface);
      if (it == ip.end()) return ex::New("unreachable");
      auto info = std::make_shared<data::ClientInfo>();
      info->set_ip(it->second);
      info->set_asn(64500);
      info->set_isp("ISP " + iface);
      return ClientInfoPtr(info);
    };
    h.reoptimize = [this](const std::string& iface) {
      reoptimized.push_back(iface);
      return true;
    };
    // Both log levels feed one list, so logs.back() is the latest line of either.
    h.log_debug = [this](const std::string& s) { logs.push_back(s); };
    h.log_info = [this](const std::string& s) { logs.push_back(s); };
    nets = std::make_shared<AdapterNetworks>(h);
  }
};

TEST(AdapterNetworks, RefreshHoldAndIPChange) {
  Nets n;
  n.ip["eth0"] = "203.0.113.5";
  n.online = false;
  n.nets->refreshAdapterNetworks();
  EXPECT_TRUE(n.lookups.empty()) << "offline: no lookup";
  n.online = true;
  n.nets->refreshAdapterNetworks();
  EXPECT_EQ(n.lookups["eth0"], 1);
  EXPECT_EQ(n.lookups["wlan0"], 1);
  EXPECT_EQ(n.nets->adapterASN("eth0"), 64500u);
  EXPECT_EQ(n.nets->adapterISP("eth0").first, "ISP eth0");
  EXPECT_EQ(n.nets->adapterASN("wlan0"), 0u);
  EXPECT_TRUE(n.reoptimized.empty()) << "a first answer asks no re-optimisation";
  ASSERT_FALSE(n.logs.empty());
  EXPECT_EQ(n.logs.back(), "adapter network lookup on wlan0: unreachable");

  // Within 300 s nothing is due, for the answered and the failed one alike.
  n.ip["wlan0"] = "198.51.100.1";
  n.clock.Advance(299s);
  n.nets->refreshAdapterNetworks();
  EXPECT_EQ(n.lookups["eth0"], 1);
  EXPECT_EQ(n.lookups["wlan0"], 1);
  n.ip["eth0"] = "203.0.113.6";
  // This makes exactly 300 s since the first lookups, the moment both interfaces become due again.
  n.clock.Advance(1s);
  n.nets->refreshAdapterNetworks();
  EXPECT_EQ(n.lookups["eth0"], 2);
  EXPECT_EQ(n.lookups["wlan0"], 2);
  EXPECT_EQ(n.reoptimized, (V{"eth0"})) << "wlan0's first answer came after a failure";
  EXPECT_EQ(n.logs.back(),
            "interface public IP changed on eth0: 203.0.113.5 -> 203.0.113.6; re-optimizing it in the background");

  // A failure keeps the last answer.
  n.ip.erase("eth0");
  n.clock.Advance(300s);
  // This third lookup of eth0 fails, which makes the count 4 after the last refresh below.
  n.nets->refreshAdapterNetworks();
  EXPECT_EQ(n.nets->adapterIP("eth0"), "203.0.113.6");
  // Forgetting drops the answer together with its hold time, so the next refresh asks again
  // without the clock moving.
  n.nets->forgetAdapterNetworks({"eth0"});
  EXPECT_EQ(n.nets->adapterASN("eth0"), 0u);
  n.nets->refreshAdapterNetworks();
  EXPECT_EQ(n.lookups["eth0"], 4) << "a forgotten entry is fetched on the next refresh";
}

}  // namespace
}  // namespace velkor::coordinator::legs
