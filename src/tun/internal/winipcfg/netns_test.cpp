// The Linux system in a namespace of its own: addresses, routes and
// interface settings made through the layer are read back through it and
// seen by ip(8).
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/sysbus/sysbus_testing.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "common/winerror/winerror.h"
#include "tun/internal/winipcfg/addr_test.h"
#include "tun/internal/winipcfg/dns_store.h"
#include "tun/internal/winipcfg/winipcfg.h"
#include "netns/netns.h"

namespace velkor::tun::internal::winipcfg {
namespace {

namespace winerror = common::winerror;

using testing::P;
using testing::A;

using tools::netns::Out;
using tools::netns::Sh;


// Gives each test a network namespace holding a veth pair, d0 and d1. The process id in the name
// keeps simultaneous runs apart.
class Netns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ns_ = "i25w" + std::to_string(getpid());
    ASSERT_TRUE(Sh("ip netns add " + ns_));
    // Both ends are brought up because a veth end has carrier only while its peer is up; the
    // Connected check below relies on it.
    ASSERT_TRUE(Sh("ip -n " + ns_ + " link add d0 type veth peer name d1 && ip -n " + ns_ + " link set d1 up && ip -n " + ns_ + " link set d0 up"));
  }
  void TearDown() override {
    // ns_ is still empty when SetUp skipped for lack of root, so there is nothing to delete.
    if (!ns_.empty()) Sh("ip netns del " + ns_);
  }
  std::string Ip(const std::string& args) { return Out("ip -n " + ns_ + " " + args); }
  std::string ns_;
};

TEST_F(Netns, AddressesAndRoutesRoundTrip) {
  // The lambda runs inside the namespace, so the interface indexes and layer calls in it refer to
  // d0 there. A failed ASSERT in it leaves the lambda, not the whole test body.
  ASSERT_TRUE(tools::netns::InNetns(ns_, [&] {
    uint32_t index = if_nametoindex("d0");
    ASSERT_NE(index, 0u);
    auto luid = LUIDFromIndex(index);
    ASSERT_TRUE(luid.Ok());
    auto iface = luid->Interface();
    ASSERT_TRUE(iface.Ok());
    EXPECT_EQ(iface->Alias(), "d0");
    EXPECT_EQ(iface->Type, IfTypeEthernetCSMACD);
    EXPECT_EQ(iface->InterfaceIndex, index);
    EXPECT_EQ(LUIDFromIndex(if_nametoindex("lo"))->Interface()->Type, IfTypeSoftwareLoopback);

    // The list mixes families on purpose: with AFInet the IPv6 entry has to be skipped, which the
    // two checks after it confirm from outside the layer.
    ASSERT_FALSE(luid->SetIPAddressesForFamily(AFInet, {P("10.77.0.1/30"), P("fd00::1/126")}));
    EXPECT_NE(Ip("-4 addr show dev d0").find("inet 10.77.0.1/30"), std::string::npos);
    EXPECT_EQ(Ip("-6 addr show dev d0").find("fd00::1"), std::string::npos);
    ASSERT_FALSE(luid->AddIPAddress(P("fd00::1/126")));
    auto row = luid->IPAddress(A("fd00::1"));
    ASSERT_TRUE(row.Ok());
    // The lookup passed no length, so 126 shows that the prefix was read back from the system.
    EXPECT_EQ(row->OnLinkPrefixLength, 126);
    EXPECT_EQ(row->DadState_, DadStatePreferred);
    EXPECT_EQ(row->ValidLifetime, 0xFFFFFFFFu);
    EXPECT_NE(Ip("-6 addr show dev d0").find("inet6 fd00::1/126"), std::string::npos);
    // Adding the same address a second time must surface as the Windows "already exists" code.
    EXPECT_EQ(winerror::WinErrorCode(luid->AddIPAddress(P("10.77.0.1/30"))), winerror::kErrorObjectAlreadyExists);

    ASSERT_FALSE(luid->AddRoute(P("10.78.0.0/16"), A("10.77.0.2"), 7));
    ASSERT_FALSE(luid->AddRoute(P("fd01::/64"), A("fd00::2"), 9));
    EXPECT_NE(Ip("-4 route show").find("10.78.0.0/16 via 10.77.0.2 dev d0"), std::string::npos);
    EXPECT_NE(Ip("-4 route show").find("metric 7"), std::string::npos);
    auto route = luid->Route(P("10.78.0.0/16"), A("10.77.0.2"));
    ASSERT_TRUE(route.Ok());
    EXPECT_EQ(route->Metric, 7u);
    auto table = GetIPForwardTable2(AFInet6);
    ASSERT_TRUE(table.Ok());
    bool seen = false;
    // The table is not limited to d0 and holds other routes as well, so the test searches for its
    // own route by prefix and metric.
    for (const auto& r : *table) seen = seen || (r.DestinationPrefix.Prefix() == P("fd01::/64") && r.Metric == 9);
    EXPECT_TRUE(seen);

    // This route was never added; DeleteRoute looks the route up before deleting, so it has to
    // report not found.
    EXPECT_EQ(winerror::WinErrorCode(luid->DeleteRoute(P("10.79.0.0/16"), A("10.77.0.2"))), winerror::kErrorNotFound);
    ASSERT_FALSE(luid->DeleteRoute(P("10.78.0.0/16"), A("10.77.0.2")));
    EXPECT_EQ(Ip("-4 route show").find("10.78.0.0/16"), std::string::npos);

    auto ipif = luid->IPInterface(AFInet);
    ASSERT_TRUE(ipif.Ok());
    EXPECT_EQ(ipif->NLMTU, 1500u);
    EXPECT_TRUE(ipif->Connected);
    ipif->NLMTU = 1400;
    ipif->ForwardingEnabled = 1;
    ipif->Metric = 15;
    // One Set is checked in three places: the MTU through ip, forwarding through /proc, and the
    // metric by reading the row again.
    ASSERT_FALSE(ipif->Set());
    EXPECT_NE(Ip("link show dev d0").find("mtu 1400"), std::string::npos);
    EXPECT_EQ(Out("ip netns exec " + ns_ + " cat /proc/sys/net/ipv4/conf/d0/forwarding"), "1\n");
    EXPECT_EQ(luid->IPInterface(AFInet)->Metric, 15u);  // from the side table
    auto ipif6 = luid->IPInterface(AFInet6);
    ASSERT_TRUE(ipif6.Ok());
    ipif6->RouterDiscoveryBehavior_ = RouterDiscoveryDisabled;
    ipif6->DadTransmits = 0;
    ASSERT_FALSE(ipif6->Set());
    EXPECT_EQ(Out("ip netns exec " + ns_ + " cat /proc/sys/net/ipv6/conf/d0/accept_ra"), "0\n");

    // The earlier IPv4 route is already deleted, so a new one gives the flush something of that
    // family to remove. fd01::/64 is still there for IPv6.
    ASSERT_FALSE(luid->AddRoute(P("10.80.0.0/16"), A("10.77.0.2"), 3));
    ASSERT_FALSE(luid->FlushRoutes(AFUnspec));
    EXPECT_EQ(Ip("-4 route show").find("10.80.0.0"), std::string::npos);
    EXPECT_EQ(Ip("-6 route show").find("fd01::"), std::string::npos);
    ASSERT_FALSE(luid->FlushIPAddresses(AFUnspec));
    // "inet" also matches "inet6", so this one search proves that no address of either family is
    // left.
    EXPECT_EQ(Ip("addr show dev d0").find("inet"), std::string::npos);
  }));
}

