/*
 * These tests drive the feed with a real meter and route table but scripted interfaces, counters
 * and times. One checks the decision Admit returns, one follows packets through ToDevice into the
 * meter's links, and one compares successive samples with the counters set between them. FeedRig
 * wires the parts together and is built anew for each test, so flows, totals and rules do not
 * carry over from one to the next.
 */
#include "protocol/tun/feed.h"

#include <gtest/gtest.h>

#include "appnat/table.h"
#include "apptraffic/meter.h"
#include "apptraffic/testing.h"

namespace velkor::protocol::tun {
namespace {

namespace netip = common::netip;
namespace control = common::control;
using apptraffic::testing::Bytes;

// Splits at the last colon. The address is dereferenced without a check, so the text has to hold a
// valid one.
netip::AddrPort AP(std::string_view text) {
  size_t colon = text.rfind(':');
  return {*netip::ParseAddr(text.substr(0, colon)), uint16_t(std::stoi(std::string(text.substr(colon + 1))))};
}

control::Interface Iface(int index, const char* name, uint32_t flags = control::kFlagUp) {
  control::Interface i;
  i.Index = index;
  i.Name = name;
  i.Flags = flags;
  return i;
}

// The feed is declared last and so destroyed first, while the counters map its callback reads
// through the captured this pointer still exists. For the same reason a rig must stay where it was
// built.
struct FeedRig {
  apptraffic::testing::Rig meter_rig;
  std::shared_ptr<apptraffic::Meter> meter;
  std::shared_ptr<appnat::Table> routes = std::make_shared<appnat::Table>();
  std::shared_ptr<control::DefaultInterfaceFinder> finder = control::NewDefaultInterfaceFinder();
  std::map<int, CaptureFeed::Counters> counters;
  std::unique_ptr<CaptureFeed> feed;

