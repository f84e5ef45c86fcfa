// Gateways, gateway pings and the takeover detection against real kernels
// in namespaces of the test's own.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include "common/control/finder.h"
#include "coordinator/internet/availability.h"
#include "coordinator/internet/gateways.h"
#include "coordinator/internet/takeover.h"
#include "netns/netns.h"
#include "tun/internal/winipcfg/winipcfg.h"

namespace velkor::coordinator::internet {
namespace {

using tools::netns::Sh;

// Builds two namespaces, a_ and b_, joined by two uplinks, and gives a_ a default route over each.
// The process id in the names keeps test processes running at the same time apart. The differing
// metrics let both default routes exist side by side in one table.
class InternetNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    a_ = "i78a" + std::to_string(getpid());
    b_ = "i78b" + std::to_string(getpid());
    ASSERT_TRUE(tools::netns::TwoUplinks(a_, b_));
    ASSERT_TRUE(Sh("ip -n " + a_ + " route add default via 10.1.0.2 dev va1 metric 10"));
    ASSERT_TRUE(Sh("ip -n " + a_ + " route add default via 10.2.0.2 dev va2 metric 20"));
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp; the names are still empty then and there is
    // nothing to delete.
    if (!a_.empty()) Sh("ip netns del " + a_);
    if (!b_.empty()) Sh("ip netns del " + b_);
  }
  std::string a_, b_;
};

TEST_F(InternetNetns, GatewaysOfBothUplinksAnswerUntilDropped) {
  ASSERT_TRUE(tools::netns::InNetns(a_, [&] {
    // Interface indexes belong to a namespace, so they are looked up inside a_ and not before
    // entering it.
    int va1 = static_cast<int>(if_nametoindex("va1")), va2 = static_cast<int>(if_nametoindex("va2"));
    auto table = LookupGateways();
    // Both default routes must be reported, not just the one with metric 10 that the kernel
    // prefers.
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[va1].String(), "10.1.0.2");
    EXPECT_EQ(table[va2].String(), "10.2.0.2");
    auto finder = common::control::NewDefaultInterfaceFinder();
    // Update returns an error value, so false means it succeeded. ByName needs the list it fills.
    ASSERT_FALSE(finder->Update());
    auto i1 = finder->ByName("va1"), i2 = finder->ByName("va2");
    ASSERT_TRUE(i1.Ok() && i2.Ok());
    // An answered ping reads at least 0.1, which keeps a very fast answer apart from the 0 that
    // stands for none.
    EXPECT_GE(PingGateway(table[va1], *i1, finder), 0.1f);
    EXPECT_GE(PingGateway(table[va2], *i2, finder), 0.1f);
    // Bound to the other uplink the gateway of the first is not reached.
    ASSERT_TRUE(Sh("ip netns exec " + b_ + " nft add table inet t78 && ip netns exec " + b_ +
                   " nft add chain inet t78 in '{ type filter hook input priority 0; }' && ip netns exec " + b_ +
                   " nft add rule inet t78 in iifname vb2 icmp type echo-request drop"));
    // The rule in b_ drops only echo requests arriving on vb2. The second gateway therefore falls
    // silent while the first still answers, which shows that each ping leaves by the interface it
    // was given.
    EXPECT_EQ(PingGateway(table[va2], *i2, finder), 0.f);
    EXPECT_GE(PingGateway(table[va1], *i1, finder), 0.1f);
  }));
}

TEST_F(InternetNetns, ATunHoldingBothHalvesIsATakeoverUnlessItIsOurs) {
  ASSERT_TRUE(Sh("ip -n " + a_ + " tuntap add dev vpn0 mode tun && ip -n " + a_ + " link set vpn0 up"));
  ASSERT_TRUE(tools::netns::InNetns(a_, [&] {
    auto hooks = SystemTakeoverHooks();
    // vpn0 is up but has no routes yet; a tunnel merely being there is no takeover.
    EXPECT_FALSE(DetectTrafficTakeover(hooks).Active) << "the uplinks hold the default route";
    ASSERT_TRUE(Sh("ip route add 0.0.0.0/1 dev vpn0 && ip route add 128.0.0.0/1 dev vpn0"));
    auto t = DetectTrafficTakeover(hooks);
    EXPECT_TRUE(t.Active && t.Route);
    EXPECT_EQ(t.Adapter, "vpn0");
    // The routes stay as they are; the alias alone turns the takeover into our own tunnel.
    ASSERT_TRUE(Sh("ip link set dev vpn0 alias 'Velkor tunnel'"));
    EXPECT_FALSE(DetectTrafficTakeover(hooks).Active);
    // The alias is changed first so that it can no longer explain the result. Deleting the link
    // takes its routes along, which leaves the uplinks' default routes in force.
    ASSERT_TRUE(Sh("ip link set dev vpn0 alias 'x' && ip link del vpn0"));
    EXPECT_FALSE(DetectTrafficTakeover(hooks).Active);
  }));
}

