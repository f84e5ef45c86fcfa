/*
 * Checks text and socket address conversions, address and route changes on a LUID, the adapter
 * list, change notifications and interface lookups. The LUID, adapter and notification tests put a
 * FakeSystem in place through ScopedSystem, prepare its tables or error codes, make the call and
 * then read what the fake recorded. The fake is declared first in each of them, so it outlives the
 * scope that uses it. The interface lookups at the end install no fake and run against the
 * machine's own loopback link, partly with a temporary sysfs tree.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "common/winerror/winerror.h"
#include "tun/internal/winipcfg/addr_test.h"
#include "tun/internal/winipcfg/fake_system_test.h"
#include "tun/internal/winipcfg/linux_rtnl.h"
#include "tun/internal/winipcfg/winipcfg.h"

namespace velkor::tun::internal::winipcfg {
namespace {

namespace winerror = common::winerror;

using testing::P;
using testing::A;

// Linux names and aliases in UTF-8 come back as they were; bytes that are
// no UTF-8 stay one unit each, and a cut never splits a character.
TEST(Texts, UTF8ThroughUTF16) {
  // max includes the closing zero. With max 3 there is room for two units: "g" takes one and the
  // surrogate pair would need two, so only "g" is left. The stray bytes ff and c3 become U+00FF
  // and U+00C3, which read back as c3 bf and c3 83.
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"eth0", 257, "eth0"},
      {"vpn\xc3\xa9\xe2\x82\xac", 257, "vpn\xc3\xa9\xe2\x82\xac"},
      {"g\xf0\x9f\x8e\xae", 257, "g\xf0\x9f\x8e\xae"},  // a pair of surrogates
      {"g\xf0\x9f\x8e\xae", 3, "g"},                        // no room for the pair
      {"bad\xff\xc3", 257, "bad\xc3\xbf\xc3\x83"},          // each byte one unit
      {"abc", 3, "ab"},
  };
  for (const auto& c : cases) {
    char16_t buf[257];
    ToUTF16(c.in, buf, c.max);
    EXPECT_EQ(FromUTF16(buf, c.max), c.out) << c.in;
  }
  // A null text reads as empty and is not followed, whatever max says.
  EXPECT_EQ(FromUTF16(nullptr, 5), "");
}

TEST(Sockaddr, ConversionsKeepWindowsBytes) {
  RawSockaddrInet sa;
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the call succeeded, here
  // and in the tests below.
  ASSERT_FALSE(sa.SetAddrPort(A("10.1.2.3"), 0x1234));
  EXPECT_EQ(sa.Family, AFInet);
  EXPECT_EQ(sa.data[0], 0x12);  // port in network order
  EXPECT_EQ(sa.data[2], 10);
  EXPECT_EQ(sa.AddrPort(), (netip::AddrPort{A("10.1.2.3"), 0x1234}));

  ASSERT_FALSE(sa.SetAddr(A("fe80::1%7")));
  EXPECT_EQ(sa.Family, AFInet6);
  // 2 bytes of port, 4 of flow label and 16 of address come first, which makes 22. Finding the 7
  // in the first of the four bytes relies on a little-endian machine.
  EXPECT_EQ(sa.data[22], 7);  // scope id
  EXPECT_EQ(sa.Addr(), A("fe80::1%7"));
  ASSERT_FALSE(sa.SetAddr(A("fe80::1%eth0")));
  EXPECT_EQ(sa.Addr(), A("fe80::1"));  // a named zone is scope 0

  // The record has no gaps (2 + 26 bytes), so memcmp compares values only and shows that a failed
  // call left even the old address alone.
  RawSockaddrInet before = sa;
  EXPECT_EQ(winerror::WinErrorCode(sa.SetAddr(netip::Addr())), winerror::kErrorInvalidParameter);
  EXPECT_EQ(std::memcmp(&before, &sa, sizeof sa), 0);

  IPAddressPrefix p;
  ASSERT_FALSE(p.SetPrefix(P("10.0.0.1/32")));
  EXPECT_TRUE(p.Prefix().IsSingleIP());
  // Written past SetPrefix on purpose, as a row from the system could hold such a length: 33 is
  // one more than IPv4 has bits, and 129 below is the same for IPv6.
  p.PrefixLength = 33;
  EXPECT_FALSE(p.Prefix().IsValid());
  ASSERT_FALSE(p.SetPrefix(P("fd00::/8")));
  p.PrefixLength = 129;
  EXPECT_FALSE(p.Prefix().IsValid());

  RouteData r{P("10.0.0.0/8"), A("10.0.0.1"), 5};
  EXPECT_EQ(r.String(), "{Destination:10.0.0.0/8 NextHop:10.0.0.1 Metric:5}");
}

TEST(Luid, AddressesOfOneFamilyReplaceOnlyThatFamily) {
  FakeSystem sys;
  ScopedSystem scoped(&sys);
  // The value sits in the low 24 bits, so Index() would be 0; the LUID serves only as a key that
  // differs from 0x43.
  LUID luid{0x42};
  MibUnicastIPAddressRow old4, old6, other;
  (void)old4.Address.SetAddr(A("192.0.2.1"));
  old4.InterfaceLUID = luid;
  (void)old6.Address.SetAddr(A("fd00::9"));
  old6.InterfaceLUID = luid;
  (void)other.Address.SetAddr(A("192.0.2.2"));
  other.InterfaceLUID = LUID{0x43};
  // One row to be replaced, one of the other family and one of another interface; the last two
  // must survive.
  sys.addresses = {old4, old6, other};

  // Only the first entry is IPv4. The mapped address counts as IPv6 although it wraps an IPv4 one,
  // so a single row is created.
  ASSERT_FALSE(luid.SetIPAddressesForFamily(AFInet, {P("10.0.0.1/30"), P("fd00::1/126"), P("::ffff:10.0.0.1/128")}));
  ASSERT_EQ(sys.created.size(), 1u);
  const auto& row = sys.created[0];
  EXPECT_EQ(row.Address.Addr(), A("10.0.0.1"));
  EXPECT_EQ(row.OnLinkPrefixLength, 30);
  EXPECT_EQ(row.DadState_, DadStatePreferred);
  EXPECT_EQ(row.ValidLifetime, 0xFFFFFFFFu);
  EXPECT_EQ(row.PreferredLifetime, 0xFFFFFFFFu);
  EXPECT_EQ(row.PrefixOrigin_, PrefixOriginUnchanged);  // as Init left it
  ASSERT_EQ(sys.addresses.size(), 3u);  // fd00::9, the other interface's, 10.0.0.1
  EXPECT_EQ(sys.addresses[0].Address.Addr(), A("fd00::9"));

  sys.created.clear();
  // The counterpart for IPv6: now the plain IPv4 entry is skipped and the mapped one is created,
  // stored with the IPv6 family and not unwrapped.
  ASSERT_FALSE(luid.SetIPAddressesForFamily(AFInet6, {P("10.0.0.1/30"), P("::ffff:10.0.0.1/128")}));
  ASSERT_EQ(sys.created.size(), 1u);
  EXPECT_EQ(sys.created[0].Address.Family, AFInet6);

  // The invalid address fails before the system is asked.
  sys.created.clear();
  EXPECT_EQ(winerror::WinErrorCode(luid.AddIPAddresses({netip::Prefix()})), winerror::kErrorInvalidParameter);
  EXPECT_TRUE(sys.created.empty());
}

TEST(Luid, FlushRoutesGoesOnAndReturnsTheLastFailure) {
  FakeSystem sys;
  ScopedSystem scoped(&sys);
  LUID luid{0x42};
  // Five routes that differ only in their metric.
  for (uint32_t m = 1; m <= 5; m++) {
    MibIPforwardRow2 r;
    r.InterfaceLUID = luid;
    (void)r.DestinationPrefix.SetPrefix(P("10.0.0.0/8"));
    (void)r.NextHop.SetAddr(A("10.0.0.1"));
    r.Metric = m;
    sys.routes.push_back(r);
  }
  // Two deletes fail with different codes, so the result shows which failure is kept: the later
  // one, not the first. The other three must still go through, hence the count of 3.
  sys.deleteRouteFailures = {{2, winerror::kErrorAccessDenied}, {4, winerror::kErrorNotFound}};
  Error err = luid.FlushRoutes(AFUnspec);
  EXPECT_EQ(winerror::WinErrorCode(err), winerror::kErrorNotFound);
  EXPECT_EQ(sys.deletedRoutes.size(), 3u);

  // A missing route: the lookup's error, nothing deleted.
  sys.deletedRoutes.clear();
  EXPECT_EQ(winerror::WinErrorCode(luid.DeleteRoute(P("10.9.0.0/16"), A("10.0.0.1"))), winerror::kErrorNotFound);
  EXPECT_TRUE(sys.deletedRoutes.empty());
}

TEST(Luid, SitePrefixLengthIsCorrectedOnRead) {
  FakeSystem sys;
  ScopedSystem scoped(&sys);
  // 255 is out of range for both families, yet the corrections differ: IPv4 falls to 0 and IPv6 is
  // capped at 128. The 48 set further down is in range for IPv6 and must come back unchanged.
  sys.ipInterface.SitePrefixLength = 255;
  EXPECT_EQ(LUID{1}.IPInterface(AFInet)->SitePrefixLength, 0u);
  EXPECT_EQ(LUID{1}.IPInterface(AFInet6)->SitePrefixLength, 128u);
  sys.ipInterface.SitePrefixLength = 48;
  EXPECT_EQ(LUID{1}.IPInterface(AFInet6)->SitePrefixLength, 48u);
}

TEST(Adapters, GrowTheBufferOnceAndKeepChainOrder) {
  FakeSystem sys;
  ScopedSystem scoped(&sys);
  // More than the first buffer holds, so the first call only reports the size needed and a second
  // one fills the larger buffer. A third call would mean that the reported size was not used.
  sys.adaptersNeed = 40000;
  auto list = GetAdaptersAddresses(AFUnspec, 0);
  ASSERT_TRUE(list.Ok());
  EXPECT_EQ(sys.adaptersCalls, 2);
  ASSERT_EQ(list->adapters.size(), 2u);
  EXPECT_EQ(list->adapters[0]->LUID_, LUID{1});
  EXPECT_EQ(list->adapters[1]->LUID_, LUID{2});
}

TEST(Notify, OneSystemRegistrationForAllSubscribers) {
  FakeSystem sys;
  ScopedSystem scoped(&sys);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<const MibIPforwardRow2*> seen;
  // Runs on the subscribers' own tasks, so the vector is guarded by the mutex. Only the address of
  // each row is kept, to be compared later and not followed.
  auto record = [&](MibNotificationType, const MibIPforwardRow2& row) {
    std::lock_guard lock(mu);
    seen.push_back(&row);
    cv.notify_all();
  };
  auto a = RegisterRouteChangeCallback(record);
  auto b = RegisterRouteChangeCallback(record);
  ASSERT_TRUE(a.Ok() && b.Ok());
  EXPECT_EQ(sys.notifyRegistrations, 1);

  MibIPforwardRow2 row;
  row.Metric = 9;
  // Plays the system's part by calling the registered function directly, once, for both
  // subscribers.
  sys.routeFn(nullptr, &row, MibAddInstance);
  {
    std::unique_lock lock(mu);
    // The condition is checked before waiting too, so notifications that arrived earlier are not
    // missed. The ten seconds only bound a failing run.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[0], seen[1]);  // one shared copy
    // The subscribers must not see the system's own row, since their tasks may run after the
    // system's call has returned.
    EXPECT_NE(seen[0], &row);
  }
  ASSERT_FALSE(Unregister(*a));
  // One subscriber is left, so the system registration has to stay; it is cancelled only with the
  // second Unregister.
  EXPECT_EQ(sys.notifyCancels, 0);
  ASSERT_FALSE(Unregister(*b));
  EXPECT_EQ(sys.notifyCancels, 1);

  // A failed system registration fails only that subscription.
  sys.notifyCode = winerror::kErrorAccessDenied;
  auto c = RegisterRouteChangeCallback(record);
  EXPECT_EQ(winerror::WinErrorCode(c.Err()), winerror::kErrorAccessDenied);
  sys.notifyCode = 0;
  auto d = RegisterRouteChangeCallback(record);
  ASSERT_TRUE(d.Ok());
  // The registration shared by a and b, then the one for d. The refused attempt does not count,
  // and it must not keep a later subscription from registering anew.
  EXPECT_EQ(sys.notifyRegistrations, 2);
  ASSERT_FALSE(Unregister(*d));
}

TEST(Notify, UnregisterWaitsForARunningCallback) {
  FakeSystem sys;
  ScopedSystem scoped(&sys);
  // Shared between the callback's task and this thread, hence atomic. The callback holds
  // references to them, so it has to be over before this function returns.
  std::atomic<bool> entered{false}, release{false}, finished{false};
  auto sub = RegisterInterfaceChangeCallback([&](MibNotificationType, const MibIPInterfaceRow&) {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished = true;
  });
  ASSERT_TRUE(sub.Ok());
  MibIPInterfaceRow row;
  sys.interfaceFn(nullptr, &row, MibParameterNotification);
  // Waits until the callback is really running, for 10000 steps of a millisecond at most. Without
  // this, Unregister could come before the callback starts and the test would prove nothing.
  for (int i = 0; i < 10000 && !entered; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(entered);
  std::thread releaser([&] {
    // The pause gives Unregister time to begin while the callback is still held. If it returned
    // without waiting, finished would still be false at the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  });
  ASSERT_FALSE(Unregister(*sub));
  EXPECT_TRUE(finished);
  releaser.join();
}

// A sysfs tree of the test's own for the loopback link (index 1 in every
// namespace): what GetIfEntry2Ex adds to the rtnetlink row comes from it.
class SysfsTree {
 public:
  SysfsTree() {
    char tmpl[] = "/tmp/velkor-sysfs-XXXXXX";
    // mkdtemp writes the final name into its argument, which is why tmpl is an array and not a
    // pointer to a literal.
    root = mkdtemp(tmpl);
    SetSysfsRoot(root);
  }
  ~SysfsTree() {
    // The root is one setting for the whole process, so it is put back before the tree goes; later
    // tests would otherwise read from a deleted directory.
    SetSysfsRoot("/sys");
    (void)std::system(("rm -rf " + root).c_str());
  }
  // Starts from an empty class directory on each call, so no file of an earlier case shows through
  // in the next.
  void Link(const std::map<std::string, std::string>& files, bool device, bool wireless) {
    std::string dir = root + "/class/net/lo";
    (void)std::system(("rm -rf " + root + "/class && mkdir -p " + dir).c_str());
    for (const auto& [name, text] : files) std::ofstream(dir + "/" + name) << text;
    // The target does not exist in the tree, so the hardware flag the cases expect has to follow
    // from the link itself.
    if (device) (void)symlink("../../devices/pci0000:00", (dir + "/device").c_str());
    if (wireless) (void)mkdir((dir + "/wireless").c_str(), 0755);
  }
  std::string root;
};

TEST(IfEntry2Ex, SysfsGivesTypeHardwareSpeedAndDescription) {
  SysfsTree tree;
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    bool device, wireless;
    IfType type;
    bool hardware;
    uint64_t speed;
    std::string description;
  };
  // Files are written with a closing newline, as sysfs gives them. Speeds are in megabits, so 866
  // gives 866000000, and -1 or no file gives 0. A blank or missing ifalias falls back to the name
  // lo. A wireless directory or DEVTYPE=wlan turns link type 1 into Wi-Fi, and an unreadable type
  // leaves the loopback type from rtnetlink.
  const std::vector<Case> cases = {
      {"wi-fi", {{"type", "1\n"}, {"ifindex", "1\n"}, {"speed", "866\n"}, {"ifalias", "Intel Wi-Fi 6 AX200\n"}}, true, true,
       IfTypeIEEE80211, true, 866000000ull, "Intel Wi-Fi 6 AX200"},
      {"wlan by uevent", {{"type", "1\n"}, {"uevent", "DEVTYPE=wlan\nINTERFACE=lo\n"}}, true, false,
       IfTypeIEEE80211, true, 0, "lo"},
      {"wired", {{"type", "1\n"}, {"speed", "1000\n"}, {"ifalias", "\n"}}, true, false, IfTypeEthernetCSMACD, true,
       1000000000ull, "lo"},
      {"veth, speed unknown", {{"type", "1\n"}, {"speed", "-1\n"}, {"ifalias", "WireGuard Tunnel\n"}}, false, false,
       IfTypeEthernetCSMACD, false, 0, "WireGuard Tunnel"},
      {"tun", {{"type", "65534\n"}}, false, false, IfTypePropVirtual, false, 0, "lo"},
      {"ppp", {{"type", "512\n"}}, false, false, IfTypePPP, false, 0, "lo"},
      {"wwan", {{"type", "519\n"}, {"uevent", "DEVTYPE=wwan\n"}}, true, false, IfTypeWWANPP, true, 0, "lo"},
      {"loopback", {{"type", "772\n"}}, false, false, IfTypeSoftwareLoopback, false, 0, "lo"},
      {"sit tunnel", {{"type", "776\n"}}, false, false, IfTypeTunnel, false, 0, "lo"},
      {"gre6 tunnel", {{"type", "823\n"}}, false, false, IfTypeTunnel, false, 0, "lo"},
      {"unreadable type", {{"type", "x\n"}}, false, false, IfTypeSoftwareLoopback, false, 0, "lo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree.Link(c.files, c.device, c.wireless);
    auto row = GetIfEntry2Ex(MibIfEntryNormalWithoutStatistics, 1);
    ASSERT_TRUE(row.Ok());
    EXPECT_EQ(row->Alias(), "lo");
    EXPECT_EQ(row->Type, c.type);
    // Masked, so that other bits in the flags would not disturb the comparison.
    EXPECT_EQ((row->InterfaceAndOperStatusFlags_ & IfFlagHardwareInterface) != 0, c.hardware);
    EXPECT_EQ(row->ReceiveLinkSpeed, c.speed);
    EXPECT_EQ(row->Description(), c.description);
    // The counters must stay zero at this level, even if the machine's loopback link has carried
    // traffic.
    EXPECT_EQ(row->InOctets, 0u);
  }
  // A link of the name with another index is another namespace's device.
  tree.Link({{"type", "1\n"}, {"ifindex", "7\n"}, {"ifalias", "other\n"}}, true, true);
  // The files claim a wireless Ethernet device with index 7 while index 1 was asked for. All of
  // them must be ignored, not just the index, so type and description are those of the loopback
  // link.
  auto other = GetIfEntry2Ex(MibIfEntryNormalWithoutStatistics, 1);
  ASSERT_TRUE(other.Ok());
  EXPECT_EQ(other->Type, IfTypeSoftwareLoopback);
  EXPECT_EQ(other->Description(), "lo");
  // Without a directory for the link the rtnetlink row stands.
  (void)std::system(("rm -rf " + tree.root + "/class").c_str());
  auto row = GetIfEntry2Ex(MibIfEntryNormalWithoutStatistics, 1);
  ASSERT_TRUE(row.Ok());
  EXPECT_EQ(row->Type, IfTypeSoftwareLoopback);
  EXPECT_EQ(row->Description(), "lo");
  EXPECT_EQ(row->InterfaceAndOperStatusFlags_, 0);

  EXPECT_EQ(winerror::WinErrorCode(GetIfEntry2Ex(1, 1).Err()), winerror::kErrorInvalidParameter);
  // 0xFFFFF0 is still within kMaxLUIDIndex, so the error expected is that of a missing interface
  // and not of a bad argument.
  EXPECT_EQ(winerror::WinErrorCode(GetIfEntry2Ex(MibIfEntryNormal, 0xFFFFF0).Err()), winerror::kErrorNotFound);
  // Names are looked up below the root only.
  (void)std::system(("mkdir -p " + tree.root + "/x").c_str());
  EXPECT_FALSE(rtnl::ReadSysfsLink(tree.root + "/class/net", "../../x").present);
}

TEST(BestInterface, LoopbackDestinationsGoByLo) {
  // Asks the real system. The loopback link has index 1 in every network namespace, so the answer
  // does not depend on the machine's other links or on a default route.
  EXPECT_EQ(*GetBestInterfaceEx(A("127.0.0.1")), 1u);
  EXPECT_EQ(*GetBestInterfaceEx(A("::1")), 1u);
  EXPECT_EQ(winerror::WinErrorCode(GetBestInterfaceEx(netip::Addr()).Err()), winerror::kErrorInvalidParameter);
}

}  // namespace
}  // namespace velkor::tun::internal::winipcfg