TEST_F(Netns, DNSSettingsGoToTheStateFile) {
  // mkdtemp writes the generated name into its argument, which therefore has to be a writable
  // array.
  char tmpl[] = "/tmp/velkor-dns-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The path is process-wide state. Each DNS test points it at its own directory and sets it back
  // at the end, so that the next test does not inherit it.
  SetDNSStatePath(dir + "/state");
  ASSERT_TRUE(tools::netns::InNetns(ns_, [&] {
    auto luid = LUIDFromIndex(if_nametoindex("d0"));
    ASSERT_TRUE(luid.Ok());
    // With AFInet the IPv6 server in the middle is ignored, and the two IPv4 servers keep their
    // order.
    ASSERT_FALSE(luid->SetDNS(AFInet, {A("1.1.1.1"), A("2606:4700::1111"), A("9.9.9.9")}, {"corp.example"}));
    ASSERT_FALSE(luid->SetDNS(AFInet6, {A("2606:4700::1111")}, {"corp.example"}));
    auto servers = luid->DNS();
    ASSERT_TRUE(servers.Ok());
    // IPv4 servers come before IPv6 ones, and setting the second family did not replace the first.
    EXPECT_EQ(*servers, (std::vector<netip::Addr>{A("1.1.1.1"), A("9.9.9.9"), A("2606:4700::1111")}));
    ASSERT_FALSE(luid->FlushDNS(AFInet));
    // Flushing one family must leave the other's servers alone.
    EXPECT_EQ(*luid->DNS(), (std::vector<netip::Addr>{A("2606:4700::1111")}));
    ASSERT_FALSE(luid->DisableDNSRegistration());
    EXPECT_NE(Out("cat " + dir + "/state").find(luid->GUIDValue()->String()), std::string::npos);
    // The GUID is stable for a name.
    EXPECT_EQ(*luid->GUIDValue(), GUIDFromName("d0"));
  }));
  SetDNSStatePath("/run/velkor/interface-dns");
  Sh("rm -rf " + dir);
}

