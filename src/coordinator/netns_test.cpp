// The coordinator's dials in namespaces of their own: a client with two
// uplinks, "eth0" (the default route) and "wlan0", and a server on a
// documentation-range address reached over both. Dials bound to an
// interface leave on it (packet counters), and a name whose answer holds a
// private then a public address is dialled at the public one.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"
#include "coordinator/link.h"
#include "netns/netns.h"

namespace velkor::coordinator {
namespace {

namespace netns = tools::netns;
namespace ex = common::exceptions;

const std::string kClient = "vkcc-client";
const std::string kServer = "vkcc-server";

class CoordinatorNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || !netns::Have("ip")) return;
    Clean();
    const std::string C = "ip -n " + kClient + " ", S = "ip -n " + kServer + " ";
    ready_ = netns::Sh("ip netns add " + kClient) && netns::Sh("ip netns add " + kServer) &&
             netns::Sh("ip link add eth0 netns " + kClient + " type veth peer name se0 netns " + kServer) &&
             netns::Sh("ip link add wlan0 netns " + kClient + " type veth peer name sw0 netns " + kServer) &&
             netns::Sh("ip netns exec " + kClient + " sysctl -q -w net.ipv6.conf.all.disable_ipv6=1") &&
             netns::Sh("ip netns exec " + kServer + " sysctl -q -w net.ipv6.conf.all.disable_ipv6=1") &&
             netns::Sh(C + "addr add 10.31.0.1/24 dev eth0") && netns::Sh(C + "addr add 10.32.0.1/24 dev wlan0") &&
             netns::Sh(S + "addr add 10.31.0.2/24 dev se0") && netns::Sh(S + "addr add 10.32.0.2/24 dev sw0") &&
             netns::Sh(S + "addr add 198.51.100.10/32 dev lo") && netns::Sh(C + "link set lo up") &&
             netns::Sh(C + "link set eth0 up") && netns::Sh(C + "link set wlan0 up") &&
             netns::Sh(S + "link set lo up") && netns::Sh(S + "link set se0 up") && netns::Sh(S + "link set sw0 up") &&
             netns::Sh(C + "route add default via 10.31.0.2 dev eth0 metric 10") &&
             netns::Sh(C + "route add default via 10.32.0.2 dev wlan0 metric 20") &&
             // Replies go back over the link they came in on.
             netns::Sh("ip netns exec " + kServer + " sysctl -q -w net.ipv4.conf.all.rp_filter=0") &&
             netns::Sh("ip netns exec " + kClient + " ping -c1 -W2 -I eth0 10.31.0.2") &&
             netns::Sh("ip netns exec " + kClient + " ping -c1 -W2 -I wlan0 10.32.0.2");
  }
  static void TearDownTestSuite() { Clean(); }
  static void Clean() {
    netns::Sh("ip netns del " + kClient + " 2>/dev/null");
    netns::Sh("ip netns del " + kServer + " 2>/dev/null");
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs root and ip (namespaces)";
  }

  // A listener on the server's address; dials run in the client.
  template <class Fn>
  void WithServer(Fn fn) {
    std::shared_ptr<common::socket::TCPListener> listener;
    ASSERT_TRUE(netns::InNetns(kServer, [&] {
      auto l = common::socket::ListenTCP(*common::socket::Address::Parse("198.51.100.10", 0));
      if (l.Ok()) listener = *l;
    }));
    ASSERT_NE(listener, nullptr);
    std::string address = "198.51.100.10:" + std::to_string(listener->LocalAddress().Port());
    ASSERT_TRUE(netns::InNetns(kClient, [&] { fn(address); }));
    (void)listener->Close();
  }

  static inline bool ready_ = false;
};

TEST_F(CoordinatorNetns, BoundDialLeavesOnItsInterface) {
  WithServer([](const std::string& address) {
    for (const std::string iface : {"wlan0", "eth0"}) {
      const std::string other = iface == "wlan0" ? "eth0" : "wlan0";
      uint64_t mine = netns::TxPackets(iface), theirs = netns::TxPackets(other);
      auto conn = SystemDialBound(runtime::Background(), iface, address);
      ASSERT_TRUE(conn.Ok()) << iface << ": " << conn.Err().Text();
      (void)(*conn)->Close();
      EXPECT_GE(netns::TxPackets(iface) - mine, 2u) << iface;
      EXPECT_EQ(netns::TxPackets(other) - theirs, 0u) << iface;
    }
  });
}

// The DNS router's answer names a private address first: the dial goes to
// the public one, on the bind interface, not the default route's.
TEST_F(CoordinatorNetns, NameDialledAtItsPublicAddressOnTheBindInterface) {
  WithServer([](const std::string& address) {
    std::string port = address.substr(address.rfind(':') + 1);
    std::vector<std::string> dialed;
    ServerDialing d;
    d.dialer_for = [&](const std::string& iface) -> Result<DialFunc> {
      return DialFunc([&, iface](const runtime::Context& ctx, const std::string& a) {
        dialed.push_back(a);
        return SystemDialBound(ctx, iface, a);
      });
    };
    d.lookup_ipv4 = [](const runtime::Context&, const std::string& name) -> Result<std::vector<common::netip::Addr>> {
      if (name != "coord.example") return ex::New("no answer");
      return std::vector<common::netip::Addr>{common::metadata::ParseAddr("10.31.0.2"),
                                              common::metadata::ParseAddr("198.51.100.10")};
    };
    uint64_t wlan = netns::TxPackets("wlan0"), eth = netns::TxPackets("eth0");
    auto conn = DialVia(runtime::Background(), d, "wlan0", "coord.example:" + port);
    ASSERT_TRUE(conn.Ok()) << conn.Err().Text();
    (void)(*conn)->Close();
    EXPECT_EQ(dialed, std::vector<std::string>{address});
    EXPECT_GE(netns::TxPackets("wlan0") - wlan, 2u);
    EXPECT_EQ(netns::TxPackets("eth0") - eth, 0u);
  });
}

}  // namespace
}  // namespace velkor::coordinator
