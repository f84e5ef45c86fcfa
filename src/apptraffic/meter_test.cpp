#include "apptraffic/meter.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "apptraffic/testing.h"
#include "common/winiphlpapi/proc_net.h"

namespace velkor::apptraffic {
namespace {

using testing::Bytes;
using testing::Down;
using testing::kSecond;
using testing::kSelf;
using testing::Rig;
using testing::Up;

const char* kGame = "C:\\Games\\Game.exe";
const char* kChat = "C:/Apps/Chat/chat.exe";

adapter::AppTraffic AppOf(Meter& m, const std::string& name) {
  for (auto& a : m.Snapshot(false).Apps) {
    if (a.Name == name) return a;
  }
  return {};
}

TEST(MeterNames, PathKeyAndAppName) {
  EXPECT_EQ(PathKey("C:/Games/Game.EXE"), "c:\\games\\game.exe");
  EXPECT_EQ(PathKey("D:\\Folder\\\\"), "d:\\folder");
  EXPECT_EQ(AppName(":System Idle Process"), "System Idle Process");
  EXPECT_EQ(AppName("C:\\a/b\\Game.exe"), "Game.exe");
  EXPECT_EQ(AppName("C:/Apps/chat.exe"), "chat.exe");
  EXPECT_EQ(AppName("plain"), "plain");
}

TEST(Meter, UnparsedFramesAreNeitherCountedNorDropped) {
  Rig rig;
  Meter& m = rig.Make();
  m.SetRules({{"pc", "pc", "", 1, false, true, 0}});
  Bytes icmp = testing::Frame({.proto = 1, .size = 1500});
  Bytes arp = Down(40000, 1500);
  arp[13] = 0x06;
  Bytes fragment = Down(40000, 1500);
  fragment[21] = 0x10;
  for (const Bytes& f : {Bytes(20, 0), icmp, arp, fragment}) {
    EXPECT_FALSE(m.Inbound(f, nullptr));
    m.Outbound(f);
    m.Delivered(f);
  }
  rig.Own(40000, 7, kGame);
  rig.Tick();
  EXPECT_EQ(rig.owners->port_calls, 0);  // no flow was made
  EXPECT_TRUE(m.Snapshot(false).Apps.empty());
}

TEST(Meter, FlowsAreKeyedByTransportAndPort) {
  Rig rig;
  Meter& m = rig.Make();
  rig.Own(5000, 7, kGame);
  rig.Own(5000, 8, kChat, true);
  m.Inbound(Down(5000, 1000), nullptr);
  m.Inbound(Down(5000, 300, true, "203.0.113.1", 1111), nullptr);
  rig.Tick();
  // A second peer on the same UDP port shares the flow; the first packet
  // after each tick samples the peer.
  m.Inbound(Down(5000, 200, true, "203.0.113.2", 2222), nullptr);
  m.Inbound(Down(5000, 200, true, "203.0.113.1", 1111), nullptr);
  rig.Tick();
  EXPECT_EQ(AppOf(m, "Game.exe").Download, 1000);
  EXPECT_EQ(AppOf(m, "chat.exe").Download, 700);
  auto conns = m.Connections();
  ASSERT_EQ(conns.size(), 2u);
  const auto& udp = conns[0].Network == "udp" ? conns[0] : conns[1];
  EXPECT_EQ(udp.LocalPort, 5000);
  EXPECT_EQ(udp.RemoteIP, "203.0.113.2");
  EXPECT_EQ(udp.RemotePort, 2222);
  EXPECT_EQ(udp.Process, kChat);
}

TEST(Meter, PendingBytesAfterFiveFailedLookups) {
  Rig rig;
  Meter& m = rig.Make();
  for (int i = 0; i < 6; i++) {  // lookups 1-4 keep the bytes, 5 and 6 drop them
    m.Inbound(Down(6000, 100), nullptr);
    rig.Tick();
  }
  EXPECT_EQ(rig.owners->port_calls, 6);
  rig.Own(6000, 7, kGame);
  m.Inbound(Down(6000, 100), nullptr);
  rig.Tick();
  EXPECT_EQ(AppOf(m, "Game.exe").Download, 100);

  // Before the fifth failure, everything pending reaches the owner.
  Rig early;
  Meter& e = early.Make();
  for (int i = 0; i < 4; i++) {
    e.Inbound(Down(6000, 100), nullptr);
    early.Tick();
  }
  early.Own(6000, 7, kGame);
  e.Inbound(Down(6000, 100), nullptr);
  early.Tick();
  EXPECT_EQ(AppOf(e, "Game.exe").Download, 500);
}

// A finished connection's port in TIME-WAIT (owned by no process) leaves
// the flow with its program; a new owner of the port takes it.
TEST(Meter, AClosedConnectionKeepsItsOwner) {
  Rig rig;
  Meter& m = rig.Make();
  rig.Own(6000, 7, kGame);
  m.Inbound(Down(6000, 100), nullptr);
  rig.Tick();
  rig.owners->tcp[6000] = 0;
  for (int i = 0; i < 6; i++) rig.Tick();  // the every-fifth-tick lookup comes
  auto rows = m.Connections();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "Game.exe");
  rig.Own(6000, 8, kChat);
  for (int i = 0; i < 6; i++) rig.Tick();
  rows = m.Connections();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "chat.exe");
}