// Our processes share the state file: writers in several processes at once
// all succeed, and each link keeps the last servers its own writer set.
TEST_F(Netns, DNSSettingsFromSeveralProcessesAllLand) {
  char tmpl[] = "/tmp/velkor-dns-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  SetDNSStatePath(dir + "/state");
  constexpr int kWriters = 4, kWrites = 150;
  for (int k = 0; k < kWriters; k++) {
    // The links are created before any fork, so each writer finds its own when it starts.
    ASSERT_TRUE(Sh("ip -n " + ns_ + " link add w" + std::to_string(k) + " type veth peer name x" + std::to_string(k)));
  }
  std::vector<pid_t> pids;
  for (int k = 0; k < kWriters; k++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child reports through exit codes, since gtest failures recorded in it would not reach
      // the parent: 1 for a failed write, 2 for the namespace, 3 for the LUID. _exit keeps it from
      // running the parent's test cleanup.
      if (!tools::netns::Enter(ns_)) _exit(2);
      auto luid = LUIDFromIndex(if_nametoindex(("w" + std::to_string(k)).c_str()));
      if (!luid.Ok()) _exit(3);
      for (int i = 0; i < kWrites; i++) {
        std::string server = "10.0." + std::to_string(k) + "." + std::to_string(i);
        if (luid->SetDNS(AFInet, {A(server.c_str())}, {})) _exit(1);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A writer killed by a signal counts as failed too, not just one with a nonzero exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
  std::map<std::string, std::string> servers;
  for (const auto& e : dnsstore::Load()) servers[e.guid] = e.ipv4Servers;
  for (int k = 0; k < kWriters; k++) {
    std::string guid = GUIDFromName("w" + std::to_string(k)).String();
    EXPECT_EQ(servers[guid], "10.0." + std::to_string(k) + "." + std::to_string(kWrites - 1)) << guid;
  }
  SetDNSStatePath("/run/velkor/interface-dns");
  Sh("rm -rf " + dir);
}

TEST_F(Netns, DNSSettingsReachTheHostsResolver) {
  char tmpl[] = "/tmp/velkor-dns-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  SetDNSStatePath(dir + "/state");
  {
    // The bus lives in its own block, so it is gone before the refusing one below is created.
    common::sysbus::testing::FakeHostBus bus;
    ASSERT_TRUE(bus.Ready());
    ASSERT_TRUE(tools::netns::InNetns(ns_, [&] {
      int index = static_cast<int>(if_nametoindex("d0"));
      auto luid = LUIDFromIndex(index);
      ASSERT_TRUE(luid.Ok());
      ASSERT_FALSE(luid->SetDNS(AFInet, {A("10.0.0.53")}, {"corp.example"}));
      ASSERT_FALSE(luid->DisableDNSRegistration());  // nothing for the resolver
      ASSERT_FALSE(luid->FlushDNS(AFInet));
      std::string i = std::to_string(index);
      // Three calls are expected from four operations, since DisableDNSRegistration must not reach
      // the resolver. In the first, 2 is AF_INET, followed by the address bytes. In the second,
      // "." with true is a routing-only domain that sends all lookups to this link.
      EXPECT_EQ(bus.AwaitCalls(3), (std::vector<std::string>{
                                       R"({"method": "SetLinkDNS", "args": [)" + i + R"(, [[2, [10, 0, 0, 53]]]]})",
                                       R"({"method": "SetLinkDomains", "args": [)" + i +
                                           R"(, [["corp.example", false], [".", true]]]})",
                                       R"({"method": "RevertLink", "args": [)" + i + "]}",
                                   }));
    }));
  }
  {
    // A resolver that refuses is an error, not a silent success.
    common::sysbus::testing::FakeHostBus bus({.resolver = true, .fail = true});
    ASSERT_TRUE(bus.Ready());
    ASSERT_TRUE(tools::netns::InNetns(ns_, [&] {
      auto luid = LUIDFromIndex(if_nametoindex("d0"));
      ASSERT_TRUE(luid.Ok());
      EXPECT_EQ(winerror::WinErrorCode(luid->SetDNS(AFInet, {A("10.0.0.53")}, {})), winerror::kErrorGenFailure);
    }));
  }
  SetDNSStatePath("/run/velkor/interface-dns");
  Sh("rm -rf " + dir);
}

TEST_F(Netns, ChangesArriveThroughTheMulticastSocket) {
  ASSERT_TRUE(tools::netns::InNetns(ns_, [&] {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<MibIPforwardRow2> routes;
    std::vector<MibIPInterfaceRow> links;
    // Callbacks are registered before the changes are made, otherwise the notices could be missed.
    // They may run on another thread, so the vectors are touched under mu.
    auto r = RegisterRouteChangeCallback([&](MibNotificationType, const MibIPforwardRow2& row) {
      std::lock_guard lock(mu);
      routes.push_back(row);
      cv.notify_all();
    });
    auto i = RegisterInterfaceChangeCallback([&](MibNotificationType, const MibIPInterfaceRow& row) {
      std::lock_guard lock(mu);
      links.push_back(row);
      cv.notify_all();
    });
    ASSERT_TRUE(r.Ok() && i.Ok());
    ASSERT_TRUE(Sh("ip addr add 10.90.0.1/24 dev d0"));
    ASSERT_TRUE(Sh("ip route add 10.91.0.0/16 via 10.90.0.2 metric 4"));
    ASSERT_TRUE(Sh("ip link set d0 mtu 1300"));
    {
      std::unique_lock lock(mu);
      // Other notices can arrive in between and the order is not fixed, so the predicate scans
      // everything received so far until both the route and the MTU have shown up, for up to ten
      // seconds.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] {
        bool route = false, mtu = false;
        for (const auto& x : routes) route = route || (x.DestinationPrefix.Prefix() == P("10.91.0.0/16") && x.Metric == 4);
        for (const auto& x : links) mtu = mtu || x.NLMTU == 1300;
        return route && mtu;
      }));
    }
    // Comes after the lock's block, so a callback waiting for mu can finish, and before the
    // captured locals are destroyed.
    ASSERT_FALSE(Unregister(*r));
    ASSERT_FALSE(Unregister(*i));
  }));
}

