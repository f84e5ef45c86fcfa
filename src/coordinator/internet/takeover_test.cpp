/*
 * Exercises the adapter verdict with a table of cases, then drives a TakeoverWatch through a
 * scripted system. The fake's hooks read its fields at call time, so a test edits routes, adapters
 * or the failure flag and calls Check again to see which events and log lines follow. The steps
 * build on one another, since each Check compares with the answer the previous one stored.
 */
#include "coordinator/internet/takeover.h"

#include <gtest/gtest.h>

#include "common/exceptions/exceptions.h"
#include "tun/internal/winipcfg/types.h"

namespace velkor::coordinator::internet {
namespace {

namespace winipcfg = tun::internal::winipcfg;
using common::netip::ParseAddr;

TEST(Takeover, ForeignVPNTest) {
  struct Case {
    const char* name;
    const char* description;
    uint32_t type;
    bool hardware;
    bool takes;
  };
  // Each row pins one step of the order: tun0 counts although it is hardware, tun1 is excluded by
  // its description, net3 by a hypervisor word despite its virtual type. The last three are plain
  // Ethernet: VPN wording is ignored on hardware (eth0), decides without it (eth1), and its
  // absence means no (eth2).
  const std::vector<Case> cases = {
      {"wg0", "", winipcfg::IfTypeTunnel, false, true},
      {"tun0", "", winipcfg::IfTypePropVirtual, true, true},
      {"tun1", "Velkor Tunnel", winipcfg::IfTypePropVirtual, false, false},
      {"vEthernet (Default Switch)", "", winipcfg::IfTypeEthernetCSMACD, false, false},
      {"net3", "Microsoft HYPER-V Network Adapter", winipcfg::IfTypePropVirtual, false, false},
      {"eth0", "Intel VPN-ready Ethernet", winipcfg::IfTypeEthernetCSMACD, true, false},
      {"eth1", "OpenVPN Data Channel Offload", winipcfg::IfTypeEthernetCSMACD, false, true},
      {"eth2", "Realtek", winipcfg::IfTypeEthernetCSMACD, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(TakesTraffic(c.name, c.description, c.type, c.hardware, 0), c.takes) << c.name;
}

struct System {
  // wg0 has IPv4 index 0 and IPv6 index 5, so it can only be found through the second index.
  std::vector<TakeoverAdapter> adapters = {{2, 2, "eth0", true}, {0, 5, "wg0", false}, {6, 6, "tun7", true}};
  std::map<std::string, uint32_t> best = {{"8.8.8.8", 2}, {"2001:4860:4860::8888", 5}};
  bool fail = false;
  TakeoverHooks Hooks() {
    TakeoverHooks h;
    // The hooks capture this, so the System must outlive the watch that holds them and must not be
    // moved.
    h.adapters = [this]() -> Result<std::vector<TakeoverAdapter>> {
      if (fail) return common::exceptions::New("getadaptersaddresses");
      return adapters;
    };
    h.best_interface = [this](const common::netip::Addr& a) -> Result<uint32_t> {
      auto it = best.find(a.String());
      // A destination missing from best is a failed lookup, which detection skips before trying
      // the next.
      if (it == best.end()) return common::exceptions::New("no route");
      return it->second;
    };
    h.adapter_info = [](int index, const std::string& name) {
      AdapterInfo i{name};
      i.type = index == 2 ? winipcfg::IfTypeEthernetCSMACD : index == 5 ? winipcfg::IfTypeTunnel : winipcfg::IfTypePropVirtual;
      i.hardware = index == 2;
      // Index 6 has a virtual type and would count as foreign but for this description.
      i.description = index == 6 ? "velkor" : "";
      return i;
    };
    h.destinations = {*ParseAddr("8.8.8.8"), *ParseAddr("2001:4860:4860::8888")};
    return h;
  }
};

TEST(Takeover, DetectionAndTheEventsOfAWatch) {
  System sys;
  std::vector<std::string> logs;
  std::vector<adapter::TrafficTakeover> events;
  TakeoverWatch w(
      sys.Hooks(), [&](common::logger::Level, const std::string& l) { logs.push_back(l); },
      [&](const adapter::TrafficTakeover& t) { events.push_back(t); });
  // IPv4 on the physical adapter, IPv6 through a tunnel found by its IPv6 index.
  w.Check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].Active && events[0].Route);
  EXPECT_EQ(events[0].Adapter, "wg0");
  EXPECT_FALSE(events[0].DNS);
  // The second run finds the same four fields and returns before logging or emitting.
  w.Check();
  EXPECT_EQ(events.size(), 1u) << "no change, no event";
  // The route moves to a tunnel with DNS servers.
  sys.best["8.8.8.8"] = 6;
  sys.adapters[2].friendlyName = "tun9";
  w.Check();
  // The program's own adapter (its description) is no takeover: IPv6 still is.
  EXPECT_EQ(w.Current().Adapter, "wg0");
  // IPv6 now has no route and IPv4 still leads to index 6, the program's own adapter, so no
  // destination is left that counts.
  sys.best.erase("2001:4860:4860::8888");
  w.Check();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[1].Active);
  EXPECT_EQ(events[1].Adapter, "");
  EXPECT_EQ(logs, (std::vector<std::string>{"another VPN holds the internet route: wg0",
                                            "no other VPN holds the internet route"}));
  // With DNS servers on the taking adapter.
  sys.adapters[1].dns = true;
  // IPv4 now resolves to 5, which matches wg0 by its IPv6 index; the match does not depend on the
  // destination's family.
  sys.best["8.8.8.8"] = 5;
  w.Check();
  EXPECT_EQ(logs.back(), "another VPN holds the internet route and DNS: wg0");
  // A failing adapter list answers not active.
  sys.fail = true;
  w.Check();
  EXPECT_FALSE(w.Current().Active);
  // The four are wg0, none, wg0 with DNS, and none again after the list failed.
  EXPECT_EQ(events.size(), 4u);
}

}  // namespace
}  // namespace velkor::coordinator::internet
