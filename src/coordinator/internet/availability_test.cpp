/*
 * Tests the adapter rules, the preset table, the candidate filter and the upkeep of the verified
 * lists. Most cases use hand-made interfaces and a fake lookup, so their outcome does not depend
 * on the machine. The last test is the exception: it asks the real system for its loopback
 * interface.
 */
#include "coordinator/internet/availability.h"

#include <gtest/gtest.h>

#include "tun/internal/winipcfg/types.h"

namespace velkor::coordinator::internet {
namespace {

namespace winipcfg = tun::internal::winipcfg;
namespace control = common::control;
using Names = std::vector<std::string>;

TEST(VirtualAdapter, Rules) {
  struct Case {
    std::string name, description;
    uint32_t type;
    bool hardware;
    bool virt;
  };
  const std::vector<Case> cases = {
      // Type not reported: names decide.
      {"eth0", "", 0, false, false},
      {"veth12", "", 0, false, true},
      {"Docker0", "", 0, false, true},
      {"br-4f2a", "", 0, false, true},
      {"tailscale0", "", 0, false, true},
      {"myvpn", "", 0, false, true},
      {"enp3s0", "WireGuard Tunnel", 0, false, false},  // the description is not read here
      // Loopback, virtual and tunnels always.
      {"lo", "", winipcfg::IfTypeSoftwareLoopback, true, true},
      {"tun0", "", winipcfg::IfTypePropVirtual, true, true},
      {"sit1", "", winipcfg::IfTypeTunnel, false, true},
      // Hardware beats names.
      {"veth0", "Intel Ethernet", winipcfg::IfTypeEthernetCSMACD, true, false},
      {"wlan0", "", winipcfg::IfTypeIEEE80211, true, false},
      // PPP by its texts.
      {"ppp0", "", winipcfg::IfTypePPP, false, false},
      {"ppp1", "Company VPN", winipcfg::IfTypePPP, false, true},
      // Mobile broadband without the hardware flag.
      {"wwan0", "", winipcfg::IfTypeWWANPP, false, false},
      {"wwan1", "", winipcfg::IfTypeWWANPP2, false, false},
      // Anything else without hardware.
      {"eth1", "", winipcfg::IfTypeEthernetCSMACD, false, true},
  };
  // One speed serves all rows because the function ignores it. The name is printed so that a
  // failure points to its row.
  for (const auto& c : cases) {
    EXPECT_EQ(IsVirtualAdapter(c.name, c.description, c.type, c.hardware, 1000000000), c.virt) << c.name;
  }
  EXPECT_TRUE(TextLooksVPN({"eth0", "Hyper-V Virtual Ethernet Adapter"}));
  EXPECT_TRUE(TextLooksVPN({"VELKOR tunnel"}));
  // Guards against words that are too broad: an ordinary network card must not be taken for a VPN.
  EXPECT_FALSE(TextLooksVPN({"Realtek PCIe GbE", "eth0"}));
  EXPECT_FALSE(TextLooksVPN({}));
}

// The counts are tied to the built-in table, so adding a row there means changing the 8 here. The
// first three rows have no IPv6 address, which is why the first IPv6 result comes from the fourth
// row.
TEST(Presets, TableAndFamilies) {
  const auto& p = DefaultPingTargetPresets();
  ASSERT_EQ(p.size(), 8u);
  EXPECT_EQ(p.front().id, "pisgaman");
  EXPECT_EQ(PresetAddresses(p, false).size(), 8u);
  EXPECT_EQ(PresetAddresses(p, true).front(), "2001:4860:4860::8888");
  // Rows a and c share their IPv6 address and b has none, so a single address remains.
  EXPECT_EQ(PresetAddresses({{"a", "10.0.0.1", "fd00::1"}, {"b", "10.0.0.1", ""}, {"c", "10.0.0.2", "fd00::1"}}, true),
            Names{"fd00::1"});
  EXPECT_EQ(PresetAddresses({{"a", "10.0.0.1", ""}, {"b", "10.0.0.1", ""}, {"c", "10.0.0.2", ""}}, false),
            (Names{"10.0.0.1", "10.0.0.2"}));
}

// The default flags pass the filter, so a test names flags only where they matter.
control::Interface If(std::string name, int index, uint32_t flags = control::kFlagUp | control::kFlagRunning) {
  control::Interface i;
  i.Name = std::move(name);
  i.Index = index;
  i.Flags = flags;
  return i;
}

TEST(Candidates, LoopbackDownAndVirtualAreLeftOut) {
  std::vector<control::Interface> all = {
      If("lo", 1, control::kFlagUp | control::kFlagLoopback | control::kFlagRunning),
      If("eth0", 2),
      If("wlan0", 3, control::kFlagRunning),
      If("eth1", 4, 0),
      If("wgvpn", 5),
      If("tun0", 6),
  };
  // Each dropped interface fails for a different reason. lo has the loopback flag and eth1 no
  // flags, so neither reaches this lookup; wgvpn is Ethernet without the hardware flag, and tun0
  // has a virtual type. The name and description of wgvpn play no part, because its type is known
  // and is not PPP.
  auto lookup = [](int index, const std::string& name) {
    AdapterInfo a{name};
    a.type = index == 6 ? winipcfg::IfTypePropVirtual : winipcfg::IfTypeEthernetCSMACD;
    a.hardware = index != 5 && index != 6;
    a.description = index == 5 ? "WireGuard Tunnel" : "";
    return a;
  };
  auto c = RunningCandidates(all, lookup);
  Names names;
  for (const auto& [n, _] : c) names.push_back(n);
  // wlan0 has the running flag without the up flag and still passes. The order is that of the map,
  // sorted by name.
  EXPECT_EQ(names, (Names{"eth0", "wlan0"}));
}

TEST(VerifiedLists, RefreshKeepsOrderTakesFreshRecordsAndFlagsShrinking) {
  VerifiedLists lists;
  lists.ipv4 = {If("wlan0", 3), If("eth0", 2)};
  lists.ipv6 = {If("eth0", 2)};
  // wlan0 was made again under its name with a new index: the list follows.
  Candidates c = {{"eth0", If("eth0", 2)}, {"wlan0", If("wlan0", 9)}, {"usb0", If("usb0", 7)}};
  // Starts as true to show that the call writes false itself instead of leaving the caller's
  // value.
  bool changed = true;
  auto verify = RefreshVerifiedLists(lists, c, &changed);
  EXPECT_FALSE(changed);
  ASSERT_EQ(lists.ipv4.size(), 2u);
  EXPECT_EQ(lists.ipv4[0].Name, "wlan0");
  EXPECT_EQ(lists.ipv4[0].Index, 9);
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0].Name, "usb0");

