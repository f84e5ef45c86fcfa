/*
 * Drives a NAT table with hand-built Ethernet frames and checks what it rewrites, refuses and
 * forgets. The fixture owns the clock, the log and the port-to-program map that the table reaches
 * through callbacks, so a test moves time by changing one number. In the usual path B first learns
 * its address and next hop, a frame goes out on A and is rewritten in place, and a reply built
 * from that rewritten frame comes in on B. Without the learning step new flows are refused. Later
 * tests cover ageing, array rebuilds and adapter changes while other threads run.
 */
#include "appnat/table.h"

#include <gtest/gtest.h>

#include <thread>

#include "appnat/frame_testing.h"

namespace velkor::appnat {
namespace {

using testing::Addr;
using testing::Build;
using testing::Bytes;
using testing::ChecksumsVerify;
using testing::FrameSpec;

// The table's clock and its age limits are in nanoseconds, so every time here is a multiple of
// this.
constexpr int64_t kSec = 1'000'000'000;
const NIC kA{1}, kB{2}, kC{3};
const HardwareAddr kMacA{0x12, 0x13, 0x14, 0x15, 0x16, 0x17};  // the host on A (frames' source)
const HardwareAddr kGwA{0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
const HardwareAddr kMacB{0xB0, 0, 0, 0, 0, 1};
const HardwareAddr kGwB{0xB0, 0, 0, 0, 0, 0xFE};
// Spelt with capitals and backslashes on purpose: the fixture's rule names the same file as
// c:/games/game.exe, so a match needs both sides normalised.
const char* kGame = "C:\\Games\\Game.exe";


adapter::AppRouteRule RuleOf(const char* kind, const char* path, const char* iface, bool enabled = true) {
  return {"id", kind, path, iface, enabled};
}

// Three adapters and one rule that sends kGame to B. The first two are Ethernet, and B's MTU of
// 1280 is lower than A's 1500, so a moved SYN must have its MSS lowered.
class TableTest : public ::testing::Test {
 protected:
  TableTest() {
    // Both callbacks read the fixture through this, without a lock. A test with several threads
    // must therefore leave now alone while they run, and must not cause log lines from two threads
    // at once.
    table = std::make_unique<Table>(Config{[this](const std::string& l) { logs.push_back(l); }, [this] { return now; }});
    table->SetAdapters({{kA, "Ethernet", kMacA, 1500, true}, {kB, "Second", kMacB, 1280, true},
                        {kC, "Wi-Fi", {0xC0, 0, 0, 0, 0, 1}, 1500, false}});
    // The interface is given in lower case while the adapter is called Second, so each test that
    // moves a frame under this rule also relies on names matching without regard to case.
    table->SetRules({RuleOf("exe", "c:/games/game.exe", "second")});
    // Ownership is decided by local port alone. A port missing from programs belongs to kGame, and
    // a test that wants another owner, or none, enters the port first.
    path = [this](std::string_view, const common::netip::AddrPort& local, const common::netip::AddrPort&) {
      auto it = programs.find(local.port);
      return it == programs.end() ? std::string(kGame) : it->second;
    };
  }
  FrameSpec Spec(bool v6, uint8_t proto = kProtoTCP, uint8_t flags = kTCPSyn) {
    FrameSpec s;
    s.v6 = v6;
    s.proto = proto;
    s.flags = flags;
    if (v6) {
      s.src = "2001:db8:a::10";
      s.dst = "2606:4700::1";
    }
    // The protocol is checked too because flags defaults to SYN even when a caller asks for UDP,
    // which has no options. Bytes 0x05 0xB4 are 1460, more than B's MTU allows.
    if (proto == kProtoTCP && (flags & kTCPSyn)) s.tcp_options = {2, 4, 0x05, 0xB4};  // MSS 1460
    return s;
  }
  // B learns its address and next hop from a frame the host sends there.
  void LearnB(bool v6) {
    FrameSpec s = Spec(v6, kProtoUDP);
    s.src = v6 ? "2001:db8:b::2" : "198.51.100.2";
    Bytes f = Build(s);
    // The first six bytes are the destination MAC, which the table takes as B's next hop, and the
    // next six the source. They can be patched after Build because no IP, TCP or UDP checksum
    // covers them.
    std::memcpy(f.data(), kGwB.data(), 6);
    std::memcpy(f.data() + 6, kMacB.data(), 6);
    table->Learn(kB, f);
  }
  // Must stay equal to the source address LearnB puts in its frame, since that is what the table
  // uses as B's address.
  IP BAddr(bool v6) { return Addr(v6 ? "2001:db8:b::2" : "198.51.100.2"); }
  // The reply to an outbound frame as B's peer sends it (addresses and ports swapped).
  Bytes ReplyTo(const Bytes& out, uint8_t flags) {
    Pkt p;
    // Parse wants a mutable frame, hence the cast. EXPECT is used because ASSERT can only return
    // from a void function.
    EXPECT_TRUE(Parse(const_cast<Bytes&>(out), p));
    FrameSpec s;
    s.v6 = p.ipv6;
    s.proto = p.proto;
    s.flags = flags;
    // The frame passed in must already be translated. Its source is then B's address and port, so
    // the swapped reply carries the key under which the table looks up arriving frames.
    s.src = p.dst.Addr().String();
    s.dst = p.src.Addr().String();
    s.sport = p.dport;
    s.dport = p.sport;
    if (flags & kTCPSyn) s.tcp_options = {2, 4, 0x05, 0xB4};
    return Build(s);
  }

  int64_t now = 1000 * kSec;
  std::vector<std::string> logs;
  std::map<uint16_t, std::string> programs;
  PathFunc path;
  // Declared last so that it is destroyed first, while the log, clock and map its callbacks use
  // still exist.
  std::unique_ptr<Table> table;
};

// Offset 0 gives the destination MAC and offset 6 the source.
HardwareAddr MacAt(const Bytes& f, size_t at) {
  HardwareAddr m;
  std::memcpy(m.data(), f.data() + at, 6);
  return m;
}

// Looks for the bytes 2, 4 (MSS option, length 4) between the fixed 20-byte header and the
// header's end, which is the high half of byte 12 times 4. With a 24-byte header, 02 04 05 B4 at
// l4 + 20 gives 1460. Returns 0 when no such option is found.
uint16_t MssOf(const Bytes& f, size_t l4) {
  for (size_t i = l4 + 20; i + 3 < l4 + (f[l4 + 12] >> 4) * 4; i++) {
    if (f[i] == 2 && f[i + 1] == 4) return uint16_t(f[i + 2] << 8 | f[i + 3]);
  }
  return 0;
}

// The parameter is true for IPv6, so each test written against this class runs once per family.
class Families : public TableTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Families, SynMovesToBAndTheAnswerComesBackOnA) {
  bool v6 = GetParam();
  LearnB(v6);
  Bytes syn = Build(Spec(v6));
  // Outbound rewrites the buffer itself, so the program's own address and port must be saved
  // before the call.
  Bytes original = syn;
  auto [out, moved] = table->Outbound(kA, syn, path);
  ASSERT_TRUE(moved);
  EXPECT_EQ(out, kB);
  EXPECT_EQ(table->Flows(), 1);
  Pkt p;
  ASSERT_TRUE(Parse(syn, p));
  EXPECT_EQ(MacAt(syn, 0), kGwB);
  EXPECT_EQ(MacAt(syn, 6), kMacB);
  EXPECT_EQ(p.src, BAddr(v6));
  EXPECT_EQ(p.sport, 40000);  // its own port, free on B
  // B's MTU less the IP and TCP headers: 1280 - 40 = 1240 for IPv4 and 1280 - 60 = 1220 for IPv6,
  // both below the 1460 offered.
  EXPECT_EQ(MssOf(syn, p.l4), v6 ? 1220 : 1240);
  std::string why;
  EXPECT_TRUE(ChecksumsVerify(syn, &why)) << why;

