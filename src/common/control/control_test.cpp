/*
 * Checks the interface option encodings, interface comparison, the finder's lookups and the bind
 * hooks. The bind tests run against real UDP sockets wrapped in FdConn and read the options back
 * from the kernel, so they need Linux with a loopback interface named lo. FdConn also counts calls
 * and can inject an error, which shows when the socket is left alone and how errors are joined.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/control/bind.h"
#include "common/control/finder.h"
#include "common/control/platform.h"
#include "common/exceptions/exceptions.h"

#ifndef IP_UNICAST_IF
#define IP_UNICAST_IF 50
#endif
#ifndef IPV6_UNICAST_IF
#define IPV6_UNICAST_IF 76
#endif

namespace velkor::common::control {
namespace {

// Dereferences the parse result unchecked, so it is for valid literals.
netip::Prefix P(const char* text) { return *netip::ParsePrefix(text); }
netip::Addr A(const char* text) { return *netip::ParseAddr(text); }

// The raw-handle contract over a descriptor the test owns.
class FdConn final : public network::RawConn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  Error Control(const std::function<void(int)>& fn) override {
    calls++;
    // fn runs before control_err is returned, so a test can have both fail in one call.
    fn(fd_);
    return control_err;
  }
  Error Read(const std::function<bool(int)>& fn) override { return Control([&](int fd) { fn(fd); }); }
  Error Write(const std::function<bool(int)>& fn) override { return Control([&](int fd) { fn(fd); }); }
  int calls = 0;
  Error control_err;

 private:
  int fd_;
};

// The unicast options read back in the network byte order they were set in.
int Option(int fd, int level, int name) {
  uint32_t v = 0;
  socklen_t len = sizeof v;
  // -1 marks a failed read; it cannot be mistaken for an interface index or the unset 0.
  if (getsockopt(fd, level, name, &v, &len) != 0) return -1;
  // On a little-endian host the bytes 0, 0, 0, 1 load as 0x01000000, and ntohl turns that into 1.
  return static_cast<int>(ntohl(v));
}

TEST(UnicastIfValue, WindowsAndLinuxEncodings) {
  EXPECT_EQ(WindowsUnicastIfValue(false, 5), (std::array<uint8_t, 4>{0, 0, 0, 5}));
  EXPECT_EQ(WindowsUnicastIfValue(true, 5), (std::array<uint8_t, 4>{5, 0, 0, 0}));
  // Four different bytes show the full reversal, which an index of 5 would not.
  EXPECT_EQ(WindowsUnicastIfValue(true, 0x01020304), (std::array<uint8_t, 4>{4, 3, 2, 1}));
  EXPECT_EQ(LinuxUnicastIfValue(false, 0x01020304), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(LinuxUnicastIfValue(true, 5), (std::array<uint8_t, 4>{0, 0, 0, 5}));
}

TEST(Interface, EqualsIsOrderSensitive) {
  Interface a{2, 1500, "eth0", {1, 2, 3, 4, 5, 6}, kFlagUp | kFlagMulticast, {P("10.0.0.1/24"), P("fe80::1/64")}};
  Interface b = a;
  EXPECT_TRUE(a.Equals(b));
  // Same addresses, other order: that is enough to make the two unequal.
  std::swap(b.Addresses[0], b.Addresses[1]);
  EXPECT_FALSE(a.Equals(b));
  b = a;
  b.HardwareAddr.pop_back();
  EXPECT_FALSE(a.Equals(b));
  EXPECT_EQ(a.ToNetInterface().Name, "eth0");
}

TEST(Finder, LookupsAndNotFoundErrors) {
  DefaultInterfaceFinder f;
  EXPECT_FALSE(f.ByAddr(A("127.0.0.1")).Ok());  // never refreshes
  auto missing = f.ByName("no-such-if0");
  EXPECT_EQ(missing.Err().Text(), "route ip+net : no such network interface");
  EXPECT_TRUE(f.Interfaces()->empty());  // the platform did not know it: no refresh
  EXPECT_EQ(f.ByIndex(999999).Err().Text(), "route ip+net : no such network interface");
  // A fixed table replaces the platform's, so the lookups below do not depend on the machine.
  f.UpdateInterfaces({{7, 1500, "a0", {}, kFlagUp, {P("10.0.0.0/8")}},
                      {8, 1500, "b0", {}, kFlagUp, {P("10.1.2.3/32"), P("2001:db8::1/64")}}});
  EXPECT_EQ(f.ByAddr(A("10.1.2.3"))->Name, "b0");  // exact beats an earlier prefix
  EXPECT_EQ(f.ByAddr(A("10.200.0.1"))->Name, "a0");
  EXPECT_EQ(f.ByAddr(A("2001:db8::99"))->Name, "b0");
  // An unknown address is named in the error; an invalid one, as in the next check, leaves that
  // place empty.
  EXPECT_EQ(f.ByAddr(A("192.0.2.1")).Err().Text(), "route ip+net 192.0.2.1: no such network interface");
  EXPECT_EQ(f.ByAddr(netip::Addr()).Err().Text(), "route ip+net : no such network interface");
  EXPECT_EQ(f.ByIndex(8)->Name, "b0");
  EXPECT_EQ(f.ByName("a0")->Index, 7);
  EXPECT_EQ(f.Interfaces()->size(), 2u);
}

TEST(Finder, FreshFinderRefreshesOnceForAKnownName) {
  auto lo = platform::InterfaceByName("lo");
  ASSERT_TRUE(lo.Ok()) << lo.Err().String();
  DefaultInterfaceFinder f;
  auto found = f.ByName("lo");
  ASSERT_TRUE(found.Ok()) << found.Err().String();
  EXPECT_EQ(found->Index, lo->Index);
  EXPECT_TRUE(found->Flags & kFlagLoopback);
  EXPECT_TRUE(found->Flags & kFlagUp);
  EXPECT_GT(found->MTU, 0);
  ASSERT_FALSE(found->Addresses.empty());
  EXPECT_EQ(found->Addresses[0], P("127.0.0.1/8"));
  EXPECT_FALSE(f.Interfaces()->empty());
  EXPECT_EQ(f.ByIndex(lo->Index)->Name, "lo");
  EXPECT_EQ(f.ByAddr(A("127.0.0.53"))->Name, "lo");
}

class BindTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int fd : fds) close(fd);
  }
  // Datagram sockets make BindStream return at its type check, so these tests see the unicast
  // options alone.
  int Udp(int family) {
    int fd = socket(family, SOCK_DGRAM, 0);
    fds.push_back(fd);
    return fd;
  }
  std::vector<int> fds;
};

TEST_F(BindTest, OptionsPerNetworkWord) {
  const int lo = platform::InterfaceByName("lo")->Index;
  int v6 = Udp(AF_INET6);
  FdConn c6(v6);
  // A null finder is fine when an index is given. udp6 selects the IPv6 option, and the IPv4 one
  // must stay 0.
  EXPECT_FALSE(BindToInterface0(nullptr, c6, "udp6", "[2001:db8::1]:53", "", lo, false));
  EXPECT_EQ(Option(v6, IPPROTO_IPV6, IPV6_UNICAST_IF), lo);
  EXPECT_EQ(Option(v6, IPPROTO_IP, IP_UNICAST_IF), 0);
  int v4 = Udp(AF_INET);
  FdConn c4(v4);
  EXPECT_FALSE(BindToInterface0(nullptr, c4, "udp4", "192.0.2.1:53", "", lo, false));
  EXPECT_EQ(Option(v4, IPPROTO_IP, IP_UNICAST_IF), lo);
  // No host: IPv4, then IPv6 whose failure (an IPv4 socket) is ignored.
  int any = Udp(AF_INET);
  FdConn cany(any);
  EXPECT_FALSE(BindToInterface0(nullptr, cany, "udp", "", "", lo, false));
  EXPECT_EQ(Option(any, IPPROTO_IP, IP_UNICAST_IF), lo);
  // By name through a finder.
  int named = Udp(AF_INET);
  FdConn cnamed(named);
  DefaultInterfaceFinder f;
  // Index -1 sends the name lo to the finder, whose table is still empty at this point.
  EXPECT_FALSE(BindToInterface0(&f, cnamed, "udp4", "192.0.2.1:53", "lo", -1, false));
  EXPECT_EQ(Option(named, IPPROTO_IP, IP_UNICAST_IF), lo);
}

TEST_F(BindTest, RefusalsAndSkips) {
  int fd = Udp(AF_INET);
  FdConn c(fd);
  // Neither name nor index: refused before the descriptor is used, and the text ends with the
  // empty name.
  EXPECT_EQ(BindToInterface0(nullptr, c, "udp4", "192.0.2.1:53", "", -1, false).Text(), "interface not found: ");
  // With a name but no finder the lookup cannot start, which gives EINVAL.
  EXPECT_TRUE(exceptions::Is(BindToInterface0(nullptr, c, "udp4", "192.0.2.1:53", "eth9", -1, false),
                             exceptions::Errno(EINVAL)));
  DefaultInterfaceFinder f;
  EXPECT_EQ(BindToInterface0(&f, c, "udp4", "192.0.2.1:53", "no-such-if0", -1, false).Text(),
            "route ip+net : no such network interface");
  // Earlier refusals went through Control, so the count restarts here.
  c.calls = 0;
  for (const char* virt : {"127.0.0.1:53", "[::1]:53", "224.0.0.251:5353", "[ff02::fb]:5353"}) {
    // Index 999 does not matter for these destinations, loopback and multicast, as they return
    // before it is used.
    EXPECT_FALSE(BindToInterface0(nullptr, c, "udp", virt, "", 999, false)) << virt;
  }
  EXPECT_EQ(c.calls, 0);  // the socket was never touched
  // A missing interface index is the kernel's refusal, returned unchanged.
  EXPECT_TRUE(BindToInterface0(nullptr, c, "udp4", "192.0.2.1:53", "", 999999, false));
  EXPECT_EQ(RoutingMark(1), nullptr);
}

TEST_F(BindTest, RawJoinsBothErrors) {
  FdConn c(Udp(AF_INET));
  Error mine = exceptions::New("mine");
  c.control_err = exceptions::New("control");
  EXPECT_EQ(Raw(c, [&](int) { return mine; }).Text(), "mine | control");
  c.control_err = Error();
  // With a single error the join returns that very error, so callers can still compare it.
  EXPECT_TRUE(Raw(c, [&](int) { return mine; }).SameAs(mine));
  EXPECT_FALSE(Raw(c, [](int) { return Error(); }));
}

TEST_F(BindTest, HooksPassTheirChoice) {
  int fd = Udp(AF_INET);
  FdConn c(fd);
  auto finder = NewDefaultInterfaceFinder();
  Func hook = BindToInterfaceFunc(finder, [](std::string_view network, std::string_view address) {
    return InterfaceChoice{"lo", -1, {}};
  });
  EXPECT_FALSE(hook("udp4", "192.0.2.1:53", c));
  EXPECT_EQ(Option(fd, IPPROTO_IP, IP_UNICAST_IF), platform::InterfaceByName("lo")->Index);
  Error refused = exceptions::New("no choice");
  Func failing = BindToInterfaceFunc(finder, [&](std::string_view, std::string_view) {
    return InterfaceChoice{"", -1, refused};
  });
  EXPECT_TRUE(failing("udp4", "192.0.2.1:53", c).SameAs(refused));
  // An empty name is accepted because the index is given.
  EXPECT_FALSE(BindToInterface(finder, "", platform::InterfaceByName("lo")->Index)("udp4", "192.0.2.1:53", c));
}

}  // namespace
}  // namespace velkor::common::control