TEST(Meter, OwnerTablesReadOnDemandAndEveryFiveTicks) {
  Rig rig;
  Meter& m = rig.Make();
  rig.Own(7000, 7, kGame);
  m.Outbound(Up(7000, 100));  // upload alone asks for the owner
  rig.Tick();
  EXPECT_EQ(rig.owners->port_calls, 1);
  for (int i = 0; i < 4; i++) {
    m.Inbound(Down(7000, 100), nullptr);
    rig.Tick();
  }
  EXPECT_EQ(rig.owners->port_calls, 1);
  rig.Tick();
  EXPECT_EQ(rig.owners->port_calls, 2);
  // Path is asked once per process while its pid entry lives.
  EXPECT_EQ(rig.owners->path_calls, 1);
  // A failed table read attributes nothing and is retried next tick.
  rig.owners->fail = true;
  m.Inbound(Down(7001, 100), nullptr);
  rig.Tick();
  rig.owners->fail = false;
  rig.Own(7001, 9, kChat);
  rig.Tick();
  EXPECT_EQ(AppOf(m, "chat.exe").Download, 100);
}

TEST(Meter, UnreadablePathsShareUnknown) {
  Rig rig;
  Meter& m = rig.Make();
  rig.owners->tcp = {{1, 11}, {2, 12}};
  m.Inbound(Down(1, 100), nullptr);
  m.Inbound(Down(2, 60), nullptr);
  rig.Tick();
  auto a = AppOf(m, "Unknown");
  EXPECT_EQ(a.Path, ":Unknown");
  EXPECT_EQ(a.Download, 160);
}

TEST(Meter, IdleFlowsGoAfterThirtyTicks) {
  Rig rig;
  Meter& m = rig.Make();
  rig.Own(8000, 7, kGame);
  m.Inbound(Down(8000, 100), nullptr);
  rig.Tick();
  ASSERT_EQ(m.Connections().size(), 1u);
  int64_t first = m.Connections()[0].Start;
  for (int i = 0; i < 29; i++) rig.Tick();
  EXPECT_EQ(m.Connections().size(), 1u);
  rig.Tick();
  EXPECT_TRUE(m.Connections().empty());
  m.Inbound(Down(8000, 100), nullptr);
  rig.Tick();
  ASSERT_EQ(m.Connections().size(), 1u);
  EXPECT_EQ(m.Connections()[0].Start, first + 31'000);
  EXPECT_EQ(AppOf(m, "Game.exe").Download, 200);
}

TEST(Meter, OwnTrafficCountsOnLinksOnly) {
  Rig rig;
  Meter& m = rig.Make();
  Link* eth = m.Link("Ethernet");
  rig.Own(9000, kSelf, "/opt/velkor/velkor");
  rig.Own(9001, 7, kGame);
  m.Inbound(Down(9000, 4000), eth);
  m.Inbound(Down(9001, 1000), eth);
  rig.Tick();
  auto snap = m.Snapshot(false);
  ASSERT_EQ(snap.Apps.size(), 1u);
  EXPECT_EQ(snap.Apps[0].Name, "Game.exe");
  ASSERT_EQ(snap.Internets.size(), 1u);
  EXPECT_EQ(snap.Internets[0].DownloadSpeed, 5000);
  EXPECT_EQ(snap.Internets[0].Today, 5000);
  auto conns = m.Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].LocalPort, 9001);
  // Tunnel replies count for the program but for no link.
  rig.Own(9002, 7, kGame);
  m.Delivered(Down(9002, 600));
  rig.Tick();
  EXPECT_EQ(AppOf(m, "Game.exe").Download, 1600);
  EXPECT_EQ(m.Snapshot(false).Internets[0].Today, 5000);
  auto routed = m.Connections();
  ASSERT_EQ(routed.size(), 2u);
  EXPECT_EQ(routed[0].LocalPort, 9002);
  EXPECT_TRUE(routed[0].Routed);
  EXPECT_TRUE(AppOf(m, "Game.exe").Routed);
}