  Bytes synack = ReplyTo(syn, kTCPSyn | kTCPAck);
  auto [in, back] = table->Inbound(kB, synack);
  ASSERT_TRUE(back);
  EXPECT_EQ(in, kA);
  ASSERT_TRUE(Parse(synack, p));
  EXPECT_EQ(MacAt(synack, 0), kMacA);
  // The reply seems to come from A's gateway, the MAC the program's frame was first addressed to,
  // so the host sees nothing of B.
  EXPECT_EQ(MacAt(synack, 6), kGwA);
  Pkt o;
  ASSERT_TRUE(Parse(original, o));
  EXPECT_EQ(p.dst, o.src);
  EXPECT_EQ(p.dport, o.sport);
  // The peer's SYN-ACK also offers 1460 and is lowered on the way in, so neither end sends
  // segments too large for B.
  EXPECT_EQ(MssOf(synack, p.l4), v6 ? 1220 : 1240);
  EXPECT_TRUE(ChecksumsVerify(synack, &why)) << why;

  // The same reply arriving on another adapter is not ours.
  Bytes stray = ReplyTo(syn, kTCPAck);
  EXPECT_FALSE(table->Inbound(kA, stray).second);
  // Later segments of the flow follow it; a connection without a flow does not.
  Bytes ack = Build(Spec(v6, kProtoTCP, kTCPAck));
  EXPECT_TRUE(table->Outbound(kA, ack, path).second);
  FrameSpec other = Spec(v6, kProtoTCP, kTCPAck);
  other.sport = 40001;
  Bytes old_conn = Build(other);
  // This ACK from port 40001 belongs to no flow, and a TCP flow starts with a SYN. Moving it would
  // change the source address of a running connection, so it must be refused with every byte
  // unchanged.
  Bytes before = old_conn;
  EXPECT_FALSE(table->Outbound(kA, old_conn, path).second);
  EXPECT_EQ(old_conn, before);
}

TEST_P(Families, IcmpErrorsAboutAFlowReachTheProgram) {
  bool v6 = GetParam();
  LearnB(v6);
  Bytes udp = Build(Spec(v6, kProtoUDP));
  ASSERT_TRUE(table->Outbound(kA, udp, path).second);
  // A router behind B reports the datagram as B sent it.
  FrameSpec err;
  err.v6 = v6;
  err.proto = v6 ? kProtoICMPv6 : kProtoICMP;
  // Type 2 is Packet Too Big in ICMPv6 and type 11 is Time Exceeded in ICMPv4.
  err.icmp_type = v6 ? 2 : 11;
  err.src = v6 ? "2001:db8:ffff::1" : "203.0.113.1";
  err.dst = BAddr(v6).Addr().String();
  // Quotes the translated datagram from byte 14, past the Ethernet header. It has to be the
  // rewritten one, as the quoted source on B is what leads back to the flow.
  err.payload.assign(udp.begin() + 14, udp.end());
  Bytes icmp = Build(err);
  auto [nic, ok] = table->Inbound(kB, icmp);
  ASSERT_TRUE(ok);
  EXPECT_EQ(nic, kA);
  Pkt p;
  Quoted q;
  ASSERT_TRUE(Parse(icmp, p));
  ASSERT_TRUE(ICMPError(p, q));
  IP program = Addr(v6 ? "2001:db8:a::10" : "192.168.1.10");
  // Both the outer destination and the source inside the quote must be turned back, otherwise the
  // host could not match the error to the program's socket.
  EXPECT_EQ(p.dst, program);
  EXPECT_EQ(q.src, program);
  EXPECT_EQ(q.sport, 40000);
  std::string why;
  EXPECT_TRUE(ChecksumsVerify(icmp, &why)) << why;
  EXPECT_EQ(MacAt(icmp, 0), kMacA);
}

INSTANTIATE_TEST_SUITE_P(IP, Families, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "IPv6" : "IPv4"; });

TEST_F(TableTest, RulesPickTheAdapter) {
  LearnB(false);
  struct Case {
    std::vector<adapter::AppRouteRule> rules;
    std::string program;
    bool moved;
  } cases[] = {
      {{RuleOf("folder", "C:/Games/", "Ethernet"), RuleOf("exe", kGame, "Second")}, kGame, true},  // exe wins
      {{RuleOf("folder", "C:/Games", "Ethernet"), RuleOf("folder", "c:\\games\\x", "second")},
       "c:\\games\\x\\game.exe", true},  // the longer folder
      {{RuleOf("folder", "C:/Games/", "Second")}, "c:\\games\\x\\game.exe", true},
      {{RuleOf("folder", "C:/Games/", "Second")}, "c:\\gamesx\\game.exe", false},
      {{RuleOf("exe", kGame, "Ethernet")}, kGame, false},     // the adapter it leaves on anyway
      {{RuleOf("exe", kGame, "Wi-Fi")}, kGame, false},        // not Ethernet
      {{RuleOf("exe", kGame, "Nowhere")}, kGame, false},      // no such adapter
      {{RuleOf("exe", kGame, "Second", false)}, kGame, false},  // disabled
      {{RuleOf("Exe", kGame, "Second")}, kGame, false},       // kinds are exact
      {{RuleOf("exe", kGame, "Second")}, "", false},          // no owner
  };
  // Each case takes a new port, from 41001 on, because flows outlive a rule change. If a later
  // case reused 41001, the flow made by the first would move its frame whatever the rules said.
  uint16_t port = 41000;
  for (const Case& c : cases) {
    table->SetRules(c.rules);
    FrameSpec s = Spec(false);
    s.sport = ++port;
    programs[port] = c.program;
    Bytes f = Build(s);
    EXPECT_EQ(table->Outbound(kA, f, path).second, c.moved) << c.program << " port " << port;
  }
}

TEST_F(TableTest, AnAdapterWithoutRecentTrafficIsNotUsedAndWarnedOnce) {
  Bytes f = Build(Spec(false));
  EXPECT_FALSE(table->Outbound(kA, f, path).second);
  Bytes g = Build(Spec(false, kProtoUDP));
  EXPECT_FALSE(table->Outbound(kA, g, path).second);
  // Two refused frames, one TCP and one UDP, leave a single line: the warning is not repeated for
  // each flow.
  ASSERT_EQ(logs, (std::vector<std::string>{"app internet: Second has no IPv4 internet seen yet; " +
                                            std::string(kGame) + " stays on the default internet"}));
  LearnB(true);  // IPv6 seen, IPv4 still not
  EXPECT_FALSE(table->Outbound(kA, g, path).second);
  EXPECT_EQ(logs.size(), 1u);
  LearnB(false);
  EXPECT_FALSE(table->Outbound(kA, g, path).second);  // at most one learning a second
  // The IPv6 frame used up this second's learning, so the IPv4 frame sent at the same time was
  // ignored. One second later the same frame is accepted.
  now += kSec;
  LearnB(false);
  EXPECT_TRUE(table->Outbound(kA, g, path).second);
  now += 121 * kSec;
  FrameSpec s = Spec(false, kProtoUDP);
  // The flow made from g has not been swept and would still be translated. A new port forces a new
  // flow, which needs a route B has heard of recently.
  s.sport = 999;
  Bytes h = Build(s);
  EXPECT_FALSE(table->Outbound(kA, h, path).second);  // B's route went stale
  EXPECT_EQ(logs.size(), 1u);
}

TEST_F(TableTest, PortsOnB) {
  LearnB(false);
  Bytes first = Build(Spec(false, kProtoUDP));
  ASSERT_TRUE(table->Outbound(kA, first, path).second);
  FrameSpec s = Spec(false, kProtoUDP);
  // Once moved, both datagrams would have B's address, port 40000 and the same peer, so their
  // replies could not be told apart. The second flow must get another port, taken from 49152
  // upwards.
  s.src = "192.168.1.11";  // same port and peer from another local address
  Bytes second = Build(s);
  ASSERT_TRUE(table->Outbound(kA, second, path).second);
  Pkt p1, p2;
  ASSERT_TRUE(Parse(first, p1));
  ASSERT_TRUE(Parse(second, p2));
  EXPECT_EQ(p1.sport, 40000);
  EXPECT_GE(p2.sport, 49152);
  EXPECT_NE(p2.sport, p1.sport);
  EXPECT_TRUE(ChecksumsVerify(second));
  // Both answers find their own program.
  Bytes r2 = ReplyTo(second, 0);
  ASSERT_TRUE(table->Inbound(kB, r2).second);
  Pkt back;
  ASSERT_TRUE(Parse(r2, back));
  EXPECT_EQ(back.dst, Addr("192.168.1.11"));
  EXPECT_EQ(back.dport, 40000);
}

TEST_F(TableTest, NoRulesStopsNewFlowsButKeepsOldOnes) {
  LearnB(false);
  Bytes f = Build(Spec(false, kProtoUDP));
  ASSERT_TRUE(table->Outbound(kA, f, path).second);
  // An empty list stops the search for new flows, but frames of a flow already in the arrays are
  // still translated.
  table->SetRules({});
  Bytes again = Build(Spec(false, kProtoUDP));
  EXPECT_TRUE(table->Outbound(kA, again, path).second);
  FrameSpec s = Spec(false, kProtoUDP);
  s.sport = 40002;
  Bytes fresh = Build(s);
  EXPECT_FALSE(table->Outbound(kA, fresh, path).second);
  // The flow was last seen at now, so this is exactly the 120 s limit for UDP.
  table->Sweep(now + 120 * kSec);
  EXPECT_EQ(table->Flows(), 0);
  EXPECT_FALSE(table->Outbound(kA, again, path).second);
}

TEST_F(TableTest, FlowsAgeByKind) {
  LearnB(false);
  struct Case {
    const char* name;
    uint8_t proto;
    std::vector<std::pair<bool, uint8_t>> packets;  // (outbound, TCP flags) after the opening one
    // Seconds since the flow's last frame in either direction. TCP gets 30 until it is answered,
    // 600 once it is, and 10 after a reset or a FIN from both sides; a FIN from one side changes
    // nothing.
    int64_t limit;
  } cases[] = {
      {"udp", kProtoUDP, {}, 120},
      {"unanswered tcp", kProtoTCP, {}, 30},
      {"answered tcp", kProtoTCP, {{false, kTCPSyn | kTCPAck}}, 600},
      {"both fins", kProtoTCP, {{false, kTCPSyn | kTCPAck}, {true, kTCPFin | kTCPAck}, {false, kTCPFin | kTCPAck}}, 10},
      {"one fin", kProtoTCP, {{false, kTCPSyn | kTCPAck}, {true, kTCPFin | kTCPAck}}, 600},
      {"reset", kProtoTCP, {{false, kTCPSyn | kTCPAck}, {false, kTCPRst}}, 10},
  };
  for (const Case& c : cases) {
    Bytes open = Build(Spec(false, c.proto));
    ASSERT_TRUE(table->Outbound(kA, open, path).second) << c.name;
    for (auto [outbound, flags] : c.packets) {
      now += kSec;
      if (outbound) {
        Bytes f = Build(Spec(false, kProtoTCP, flags));
        EXPECT_TRUE(table->Outbound(kA, f, path).second) << c.name;
      } else {
        Bytes f = ReplyTo(open, flags);
        EXPECT_TRUE(table->Inbound(kB, f).second) << c.name;
      }
    }
    // Checks the edge to the nanosecond: a flow one short of its limit stays, and at the limit it
    // goes. Sweep is given its time, so now does not move, and the emptied table lets the next
    // case open port 40000 again.
    table->Sweep(now + c.limit * kSec - 1);
    EXPECT_EQ(table->Flows(), 1) << c.name;
    table->Sweep(now + c.limit * kSec);
    EXPECT_EQ(table->Flows(), 0) << c.name;
  }
}

// Enough flows to rebuild both flow arrays several times; ageing most of them
// away rebuilds them smaller; a key whose flow went is made afresh.
TEST_P(Families, FlowsSurviveTheArraysGrowingAndShrinking) {
  const bool v6 = GetParam();
  LearnB(v6);
  constexpr int kN = 400;
  auto frame = [&](int i) {
    FrameSpec s = Spec(v6, kProtoUDP);
    s.sport = uint16_t(20000 + i);
    return Build(s);
  };
  // Holds the frames as translated, since the replies are built from B's side of each flow.
  std::vector<Bytes> sent;
  for (int i = 0; i < kN; i++) {
    Bytes f = frame(i);
    ASSERT_TRUE(table->Outbound(kA, f, path).second) << i;
    sent.push_back(f);
  }
  EXPECT_EQ(table->Flows(), kN);
  now += 60 * kSec;
  // Refreshes every fourth flow, 100 of the 400, so that one sweep has both flows to drop and
  // flows to keep.
  for (int i = 0; i < kN; i += 4) {
    Bytes f = frame(i);
    ASSERT_TRUE(table->Outbound(kA, f, path).second) << i;
  }
  table->Sweep(now + 60 * kSec);  // 120 s after the first frames, 60 s after every fourth flow's last
  EXPECT_EQ(table->Flows(), kN / 4);
  for (int i = 0; i < kN; i++) {
    Bytes reply = ReplyTo(sent[i], 0);
    auto [nic, back] = table->Inbound(kB, reply);
    // Flow 4 was seen again and must still answer; flow 5 was not, so its reply has to be left
    // alone.
    ASSERT_EQ(back, i % 4 == 0) << i;
    if (!back) continue;
    Pkt p;
    ASSERT_TRUE(Parse(reply, p));
    EXPECT_EQ(p.dst, Addr(v6 ? "2001:db8:a::10" : "192.168.1.10"));
    EXPECT_EQ(p.dport, 20000 + i);
    EXPECT_TRUE(ChecksumsVerify(reply));
  }
  Bytes again = frame(1);
  ASSERT_TRUE(table->Outbound(kA, again, path).second);
  Pkt p;
  ASSERT_TRUE(Parse(again, p));
  EXPECT_EQ(p.sport, 20001);  // its own port, free on B again
  EXPECT_EQ(table->Flows(), kN / 4 + 1);
}

// Packet threads keep translating their flows, without one miss, while
// another thread makes and ages flows so that both arrays are rebuilt and
// the old ones freed under them (the sanitizer builds check every read).
TEST_F(TableTest, PacketThreadsKeepTheirFlowsWhileArraysAreRebuilt) {
  LearnB(false);
  constexpr int kReaders = 2, kPerReader = 8, kRounds = 40, kChurn = 60;
  struct Owned {
    Bytes out, reply;
  };
  std::vector<std::vector<Owned>> owned(kReaders);
  for (int r = 0; r < kReaders; r++) {
    for (int j = 0; j < kPerReader; j++) {
      FrameSpec s = Spec(false, kProtoUDP);
      s.sport = uint16_t(30000 + r * 100 + j);
      Bytes f = Build(s);
      // The untranslated frame is kept for sending again, and the copy that gets rewritten serves
      // to build the reply.
      Bytes moved = f;
      ASSERT_TRUE(table->Outbound(kA, moved, path).second);
      owned[r].push_back({f, ReplyTo(moved, 0)});
    }
  }
  std::atomic<bool> done{false};
  std::atomic<int> misses{0}, frames{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.emplace_back([&, r] {
      for (int n = 0; n < 1'000'000 && !done.load(); n++) {
        const Owned& o = owned[r][n % kPerReader];
        // Both calls write into the buffer, so each turn needs new copies; a frame already
        // translated would no longer match its flow.
        Bytes out = o.out, in = o.reply;
        if (!table->Outbound(kA, out, path).second) misses++;
        if (!table->Inbound(kB, in).second) misses++;
        frames += 2;
      }
    });
  }
  for (int round = 0; round < kRounds; round++) {
    for (int c = 0; c < kChurn; c++) {
      FrameSpec s = Spec(false);
      s.sport = uint16_t(50000 + c);
      Bytes syn = Build(s);
      ASSERT_TRUE(table->Outbound(kA, syn, path).second);
      // The reset brings the flow's limit down to 10 s. That lets the sweep below remove it, while
      // the readers' UDP flows, with 120 s, remain.
      s = Spec(false, kProtoTCP, kTCPRst | kTCPAck);
      s.sport = uint16_t(50000 + c);
      Bytes rst = Build(s);
      ASSERT_TRUE(table->Outbound(kA, rst, path).second);
    }
    table->Sweep(now + 10 * kSec);  // the reset flows go, the packet threads' UDP flows stay
    // Just the readers' 2 x 8 = 16 flows may be left. Port 50000 and those after it are then free
    // for the next round's SYNs.
    ASSERT_EQ(table->Flows(), kReaders * kPerReader) << round;
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_GT(frames.load(), 0);
}

// Readers see B's MTU before or after a change, never a torn value.
TEST_F(TableTest, AdapterFieldsSwapAsAWhole) {
  LearnB(false);
  Bytes syn = Build(Spec(false));
  // Opens the flow once, so the frames in the loop take the path for existing flows, where B's MTU
  // is read again for each SYN.
  ASSERT_TRUE(table->Outbound(kA, syn, path).second);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000 && !stop; i++) {
      int mtu = i % 2 ? 1280 : 1400;
      // B keeps its MAC, so its record and the flow survive each call and just the fields are
      // replaced.
      table->SetAdapters({{kA, "Ethernet", kMacA, 1500, true}, {kB, "Second", kMacB, mtu, true}});
    }
  });
  for (int i = 0; i < 2000; i++) {
    Bytes f = Build(Spec(false));
    ASSERT_TRUE(table->Outbound(kA, f, path).second);
    // The TCP header starts at 34: 14 bytes of Ethernet and 20 of IPv4. The two MTUs give 1280 -
    // 40 = 1240 and 1400 - 40 = 1360, and no other value may appear.
    uint16_t mss = MssOf(f, 34);
    ASSERT_TRUE(mss == 1240 || mss == 1360) << mss;
  }
  stop = true;
  writer.join();
  // A record kept under the same MAC keeps what it learned; a new MAC starts afresh.
  table->SetAdapters({{kA, "Ethernet", kMacA, 1500, true}, {kB, "Second", {0xB1}, 1280, true}});
  FrameSpec s = Spec(false, kProtoUDP);
  // An unused port, so a new flow is needed. B's new record has learned no address or next hop
  // yet, and the frame stays on A.
  s.sport = 777;
  Bytes u = Build(s);
  EXPECT_FALSE(table->Outbound(kA, u, path).second);
}

TEST(PathKey, Normalises) {
  EXPECT_EQ(PathKey("C:/Games/X/"), "c:\\games\\x");
  // The literal is D: followed by two backslashes. Both go, so a drive root ends up without any.
  EXPECT_EQ(PathKey("D:\\\\"), "d:");
}

}  // namespace
}  // namespace velkor::appnat