// A link named in UTF-8 keeps its letters in the takeover's adapter name.
TEST_F(InternetNetns, TakeoverAdapterNameKeepsItsLetters) {
  // The name is 8 bytes long (3 + 2 + 3), within the 15 that Linux allows for an interface name.
  const std::string name = "vpn\xc3\xa9\xe2\x82\xac";  // "vpn" e-acute euro sign
  ASSERT_TRUE(Sh("ip -n " + a_ + " tuntap add dev " + name + " mode tun && ip -n " + a_ + " link set " + name + " up"));
  ASSERT_TRUE(tools::netns::InNetns(a_, [&] {
    ASSERT_TRUE(Sh("ip route add 0.0.0.0/1 dev " + name + " && ip route add 128.0.0.0/1 dev " + name));
    auto t = DetectTrafficTakeover(SystemTakeoverHooks());
    EXPECT_TRUE(t.Active);
    EXPECT_EQ(t.Adapter, name);
  }));
}

TEST_F(InternetNetns, CandidatesFollowTheLinksAndLeaveVirtualOnesOut) {
  // Adds two links that must not become candidates: vw0, a veth whose alias reads like a tunnel,
  // and vt0, a tun.
  ASSERT_TRUE(Sh("ip -n " + a_ + " link add vw0 type veth peer name vw1 && ip -n " + a_ +
                 " link set vw0 alias 'WireGuard Tunnel' && ip -n " + a_ + " link set vw0 up && ip -n " + a_ +
                 " tuntap add dev vt0 mode tun && ip -n " + a_ + " link set vt0 up"));
  // mkdtemp writes the final name into its argument, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/velkor-sysfs-XXXXXX";
  std::string root = mkdtemp(tmpl);
  ASSERT_TRUE(tools::netns::InNetns(a_, [&] {
    // The uplinks are what a bus device backs; the tree stands for this
    // namespace's sysfs.
    for (const char* name : {"va1", "va2", "vw0"}) {
      std::string dir = root + "/class/net/" + name;
      ASSERT_TRUE(Sh("mkdir -p " + dir + " && echo 1 > " + dir + "/type && echo " +
                     std::to_string(if_nametoindex(name)) + " > " + dir + "/ifindex"));
      // The device link is what marks an uplink as backed by hardware, and its target need not
      // exist. vw0 goes without one.
      if (std::string(name) != "vw0") ASSERT_TRUE(Sh("ln -s /nonexistent " + dir + "/device"));
    }
    tun::internal::winipcfg::SetSysfsRoot(root);
    auto finder = common::control::NewDefaultInterfaceFinder();
    // Refreshes the finder on every call. The direct RunningCandidates calls further down do not,
    // so each of them relies on candidates() having run after the last link change.
    auto candidates = [&] {
      EXPECT_FALSE(finder->Update());
      std::vector<std::string> names;
      for (const auto& [n, _] : RunningCandidates(*finder->Interfaces(), LookupAdapterInfo)) names.push_back(n);
      return names;
    };
    EXPECT_EQ(candidates(), (std::vector<std::string>{"va1", "va2"}));
    EXPECT_EQ(LookupAdapterInfo(static_cast<int>(if_nametoindex("vw0")), "vw0").description, "WireGuard Tunnel");

    VerifiedLists lists;
    // Starts with both uplinks as verified for IPv4.
    for (const auto& [n, i] : RunningCandidates(*finder->Interfaces(), LookupAdapterInfo)) lists.ipv4.push_back(i);
    ASSERT_TRUE(Sh("ip link set va2 down"));
    bool changed = false;
    EXPECT_EQ(candidates(), std::vector<std::string>{"va1"});
    // va2 is gone from the candidates, so it leaves the verified list; va1 is already verified and
    // nothing new needs checking.
    auto verify = RefreshVerifiedLists(lists, RunningCandidates(*finder->Interfaces(), LookupAdapterInfo), &changed);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(verify.empty());
    ASSERT_EQ(lists.ipv4.size(), 1u);
    ASSERT_TRUE(Sh("ip link set va2 up"));
    EXPECT_EQ(candidates(), (std::vector<std::string>{"va1", "va2"}));
    // A returning link is not put back on trust: the list stays unchanged and va2 is handed out
    // for verification.
    verify = RefreshVerifiedLists(lists, RunningCandidates(*finder->Interfaces(), LookupAdapterInfo), &changed);
    EXPECT_FALSE(changed);
    ASSERT_EQ(verify.size(), 1u);
    EXPECT_EQ(verify[0].Name, "va2");
    // Points the lookups back at the real sysfs before the temporary tree is deleted.
    tun::internal::winipcfg::SetSysfsRoot("/sys");
  }));
  Sh("rm -rf " + root);
}

}  // namespace
}  // namespace velkor::coordinator::internet