// The TUN adapter's capture: IP packets without a link header, counted at
// the size given (the whole packet; the head may be shorter), and the
// program's own download added per link.
TEST(Meter, PacketsWithoutLinkHeaderAndOwnLinkBytes) {
  Rig rig;
  Meter& m = rig.Make();
  Link* eth = m.Link("Ethernet");
  auto packet = [](const Bytes& frame) { return std::span<const uint8_t>(frame).subspan(14); };
  rig.Own(9001, 7, kGame);
  rig.Own(9002, 8, kChat);
  Bytes down = Down(9001, 74), up = Up(9001, 74), tunnelled = Down(9002, 74);
  EXPECT_FALSE(m.InboundPacket(packet(down), 1400, eth));
  m.OutboundPacket(packet(up), 300);
  m.DeliveredPacket(packet(tunnelled), 900);
  m.AddSelfDownload(eth, 5000);
  m.AddSelfDownload(nullptr, 7);
  rig.Tick();
  EXPECT_EQ(AppOf(m, "Game.exe").Download, 1400);
  EXPECT_EQ(AppOf(m, "chat.exe").Download, 900);
  EXPECT_TRUE(AppOf(m, "chat.exe").Routed);
  auto snap = m.Snapshot(false);
  ASSERT_EQ(snap.Internets.size(), 1u);
  EXPECT_EQ(snap.Internets[0].DownloadSpeed, 6400);  // the game's and the program's own; the tunnel's on no link
  auto rows = m.Connections();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].LocalPort, 9001);
  EXPECT_EQ(rows[0].Upload, 300);
  EXPECT_EQ(rows[0].RemoteIP, "93.184.216.34");
  // A limit refuses packets as it refuses frames, by the size given.
  m.SetRules({{"e", "exe", kGame, 100'000, false, true, 0}, {"pc", "pc", "", 100'000, false, true, 0}});
  int refused = 0, tunnel_refused = 0;
  for (int i = 0; i < 100; i++) {
    refused += m.InboundPacket(packet(down), 1400, eth) ? 1 : 0;
    tunnel_refused += m.InboundPacket(packet(tunnelled), 1400, eth) ? 1 : 0;
  }
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, 100);
  EXPECT_EQ(tunnel_refused, 0) << "a tunnelled flow is never limited";
}

TEST(Meter, SpeedsOverTheMeasuredInterval) {
  struct Case {
    int64_t elapsed, speed;
  };
  for (Case c : {Case{2 * kSecond, 500}, Case{kSecond / 2, 2000}, Case{0, 1000}, Case{-kSecond, 1000}}) {
    SCOPED_TRACE(c.elapsed);
    Rig rig;
    Meter& m = rig.Make();
    rig.Own(9100, 7, kGame);
    m.Inbound(Down(9100, 1000), nullptr);
    m.Outbound(Up(9100, 1000));
    rig.Tick(c.elapsed);
    EXPECT_EQ(AppOf(m, "Game.exe").DownloadSpeed, c.speed);
    auto conns = m.Connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].DownloadSpeed, c.speed);
    EXPECT_EQ(conns[0].UploadSpeed, c.speed);
  }
}

TEST(Meter, LinksByCase) {
  Rig rig;
  Meter& m = rig.Make();
  Link* a = m.Link("Ethernet 2");
  EXPECT_EQ(m.Link("ETHERNET 2"), a);
  EXPECT_EQ(a->name, "Ethernet 2");
  EXPECT_NE(m.Link("Wi-Fi"), a);
}