TEST_F(Netns, GatewaysAndRouteLookups) {
  ASSERT_TRUE(Sh("ip -n " + ns_ + " link add e0 type veth peer name e1 && ip -n " + ns_ + " link set e0 up && ip -n " +
                 ns_ + " link set e1 up"));
  ASSERT_TRUE(Sh("ip -n " + ns_ + " addr add 10.61.0.1/24 dev d0 && ip -n " + ns_ + " addr add 10.62.0.1/24 dev e0"));
  // Both links get an IPv4 default route, and the lower metric makes d0 the preferred one. IPv6
  // has a default through e0 alone.
  ASSERT_TRUE(Sh("ip -n " + ns_ + " route add default via 10.61.0.254 dev d0 metric 10"));
  ASSERT_TRUE(Sh("ip -n " + ns_ + " route add default via 10.62.0.254 dev e0 metric 20"));
  ASSERT_TRUE(Sh("ip -n " + ns_ + " -6 route add default via fe80::9 dev e0 metric 20"));
  ASSERT_TRUE(Sh("ip -n " + ns_ + " route add 198.51.100.0/24 via 10.62.0.254 dev e0"));
  ASSERT_TRUE(tools::netns::InNetns(ns_, [&] {
    uint32_t d0 = if_nametoindex("d0"), e0 = if_nametoindex("e0");
    auto gateways = [&](uint32_t flags) {
      std::map<uint32_t, std::vector<std::string>> out;
      auto list = GetAdaptersAddresses(AFUnspec, flags);
      // EXPECT with an explicit return, because ASSERT needs a function returning void.
      EXPECT_TRUE(list.Ok());
      if (!list.Ok()) return out;
      for (auto* a : list->adapters) {
        for (auto* g = a->FirstGatewayAddress; g != nullptr; g = g->Next) out[a->IfIndex].push_back(g->Address.Sockaddr->Addr().String());
      }
      return out;
    };
    auto with = gateways(142);
    EXPECT_EQ(with[d0], std::vector<std::string>{"10.61.0.254"});
    // The link-local gateway carries its interface index as the zone; with e0 at index 5 it reads
    // fe80::9%5.
    EXPECT_EQ(with[e0], (std::vector<std::string>{"10.62.0.254", "fe80::9%" + std::to_string(e0)}));
    // Without the flags the adapters are listed with no gateways, so the map stays empty.
    EXPECT_TRUE(gateways(0).empty());

    // The kernel's choice, as ip route get gives it.
    EXPECT_EQ(*GetBestInterfaceEx(A("203.0.113.5")), d0);
    // The /24 through e0 is more specific than either default, so it wins although d0 has the
    // lower default metric.
    EXPECT_EQ(*GetBestInterfaceEx(A("198.51.100.7")), e0);
    EXPECT_EQ(*GetBestInterfaceEx(A("10.62.0.9")), e0);
    EXPECT_EQ(*GetBestInterfaceEx(A("2001:db8::1")), e0);
    ASSERT_TRUE(Sh("ip route del default via 10.61.0.254 dev d0 && ip route del default via 10.62.0.254 dev e0"));
    // With both IPv4 defaults removed no route covers the address. The remaining IPv6 default must
    // not be taken for it.
    EXPECT_EQ(winerror::WinErrorCode(GetBestInterfaceEx(A("203.0.113.5")).Err()), winerror::kErrorNetworkUnreachable);
  }));
}

}  // namespace
}  // namespace velkor::tun::internal::winipcfg