  FeedRig() {
    meter_rig.Make();
    // The feed shares the rig's meter without owning it.
    meter = std::shared_ptr<apptraffic::Meter>(meter_rig.meter.get(), [](apptraffic::Meter*) {});
    // Only Eth0 and wlan0 may appear in a report: the others are a loopback, the TUN device itself
    // and an interface that is down. The capital in Eth0 shows whether the system's spelling
    // survives the lower-case lookups.
    finder->UpdateInterfaces({Iface(1, "lo", control::kFlagUp | control::kFlagLoopback), Iface(2, "Eth0"),
                              Iface(3, "wlan0"), Iface(4, "velkor"), Iface(5, "down0", 0)});
    CaptureFeed::Config cfg;
    cfg.meter = meter;
    cfg.routes = routes;
    cfg.fakeIP = [](const netip::Addr& a) { return netip::ParsePrefix("198.18.0.0/15")->Contains(a); };
    cfg.finder = finder;
    cfg.defaultInterface = [] { return std::string("Eth0"); };
    cfg.device = "velkor";
    cfg.counters = [this](int index) -> Result<CaptureFeed::Counters> {
      auto it = counters.find(index);
      if (it == counters.end()) return common::exceptions::New("no such interface");
      return it->second;
    };
    feed = std::make_unique<CaptureFeed>(std::move(cfg));
  }
};

TEST(CaptureFeed, WhereEachFlowGoes) {
  FeedRig rig;
  // WLAN0 is spelled unlike the system's wlan0 on purpose, and eth9 is on no list, so the second
  // rule has to fall back to the default.
  rig.routes->SetRules({{"r1", "exe", "/usr/bin/fetch", "WLAN0", true}, {"r2", "exe", "/usr/bin/gone", "eth9", true},
                        {"r3", "exe", "/opt/game/game", "wlan0", true}});
  struct Case {
    const char* name;
    bool tcp;
    const char* destination;
    const char* path;
    bool tunnelled;
    const char* interface;
  } cases[] = {
      {"plain program", true, "203.0.113.1:443", "/usr/bin/other", false, ""},
      {"routed program, the system's spelling", true, "203.0.113.1:443", "/usr/bin/fetch", false, "wlan0"},
      {"routed program over UDP", false, "203.0.113.1:443", "/usr/bin/fetch", false, "wlan0"},
      {"route to an interface that is not there", true, "203.0.113.1:443", "/usr/bin/gone", false, ""},
      {"DNS", false, "203.0.113.1:53", "/usr/bin/fetch", true, ""},
      {"fake address", true, "198.18.0.9:443", "/usr/bin/fetch", true, ""},
      {"owner unknown", true, "203.0.113.1:443", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = rig.feed->Admit(c.tcp, AP("172.18.0.1:40000"), AP(c.destination), c.path);
    EXPECT_EQ(a.tunnelled, c.tunnelled);
    EXPECT_EQ(a.interface, c.interface);
  }
  rig.routes->SetRules({});
  // With no rules left, the program that was routed to wlan0 a moment ago gets the default again.
  EXPECT_EQ(rig.feed->Admit(true, AP("172.18.0.1:40001"), AP("203.0.113.1:443"), "/usr/bin/fetch").interface, "");
}

// Packets follow their flow's decision: a direct flow's download lands on
// its link, a tunnelled one's on none (the router's choice replaces the
// admission's guess); packets of no admitted flow count for no link.
TEST(CaptureFeed, PacketsFollowTheirFlow) {
  // Three flows cover the three kinds of decision: 41000 is direct by wlan0, 41001 goes to a
  // tunnel, and 41002 is never admitted, so its word stays 0.
  FeedRig rig;
  auto& m = *rig.meter;
  rig.meter_rig.Own(41000, 7, "/usr/bin/fetch");
  rig.meter_rig.Own(41001, 8, "/opt/game/game");
  rig.meter_rig.Own(41002, 9, "/usr/bin/other");
  rig.routes->SetRules({{"r1", "exe", "/usr/bin/fetch", "wlan0", true}});
  auto a = rig.feed->Admit(true, AP("172.18.0.1:41000"), AP("203.0.113.1:443"), "/usr/bin/fetch");
  rig.feed->Routed(true, AP("172.18.0.1:41000"), true, a.interface);
  (void)rig.feed->Admit(true, AP("172.18.0.1:41001"), AP("203.0.113.1:443"), "/opt/game/game");
  rig.feed->Routed(true, AP("172.18.0.1:41001"), false, "");  // to a tunnel
  // Drops the 14-byte Ethernet header of the built frames, since the feed is handed bare IP
  // packets.
  auto ip = [](const Bytes& f) { return std::span<const uint8_t>(f).subspan(14); };
  Bytes fetch = apptraffic::testing::Down(41000, 60), game = apptraffic::testing::Down(41001, 60),
       other = apptraffic::testing::Down(41002, 60);
  EXPECT_TRUE(rig.feed->ToDevice(ip(fetch), 1000));
  EXPECT_TRUE(rig.feed->ToDevice(ip(game), 2000));
  EXPECT_TRUE(rig.feed->ToDevice(ip(other), 3000));
  EXPECT_TRUE(rig.feed->ToDevice(Bytes(10, 0x45), 10)) << "what is not TCP or UDP passes";
  rig.feed->FromDevice(ip(apptraffic::testing::Up(41000, 60)), 500);
  rig.meter_rig.Tick();
  std::map<std::string, int64_t> links;
  for (const auto& i : m.Snapshot(false).Internets) links[i.Name] = i.DownloadSpeed;
  // Eth0 is listed with 0 because Admit first took the game's flow for a direct one on the default
  // interface, which created the link; Routed then made it a tunnel delivery before a packet
  // arrived. The 2000 and 3000 bytes of the other two flows show on no link.
  EXPECT_EQ(links, (std::map<std::string, int64_t>{{"Eth0", 0}, {"wlan0", 1000}}));
  int routed = 0;
  for (const auto& row : m.Connections()) {
    if (row.LocalPort == 41000) EXPECT_EQ(row.Upload, 500);
    if (row.Routed) routed++;
  }
  EXPECT_EQ(routed, 1);
  // A flow nobody admitted is still under the limits.
  m.SetRules({{"pc", "pc", "", 1, false, true, 0}});
  rig.meter_rig.Tick();
  // Port 41002 has no decision, yet the packet still reaches the meter with a null link, and the
  // meter may refuse it.
  EXPECT_FALSE(rig.feed->ToDevice(ip(other), 100000));
  EXPECT_EQ(rig.feed->Refused(), 1u);
}

// The report: the interfaces' own counters since their first sample (up, not
// loopback, not the adapter), speeds over the time between samples, a
// counter that went back taken as a new interface's; and the program's own
// download on each link, which is what the interface received beyond the
// programs' direct flows.
TEST(CaptureFeed, ReportFromTheInterfaceCounters) {
  FeedRig rig;
  using namespace std::chrono_literals;
  runtime::MonoTime t0{};
  // Interfaces 1, 4 and 5 have counters as well, so their absence from the report comes from the
  // filter and not from a failed read.
  rig.counters = {{1, {9, 9}}, {2, {1000, 500}}, {3, {0, 0}}, {4, {7, 7}}, {5, {8, 8}}};
  auto first = rig.feed->Sample(t0);
  // The first sample is a baseline: Eth0's counter already stands at 1000, yet its download is 0.
  ASSERT_EQ(first.Interfaces.size(), 2u);
  EXPECT_EQ(first.Interfaces[0].Name, "Eth0");
  EXPECT_EQ(first.Interfaces[0].Download, 0);
  EXPECT_EQ(first.Interfaces[1].Name, "wlan0");

  rig.meter_rig.Own(41000, 7, "/usr/bin/other");
  (void)rig.feed->Admit(true, AP("172.18.0.1:41000"), AP("203.0.113.1:443"), "/usr/bin/other");
  Bytes down = apptraffic::testing::Down(41000, 60);
  // These 1500 bytes are recorded as direct on Eth0, because the flow was admitted without a
  // matching rule.
  EXPECT_TRUE(rig.feed->ToDevice(std::span<const uint8_t>(down).subspan(14), 1500));
  rig.counters[2] = {5000, 1500};
  rig.counters[3] = {300, 100};
  // Eth0 grew by 5000 - 1000 = 4000 in and 1500 - 500 = 1000 out; over two seconds that makes
  // speeds of 2000 and 500.
  auto second = rig.feed->Sample(t0 + 2s);
  ASSERT_EQ(second.Interfaces.size(), 2u);
  EXPECT_EQ(second.Interfaces[0].Download, 4000);
  EXPECT_EQ(second.Interfaces[0].Upload, 1000);
  EXPECT_EQ(second.Interfaces[0].DownloadSpeed, 2000);
  EXPECT_EQ(second.Interfaces[0].UploadSpeed, 500);
  EXPECT_EQ(second.Interfaces[1].Download, 300);
  rig.meter_rig.Tick();
  auto snap = rig.meter->Snapshot(false);
  std::map<std::string, int64_t> links;
  for (const auto& i : snap.Internets) links[i.Name] = i.DownloadSpeed;
  EXPECT_EQ(links["Eth0"], 4000);  // 1500 the program's, 2500 the engine's own
  // No program flow used wlan0, so all of its 300 bytes are the engine's own.
  EXPECT_EQ(links["wlan0"], 300);

  rig.counters[2] = {100, 50};  // made anew
  auto third = rig.feed->Sample(t0 + 3s);
  // The counter fell from 5000 to 100, so the whole 100 is added to 4000; the upload grows from
  // 1000 by 50 in the same way.
  EXPECT_EQ(third.Interfaces[0].Download, 4100);
  EXPECT_EQ(third.Interfaces[0].Upload, 1050);
  rig.counters.erase(3);  // gone: left out
  auto fourth = rig.feed->Sample(t0 + 4s);
  ASSERT_EQ(fourth.Interfaces.size(), 1u);
  EXPECT_EQ(fourth.Interfaces[0].Name, "Eth0");
}

}  // namespace
}  // namespace velkor::protocol::tun
