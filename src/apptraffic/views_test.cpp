/*
 * Checks what the meter's read functions return: order, histories, totals and what is left out.
 * Each test gives ports to programs, sends frames of known size and ticks the scripted clock,
 * because speeds and totals are worked out on the tick. Expected values follow from the frame
 * sizes of the last tick and of the whole run.
 */
#include <gtest/gtest.h>

#include "apptraffic/meter.h"
#include "apptraffic/testing.h"
#include "json/json.h"

namespace velkor::apptraffic {
namespace {

using testing::Down;
using testing::Rig;
using testing::Up;

TEST(Views, SnapshotOrdersAndHistories) {
  Rig rig;
  Meter& m = rig.Make();
  rig.Own(1, 1, "C:\\b.exe");
  rig.Own(2, 2, "C:\\a.exe");
  rig.Own(3, 3, "C:\\fast.exe");
  // A second port of the same process lets one program download over two adapters in the same
  // tick.
  rig.Own(6, 3, "C:\\fast.exe");
  rig.Own(4, 4, "C:\\big.exe");
  rig.Own(5, 5, "C:\\idle.exe");
  Link* eth = m.Link("Ethernet");
  Link* wifi = m.Link("Wi-Fi");
  m.Inbound(Down(4, 5000), eth);
  // Without a link the bytes count for the program but for no adapter.
  m.Inbound(Down(5, 60), nullptr);
  rig.Tick();
  m.Inbound(Down(1, 1000), wifi);
  m.Inbound(Down(2, 1000), eth);
  m.Inbound(Down(3, 1500), wifi);
  m.Inbound(Down(6, 1500), eth);  // a flow's link is the one its last frame came on
  rig.Tick();
  m.Outbound(Up(5, 60));  // idle.exe keeps its total, downloads nothing now
  auto snap = m.Snapshot(true);
  std::vector<std::string> names;
  for (auto& a : snap.Apps) names.push_back(a.Name);
  // fast.exe leads with 3000 bytes in the last tick. a.exe and b.exe tie at 1000 in speed and
  // total, so the name decides. The other two are idle now and rank by total, 5000 before 60.
  EXPECT_EQ(names, (std::vector<std::string>{"fast.exe", "a.exe", "b.exe", "big.exe", "idle.exe"}));
  ASSERT_EQ(snap.Apps[0].Internets.size(), 2u);
  EXPECT_EQ(snap.Apps[0].Internets[0].Name, "Ethernet");
  EXPECT_EQ(snap.Apps[0].Internets[1].Name, "Wi-Fi");
  EXPECT_EQ(snap.Apps[0].Internets[1].DownloadSpeed, 1500);
  // 60 entries, oldest first: big.exe downloaded in the first of two ticks.
  ASSERT_EQ(snap.Apps[3].History.size(), 60u);
  EXPECT_EQ(snap.Apps[3].History[57], 0);
  EXPECT_EQ(snap.Apps[3].History[58], 5000);
  EXPECT_EQ(snap.Apps[3].History[59], 0);
  ASSERT_EQ(snap.Internets.size(), 2u);
  EXPECT_EQ(snap.Internets[0].Name, "Ethernet");
  // The last tick brought 1000 + 1500 = 2500 bytes on this adapter; with the 5000 of the first
  // tick, today is 7500.
  EXPECT_EQ(snap.Internets[0].DownloadSpeed, 2500);
  EXPECT_EQ(snap.Internets[0].Today, 7500);
  EXPECT_EQ(snap.Internets[0].History[59], 2500);
  // Wrapped ring: after 61 ticks the oldest entry is the second tick's.
  for (int i = 0; i < 59; i++) rig.Tick();
  auto later = m.Snapshot(true);
  EXPECT_EQ(later.Internets[0].History[0], 2500);

  auto plain = m.Snapshot(false);
  EXPECT_TRUE(plain.Apps[0].History.empty());
  auto text = json::Marshal(plain);
  ASSERT_TRUE(text.Ok());
  // An empty history is left out of the JSON altogether.
  EXPECT_EQ(text.Value().find("history"), std::string::npos) << text.Value();
  EXPECT_NE(json::Marshal(later).Value().find("\"history\":[2500,0,"), std::string::npos);
}

TEST(Views, ZeroTotalAppsAreLeftOutWhateverTheirUsage) {
  testing::Rig rig;
  rig.usage_path = "/nonexistent/velkor-test/app-usage.json";
  Meter& m = rig.Make();
  rig.Own(1, 1, "C:\\quiet.exe");
  // Only an upload, so the program's download total stays 0.
  m.Outbound(Up(1, 100));
  rig.Tick();
  EXPECT_TRUE(m.Snapshot(false).Apps.empty());
  ASSERT_EQ(m.Connections().size(), 1u);  // but its connection is listed
  EXPECT_EQ(m.Connections()[0].Upload, 100);
}

TEST(Views, ConnectionsSortStablyBySpeedThenBytes) {
  Rig rig;
  Meter& m = rig.Make();
  for (uint16_t p = 1; p <= 4; p++) rig.Own(p, 7, "C:\\Game.exe");
  rig.Own(5, 8, "C:\\Other.exe", true);
  m.Inbound(Down(1, 100), nullptr);
  m.Inbound(Down(2, 300), nullptr);
  m.Inbound(Down(3, 100), nullptr);
  m.Inbound(Down(4, 200), nullptr);
  m.Inbound(Down(5, 100, true), nullptr);
  rig.Tick();
  // Only port 4 receives in the second tick, so it alone has a speed and comes first.
  m.Inbound(Down(4, 200), nullptr);
  rig.Tick();
  auto conns = m.Connections();
  std::vector<uint16_t> ports;
  for (auto& c : conns) ports.push_back(c.LocalPort);
  // After port 4 comes port 2 with 300 bytes. Ports 1, 3 and 5 tie at 100 and keep the order in
  // which their flows began.
  EXPECT_EQ(ports, (std::vector<uint16_t>{4, 2, 1, 3, 5}));
  EXPECT_EQ(conns[4].Network, "udp");
  EXPECT_EQ(conns[0].Name, "Game.exe");
  EXPECT_EQ(conns[0].Download, 400);
  // The start is the wall time of the first frame, before the first tick moved the clock.
  EXPECT_EQ(conns[0].Start, testing::UnixMillisOf(testing::LocalTime(2026, 12, 14)));
}

TEST(Views, SeenProgramsRankedWithoutColonKeys) {
  EXPECT_TRUE(SeenPrograms(nullptr).empty());
  Rig rig;
  Meter& m = rig.Make();
  rig.Own(1, 1, "C:\\Games\\A.exe");
  rig.Own(2, 2, "C:\\Games\\B.exe");
  rig.Own(3, 0, "");  // the idle process
  rig.owners->paths[0] = ":System Idle Process";
  rig.owners->tcp[4] = 99;  // no path: ":Unknown"
  m.Inbound(Down(1, 100), nullptr);
  m.Inbound(Down(2, 100), nullptr);
  // The 5000 bytes of each colon key would put them on top if they were not filtered out.
  m.Inbound(Down(3, 5000), nullptr);
  m.Inbound(Down(4, 5000), nullptr);
  rig.Tick();
  // Both programs have equal sums, so the key order decides.
  EXPECT_EQ(SeenPrograms(&m), (std::vector<std::string>{"c:\\games\\a.exe", "c:\\games\\b.exe"}));
  m.Inbound(Down(2, 100), nullptr);
  rig.Tick();
  // b.exe: 200 in this run and 200 in today's record.
  EXPECT_EQ(SeenPrograms(&m), (std::vector<std::string>{"c:\\games\\b.exe", "c:\\games\\a.exe"}));
}

}  // namespace
}  // namespace velkor::apptraffic
