/*
 * Checks the strict-route set at two levels. The plain tests install it with a fake interface
 * index and ask the in-memory engine which filters exist and what they decide. The fixture tests
 * repeat the decisions with real datagrams in a network namespace and compare the errno of each
 * send with the model's verdict. The engines are shared by the whole process, so each test closes
 * the handles it opened; a leftover one would change the counts and lists seen by the next.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "tun/internal/winsys/fwpm.h"
#include "tun/internal/winsys/strict_route.h"

namespace velkor::tun::internal::winsys {
namespace {

namespace netip = common::netip;
using engine::Connection;
using engine::Verdict;

constexpr uint32_t kTunIndex = 7;

// Accepts any name, so the plain tests need no real interface.
Result<uint32_t> FakeIndex(const std::string&) { return kTunIndex; }

// Filters come back in the order they were added, so the lists compared below check the order of
// installation too.
std::vector<std::string> Descriptions() {
  std::vector<std::string> out;
  for (const auto& f : engine::Filters()) out.push_back(f.description);
  return out;
}

// Copies the bytes out before freeing the blob. The result equals the id inside the protect
// filters, because both come from the same executable path.
std::vector<uint8_t> OwnAppID() {
  auto blob = GetCurrentProcessAppID();
  std::vector<uint8_t> id(blob.Value()->data, blob.Value()->data + blob.Value()->size);
  void* p = blob.Value();
  FwpmFreeMemory0(&p);
  return id;
}

// The addresses matter only by being present or absent: the installer tests whether each list is
// empty.
options::Options Opts(bool v4, bool v6, bool noHijack) {
  options::Options o;
  o.Name = "velkor";
  if (v4) o.Inet4Address = {*netip::ParsePrefix("172.18.0.1/30")};
  if (v6) o.Inet6Address = {*netip::ParsePrefix("fd4c:5a7a:9d3e::1/126")};
  o.EXP_DisableDNSHijack = noHijack;
  return o;
}

TEST(StrictRoute, FilterSetPerAddressFamilies) {
  struct Case {
    bool v4, v6, noHijack;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {true, false, false,
       {"protect ipv4", "protect ipv6", "block ipv6", "allow ipv4", "block ipv4 dns", "block ipv6 dns"}},
      {true, true, false,
       {"protect ipv4", "protect ipv6", "allow ipv4", "allow ipv6", "block ipv4 dns", "block ipv6 dns"}},
      {false, true, false, {"protect ipv4", "protect ipv6", "allow ipv6", "block ipv4 dns", "block ipv6 dns"}},
      {true, false, true, {"protect ipv4", "protect ipv6", "block ipv6", "allow ipv4"}},
      {true, true, true, {"protect ipv4", "protect ipv6", "allow ipv4", "allow ipv6"}},
      {false, true, true, {"protect ipv4", "protect ipv6", "allow ipv6"}},
  };
  for (const auto& c : cases) {
    uint64_t h = 0;
    ASSERT_FALSE(InstallStrictRoute(Opts(c.v4, c.v6, c.noHijack), &h, FakeIndex));
    EXPECT_EQ(Descriptions(), c.want) << c.v4 << c.v6 << c.noHijack;
    for (const auto& f : engine::Filters()) {
      EXPECT_EQ(f.name, "Velkor");
      // Weight 13 belongs to the two protect filters, the ones that carry the flag; the others
      // must have none.
      EXPECT_EQ(f.flags, f.weight == 13 ? kFwpmFilterFlagClearActionRight : 0u);
    }
    EXPECT_EQ(engine::SubLayerCount(), 1u);
    ASSERT_FALSE(FwpmEngineClose0(h));
    EXPECT_TRUE(engine::Filters().empty());
    EXPECT_EQ(engine::SubLayerCount(), 0u);
  }
}

// Uses an IPv4-only device, so the IPv6 block is part of the set. Each case can be traced by
// weight: DNS over the tunnel matches 11 and 10 and passes, DNS on interface 3 matches just 10 and
// is refused, and port 80 there matches nothing and gives None.
TEST(StrictRoute, HighestWeightMatchDecides) {
  auto own = OwnAppID();
  std::vector<uint8_t> other = {'x', 0};
  struct Case {
    const char* what;
    bool v6;
    std::vector<uint8_t> app;
    uint32_t iface;
    uint16_t port;
    Verdict want;
  };
  const std::vector<Case> cases = {
      {"own ipv6 passes over the ipv6 block", true, own, 3, 443, Verdict::Permit},
      {"own dns elsewhere passes", false, own, 3, 53, Verdict::Permit},
      {"other ipv6 refused", true, other, kTunIndex, 443, Verdict::Block},
      {"dns over the tun passes", false, other, kTunIndex, 53, Verdict::Permit},
      {"dns elsewhere refused", false, other, 3, 53, Verdict::Block},
      {"other traffic left to others", false, other, 3, 80, Verdict::None},
  };
  uint64_t h = 0;
  ASSERT_FALSE(InstallStrictRoute(Opts(true, false, false), &h, FakeIndex));
  for (const auto& c : cases)
    EXPECT_EQ(engine::Decide(Connection{c.v6, c.app, c.iface, c.port}), c.want) << c.what;
  ASSERT_FALSE(FwpmEngineClose0(h));
  // The same kind of connection was blocked while the engine was open, so None shows that closing
  // took the filters away.
  EXPECT_EQ(engine::Decide(Connection{true, other, 3, 443}), Verdict::None);
}

// The index lookup fails after three filters are in. The handle must still have been handed out,
// since closing it is the one way to remove them.
TEST(StrictRoute, FailureKeepsWhatWasAddedUntilClose) {
  uint64_t h = 0;
  auto fail = [](const std::string&) -> Result<uint32_t> { return common::exceptions::New("no such interface"); };
  Error err = InstallStrictRoute(Opts(true, false, false), &h, fail);
  EXPECT_EQ(err.Text(), "no such interface");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(Descriptions(), (std::vector<std::string>{"protect ipv4", "protect ipv6", "block ipv6"}));
  ASSERT_FALSE(FwpmEngineClose0(h));
  EXPECT_TRUE(engine::Filters().empty());
  EXPECT_EQ(engine::OpenEngines(), 0u);
}

TEST(StrictRoute, EachStartUsesANewSubLayer) {
  uint64_t a = 0, b = 0;
  ASSERT_FALSE(InstallStrictRoute(Opts(true, true, true), &a, FakeIndex));
  ASSERT_FALSE(InstallStrictRoute(Opts(true, true, true), &b, FakeIndex));
  auto filters = engine::Filters();
  // Four filters per engine: two protect and two allow, with the DNS blocks switched off. The
  // first belongs to engine a and the last to b, so comparing their sublayers compares the two
  // starts.
  ASSERT_EQ(filters.size(), 8u);
  EXPECT_FALSE(filters.front().subLayer == filters.back().subLayer);
  EXPECT_FALSE(FwpmEngineClose0(a));
  EXPECT_FALSE(FwpmEngineClose0(b));
  EXPECT_TRUE(FwpmEngineClose0(b));  // already closed: invalid handle
}

// The nftables backing, in a namespace of its own: a veth link stands for
// the TUN interface, another for the rest. Another program is a child with
// another user id; our own sockets are this process's.
class StrictRouteNftables : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (std::system("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs nft";
    // The process id keeps parallel runs from colliding on the name. It is set after the skips, so
    // TearDown can tell from an empty name that there is nothing to delete.
    ns_ = "velkor-sr-" + std::to_string(getpid());
    ASSERT_EQ(std::system(("ip netns add " + ns_).c_str()), 0);
    // Must be opened before setns, because afterwards this path refers to the new namespace and
    // the way back would be lost.
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Moves just the calling thread. The commands started from it, and the nft run by the engine,
    // inherit the namespace.
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    // Both ends of each pair are brought up so that the links have a carrier. The nodad option
    // skips duplicate address detection, which would otherwise leave the IPv6 address unusable for
    // the first moments.
    ASSERT_EQ(std::system("ip link add velkor type veth peer name velkorp && ip link set velkorp up && "
                          "ip link set velkor up && ip addr add 10.200.0.1/24 dev velkor && "
                          "ip link add vother type veth peer name votherp && ip link set votherp up && "
                          "ip link set vother up && ip addr add 10.201.0.1/24 dev vother && "
                          "ip addr add fd00:201::1/64 dev vother nodad"),
              0);
    // Switched on after entering the namespace, so the sync it performs touches the table there
    // and not the host's.
    engine::SetNftablesBacking(true);
  }
  void TearDown() override {
    // Runs after a skipped SetUp as well, hence the checks on home_ and ns_ below.
    engine::SetNftablesBacking(false);
    if (home_ >= 0) {
      (void)setns(home_, CLONE_NEWNET);
      close(home_);
    }
    if (!ns_.empty()) (void)std::system(("ip netns del " + ns_).c_str());
  }
  // Sends one UDP datagram, as this process or as a child with uid 65534;
  // the errno of the send (0 when it went out).
  static int Send(bool other, const char* addr, uint16_t port) {
    auto send = [&]() -> int {
      bool v6 = std::string(addr).find(':') != std::string::npos;
      int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
      if (s < 0) return errno;
      sockaddr_storage ss{};
      socklen_t len;
      if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, addr, &a->sin6_addr);
        len = sizeof(*a);
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, addr, &a->sin_addr);
        len = sizeof(*a);
      }
      // A drop in the output hook comes back to the sender as EPERM, which is how a refusal is
      // seen here. A datagram to a neighbour that does not exist still counts as sent, so no peer
      // has to answer.
      int r = sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&ss), len) < 0 ? errno : 0;
      close(s);
      return r;
    };
    if (!other) return send();
    pid_t pid = fork();
    if (pid == 0) {
      // The group is changed first, because after giving up user id 0 the process may no longer
      // change it. Exit code 200 marks a failure here, apart from the errno values expected from
      // the send.
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(200);
      // The errno travels as the exit status, which holds 8 bits; EPERM and 0 fit. A child ended
      // by a signal is reported as 255.
      _exit(send());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  }
  std::string ns_;
  int home_ = -1;
};

TEST_F(StrictRouteNftables, BlocksAndPassesWhatTheModelDecides) {
  auto own = OwnAppID();
  uint64_t h = 0;
  // Uses the default lookup, so the index is that of the real veth link and the mirrored rule
  // matches it.
  ASSERT_FALSE(InstallStrictRoute(Opts(true, false, false), &h));
  uint32_t tun = InterfaceIndexByName("velkor").Value();
  uint32_t rest = InterfaceIndexByName("vother").Value();
  struct Case {
    bool other;
    const char* addr;
    uint16_t port;
    uint32_t iface;
  };
  const Case cases[] = {
      {true, "10.201.0.9", 53, rest},    {true, "10.200.0.9", 53, tun},  {true, "10.201.0.9", 80, rest},
      {true, "fd00:201::9", 443, rest},  {false, "10.201.0.9", 53, rest}, {false, "fd00:201::9", 53, rest},
  };
  for (const auto& c : cases) {
    bool v6 = std::string(c.addr).find(':') != std::string::npos;
    // The model is asked about the same connection that is then sent. For another program the id
    // is an arbitrary one that differs from ours, while the real send differs by user id.
    Verdict v = engine::Decide(Connection{v6, c.other ? std::vector<uint8_t>{'x', 0} : own, c.iface, c.port});
    int err = Send(c.other, c.addr, c.port);
    // Holds in both directions: a block must give EPERM, and EPERM must not appear for Permit or
    // None. The next check rules out other errors, such as a missing route, that would pass for
    // "not blocked".
    EXPECT_EQ(err == EPERM, v == Verdict::Block) << c.addr << ":" << c.port << " other=" << c.other << " errno=" << err;
    EXPECT_TRUE(err == 0 || err == EPERM) << err;
  }
  ASSERT_FALSE(FwpmEngineClose0(h));
  // The table goes with the engine.
  EXPECT_EQ(Send(true, "10.201.0.9", 53), 0);
  // Listing fails once the table is gone, so a non-zero status is the expected result.
  EXPECT_NE(std::system("nft list table inet velkor_strict >/dev/null 2>&1"), 0);
}

}  // namespace
}  // namespace velkor::tun::internal::winsys