// The system's tables on loopback sockets of this process.
TEST(SystemOwners, OwnSocketsAndPaths) {
  auto bound = [](int type) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  auto port_of = [](int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  };
  int udp = bound(SOCK_DGRAM);
  int listener = bound(SOCK_STREAM);
  ASSERT_EQ(::listen(listener, 1), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port_of(listener));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  SystemOwners owners;
  PortOwners tcp, udp_owners;
  ASSERT_FALSE(owners.Ports(tcp, udp_owners));
  const uint32_t me = uint32_t(::getpid());
  EXPECT_EQ(udp_owners[port_of(udp)], me);
  EXPECT_EQ(tcp[port_of(client)], me);
  EXPECT_EQ(owners.Path(me), std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(owners.Path(0), ":System Idle Process");
  EXPECT_EQ(owners.Path(4), ":System");
  EXPECT_EQ(owners.Path(0x7FFFFFF0), "");
  for (int fd : {udp, listener, client, accepted}) ::close(fd);
}

// A closed IPv6 connection waiting in TIME-WAIT on the port of a live IPv4
// one: its row, owned by no process and read after the IPv4 table, leaves
// the live socket's owner in place.
TEST(SystemOwners, ATimeWaitRowHidesNoOwner) {
  int live = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(live, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  ::getsockname(live, reinterpret_cast<sockaddr*>(&a), &n);
  const uint16_t port = ntohs(a.sin_port);
  // The table lists connections, not listeners: the live socket connects.
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  n = sizeof to;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&to), &n);
  ASSERT_EQ(::connect(live, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int served = ::accept(server, nullptr, nullptr);
  ASSERT_GE(served, 0);

  int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 l{};
  l.sin6_family = AF_INET6;
  l.sin6_addr = in6addr_loopback;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0) {
    for (int fd : {live, server, served}) ::close(fd);
    if (listener >= 0) ::close(listener);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  ASSERT_EQ(::listen(listener, 1), 0);
  n = sizeof l;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&l), &n);
  int closing = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 from = l;
  from.sin6_port = htons(port);
  ASSERT_EQ(::bind(closing, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  ASSERT_EQ(::connect(closing, reinterpret_cast<sockaddr*>(&l), sizeof l), 0);
  int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(closing);  // the side that closes first waits in TIME-WAIT
  ::close(accepted);

  // The row stays for a minute: read the tables once it is there.
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; i++) {
    std::ifstream file("/proc/self/net/tcp6");
    const std::string table{std::istreambuf_iterator<char>(file), {}};
    for (const auto& row : common::winiphlpapi::ParseProcNet(table, true)) {
      if (row.local_port == port && row.state == 6) waiting = true;  // the kernel's TIME-WAIT
    }
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(waiting) << "no TIME-WAIT row on port " << port;
  SystemOwners owners;
  PortOwners tcp, udp;
  ASSERT_FALSE(owners.Ports(tcp, udp));
  EXPECT_EQ(tcp[port], uint32_t(::getpid()));
  for (int fd : {live, server, served, listener}) ::close(fd);
}

// Packet threads against ticks that retire idle flows (TSan and ASan find
// a flow freed while a packet thread holds it).
TEST(Meter, PacketThreadsWhileFlowsRetire) {
  Rig rig;
  Meter& m = rig.Make();
  rig.owners->tcp = {{100, 7}};
  rig.owners->paths[7] = kGame;
  Link* eth = m.Link("eth");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&, t] {
      Bytes down = Down(uint16_t(100 + t), 100), up = Up(uint16_t(100 + t), 60);
      for (int i = 0; i < 20000 && !stop.load(); i++) {
        m.Inbound(down, eth);
        m.Outbound(up);
      }
    });
  }
  for (int i = 0; i < 200; i++) {
    m.Tick(kSecond);
    (void)m.Connections();
    (void)m.Snapshot(true);
  }
  stop = true;
  for (auto& t : threads) t.join();
  for (int i = 0; i < 31; i++) m.Tick(kSecond);
  EXPECT_TRUE(m.Connections().empty());
}

}  // namespace
}  // namespace velkor::apptraffic