  // eth0 was in both lists, so IPv4 shrinks to wlan0 and IPv6 becomes empty. wlan0 is still listed
  // for IPv4, so usb0 remains the one interface to verify.
  c.erase("eth0");
  verify = RefreshVerifiedLists(lists, c, &changed);
  EXPECT_TRUE(changed);
  ASSERT_EQ(lists.ipv4.size(), 1u);
  EXPECT_TRUE(lists.ipv6.empty());
  EXPECT_EQ(verify.size(), 1u);

  std::vector<std::string> logs;
  // usb0 is new to both lists and wlan0 to IPv6 alone, which gives three log lines but two names.
  // eth5 answered on neither family and leaves no trace.
  auto added = AddVerified(lists,
                           {{If("usb0", 7), true, true}, {If("wlan0", 9), true, true}, {If("eth5", 5), false, false}},
                           [&](const std::string& l) { logs.push_back(l); });
  EXPECT_EQ(added, (Names{"usb0", "wlan0"}));  // wlan0 was new to the IPv6 list only
  EXPECT_EQ(logs, (Names{"interface available (ipv4): usb0", "interface available (ipv6): usb0",
                         "interface available (ipv6): wlan0"}));
  EXPECT_EQ(lists.ipv4.size(), 2u);
  EXPECT_EQ(lists.ipv6.size(), 2u);
}

// Needs a system where interface 1 is the loopback and index 0xFFFFF0 is not in use. Index 0
// returns before the system is asked.
TEST(AdapterInfoLookup, LoopbackFromTheSystemAndIndexZero) {
  EXPECT_EQ(LookupAdapterInfo(0, "x"), AdapterInfo{"x"});
  EXPECT_EQ(LookupAdapterInfo(0xFFFFF0, "gone"), AdapterInfo{"gone"});
  AdapterInfo lo = LookupAdapterInfo(1, "lo");
  EXPECT_EQ(lo.type, winipcfg::IfTypeSoftwareLoopback);
  EXPECT_FALSE(lo.hardware);
}

}  // namespace
}  // namespace velkor::coordinator::internet
