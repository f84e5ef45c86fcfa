// The static filter table's match (frame x rule -> action and FilterID), its
// counters and requests, and the flow and fragment caches on a test clock.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "lwf/control_test_fixture.h"
#include "lwf/globals.h"

namespace velkor::lwf {
namespace {

using namespace testing;
using records::Get32;
using records::Get64;

// FilterID of a packet that no rule took. MakeRecord starts with it, so getting it back shows that
// matching left the field alone.
constexpr uint32_t kNone = records::kNoFilter;

// Builds a zeroed record around the frame. Direction goes into DeviceFlags as it is: 1 for send, 2
// for receive. The frame must fit in Buffer, since the copy has no check of its own.
std::unique_ptr<PacketRecord> MakeRecord(const Bytes& frame, uint32_t direction) {
  auto r = std::make_unique<PacketRecord>();
  std::memset(r.get(), 0, sizeof(PacketRecord));
  r->DeviceFlags = direction;
  r->Length = uint32_t(frame.size());
  r->FilterID = kNone;
  std::memcpy(r->Buffer, frame.data(), frame.size());
  return r;
}

// Fixture with one attached adapter and a clock that stands still until a test moves it. Rules go
// in through SetRules, packets through Decide, and counters come back through Count.
class Filters : public Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    Load();
    a_ = &Attach();
    // The hook reads now_ through its context pointer, so a change of now_ is the next time the
    // code under test sees.
    SetSystemTimeHook([](void* ctx) { return *static_cast<int64_t*>(ctx); }, &now_);
  }
  // Replaces the whole table, so a rule's place in the vector is the FilterID it reports. A failed
  // assertion here ends this helper but not the test that called it.
  void SetRules(const std::vector<Rule>& rules) {
    Bytes all;
    for (const auto& r : rules) all = Cat(all, RuleBytes(r));
    ASSERT_EQ(StaticFilterSetTable(all.data(), uint32_t(rules.size())), STATUS_SUCCESS);
  }
  // The decision and FilterID for a frame.
  std::pair<uint32_t, uint32_t> Decide(const Bytes& frame, uint32_t direction = 1) {
    // A fresh record for each call keeps the FilterID of an earlier packet from showing up in this
    // result.
    auto r = MakeRecord(frame, direction);
    uint32_t a = ApplyStaticFilters(a_->m, r.get());
    return {a, r->FilterID};
  }
  // Reads the table without resetting its statistics. The buffer holds eight rules (8 + 8 * 184 =
  // 1480 bytes); a longer table would be refused and fail the expectation.
  Bytes Table() {
    Bytes b(8 + 184 * 8);
    EXPECT_TRUE(StaticFilterGetTable(b.data(), uint32_t(b.size()), false));
    return b;
  }
  // One 64-bit counter of the rule at index; field is its offset within the 184-byte record. The
  // temporary table lives until the full expression ends, so the pointer is still good when Get64
  // reads it.
  uint64_t Count(uint32_t index, size_t field) { return Get64(&Table()[8 + 184 * index + field]); }
  // System time runs in units of 100 ns, ten million to the second. Moving the clock purges
  // nothing by itself; that waits for a later packet that looks in a cache.
  void Advance(int64_t seconds) { now_ += seconds * 10000000LL; }

  Adapter* a_ = nullptr;
  int64_t now_ = SystemTimeFromUnix(1767225600);  // 2026-01-01
};

// Runs one frame against a table of one rule per case. A match therefore reports index 0, and a
// frame the rule leaves alone reports action 3 with kNone.
TEST_F(Filters, MatchTable) {
  const Bytes udp4 = V4("10.1.2.3", "192.168.1.200", 17, Udp(5000, 53));
  const Bytes tcpSyn = V4("10.1.2.3", "8.8.8.8", 6, Tcp(40000, 443, 0x02));
  const Bytes tcpSynAck = V4("8.8.8.8", "10.1.2.3", 6, Tcp(443, 40000, 0x12));
  const Bytes ping4 = V4("10.0.0.1", "10.0.0.2", 1, Icmp(8, 0));
  const Bytes reply4 = V4("10.0.0.2", "10.0.0.1", 1, Icmp(0, 0));
  const Bytes udp6 = V6("2001:db8:1::5", "2001:db8:2::1", 17, Udp(5000, 1500));
  // The fixed header announces type 0, and the three extension headers then lead to 43, 60 and 17.
  // The walk has to step over all three before it reaches the UDP ports.
  const Bytes ext6 = V6("2001:db8:1::5", "fd00::1", 0, Cat(Ext(43), Cat(Ext(60), Cat(Ext(17), Udp(7, 1500)))));
  const Bytes frag6First = V6("2001:db8:1::5", "fd00::1", 44, Cat(Frag6(17, 0, true), Udp(7, 1500)));
  // A fragment offset other than 0 means the bytes after the fragment header are payload, so this
  // frame has a protocol but no ports.
  const Bytes frag6Later = V6("2001:db8:1::5", "fd00::1", 44, Cat(Frag6(17, 100, false), Bytes(24, 0)));
  // Length byte 9 gives (9 + 1) * 8 = 80, which moves the walk from 40 to 120 while 44 bytes are
  // there. The protocol 17 read from the header is kept, but there is no upper-layer header.
  const Bytes cutExt6 = V6("2001:db8:1::5", "fd00::1", 0, Bytes{17, 9, 0, 0});  // header claims 80 bytes
  const Bytes ping6 = V6("fd00::1", "fd00::2", 58, Icmp(128, 0));
  const Bytes arp = Eth(0x0806, Bytes(28, 0));
  // Ten bytes are fewer than the 14 of a link header, so rules on link fields must refuse this
  // frame while a rule without conditions still takes it.
  const Bytes runt = Bytes(10, 0);

  // action and id are the expected results of Decide; the rest is its input.
  struct Case {
    const char* name;
    Bytes frame;
    uint32_t direction;
    Rule rule;
    uint32_t action, id;
  };
  const Case cases[] = {
      {"ValidFields 0 matches everything", arp, 1, Rule(2), 2, 0},
      {"short frame, ValidFields 0", runt, 2, Rule(2), 2, 0},
      {"direction not shared", udp4, 2, Rule(2, 1), 3, kNone},
      {"action 0 is no decision", udp4, 1, Rule(0), 3, 0},
      {"action 7 leaves it to the mode", udp4, 1, Rule(7), 7, 0},
      {"other adapter", udp4, 1, Rule(2).Adapter(a_->handle + 1), 3, kNone},
      {"this adapter", udp4, 1, Rule(2).Adapter(a_->handle), 2, 0},
      {"link source", udp4, 1, Rule(2).Link(1, kSrcMac, {}, 0), 2, 0},
      {"link destination differs", udp4, 1, Rule(2).Link(2, {}, kSrcMac, 0), 3, kNone},
      {"link type", arp, 1, Rule(2).Link(4, {}, {}, 0x0806), 2, 0},
      {"link fields of a runt", runt, 1, Rule(2).Link(4, {}, {}, 0), 3, kNone},
      {"v4 subnet", udp4, 1, Rule(2).V4(1, 1, "10.0.0.0", "255.0.0.0"), 2, 0},
      {"v4 subnet other", V4("11.0.0.1", "1.1.1.1", 17, Udp(1, 2)), 1, Rule(2).V4(1, 1, "10.0.0.0", "255.0.0.0"), 3,
       kNone},
      {"v4 range: 11.0.0.1 outside 10/8", V4("11.0.0.1", "1.1.1.1", 17, Udp(1, 2)), 1,
       Rule(2).V4(1, 2, "10.0.0.0", "10.255.255.255"), 3, kNone},
      {"v4 range inside", udp4, 1, Rule(2).V4(1, 2, "10.0.0.0", "10.255.255.255"), 2, 0},
      {"v4 range across the third byte", udp4, 1, Rule(2).V4(2, 2, "192.168.1.10", "192.168.2.5"), 2, 0},
      {"v4 range end", V4("1.1.1.1", "192.168.2.5", 17, Udp(1, 2)), 1, Rule(2).V4(2, 2, "192.168.1.10", "192.168.2.5"),
       2, 0},
      {"v4 range past end", V4("1.1.1.1", "192.168.2.6", 17, Udp(1, 2)), 1,
       Rule(2).V4(2, 2, "192.168.1.10", "192.168.2.5"), 3, kNone},
      {"v4 address type 9 matches", udp4, 1, Rule(2).V4(1, 9, "1.1.1.1", "1.1.1.1"), 2, 0},
      {"v4 rule, v6 frame", udp6, 1, Rule(2).V4(1, 1, "0.0.0.0", "0.0.0.0"), 3, kNone},
      {"v4 protocol", udp4, 1, Rule(2).Proto(1, 17), 2, 0},
      {"v4 protocol differs", tcpSyn, 1, Rule(2).Proto(1, 17), 3, kNone},
      {"v6 subnet", udp6, 1, Rule(2).V6(1, 1, "2001:db8::", "ffff:ffff::"), 2, 0},
      {"v6 subnet other", udp6, 1, Rule(2).V6(1, 1, "2001:db9::", "ffff:ffff::"), 3, kNone},
      {"v6 range: 2001:db8:1:: inside 2001:db8::-2001:db9::", V6("2001:db8:1::", "fd00::1", 17, Udp(1, 2)), 1,
       Rule(2).V6(1, 2, "2001:db8::", "2001:db9::"), 2, 0},
      {"v6 range: 2001:db9::1 past end", V6("2001:db9::1", "fd00::1", 17, Udp(1, 2)), 1,
       Rule(2).V6(1, 2, "2001:db8::", "2001:db9::"), 3, kNone},
      {"v6 range: end itself", V6("2001:db9::", "fd00::1", 17, Udp(1, 2)), 1,
       Rule(2).V6(1, 2, "2001:db8::", "2001:db9::"), 2, 0},
      {"v6 destination range", udp6, 1, Rule(2).V6(2, 2, "2001:db8:1:ffff::", "2001:db8:2::1"), 2, 0},
      {"v6 rule, v4 frame", udp4, 1, Rule(2).V6(1, 1, "::", "::"), 3, kNone},
      {"v6 upper protocol past extension headers", ext6, 1, Rule(2).Proto(2, 17), 2, 0},
      {"v6 ports past extension headers", ext6, 1, Rule(2).DstPorts(1500, 1500), 2, 0},
      {"v6 first fragment has ports", frag6First, 1, Rule(2).DstPorts(1500, 1500), 2, 0},
      {"v6 later fragment has no ports", frag6Later, 1, Rule(2).DstPorts(1500, 1500), 3, kNone},
      {"v6 later fragment keeps its protocol", frag6Later, 1, Rule(2).Proto(2, 17), 2, 0},
      {"v6 walk out of data", cutExt6, 1, Rule(2).Proto(2, 17), 2, 0},
      {"v6 walk out of data, no ports", cutExt6, 1, Rule(2).DstPorts(0, 65535), 3, kNone},
      {"TCP flags SYN", tcpSyn, 1, Rule(2).TcpFlags(0x02), 2, 0},
      {"TCP flags SYN-ACK", tcpSynAck, 1, Rule(2).TcpFlags(0x02), 3, kNone},
      {"UDP ignores TCP flags", udp4, 1, Rule(2).TcpFlags(0x02), 2, 0},
      {"destination port in range", udp6, 1, Rule(2).DstPorts(1000, 2000), 2, 0},
      {"destination port past range", V4("1.1.1.1", "2.2.2.2", 17, Udp(1, 2001)), 1, Rule(2).DstPorts(1000, 2000), 3,
       kNone},
      {"source port", tcpSyn, 1, Rule(2).SrcPorts(40000, 40000), 2, 0},
      {"ports of an ICMP packet", ping4, 1, Rule(2).DstPorts(0, 65535), 3, kNone},
      {"ICMP type", ping4, 1, Rule(2).IcmpType(8, 8), 2, 0},
      {"ICMP other type", reply4, 1, Rule(2).IcmpType(8, 8), 3, kNone},
      {"ICMP code range", reply4, 1, Rule(2).IcmpType(0, 0).IcmpCode(0, 3), 2, 0},
      {"ICMPv6 type", ping6, 1, Rule(2).IcmpType(128, 129), 2, 0},
      {"ICMP rule, UDP packet", udp4, 1, Rule(2).IcmpType(0, 255), 3, kNone},
      {"network and transport", tcpSyn, 1, Rule(2).V4(2, 1, "8.8.8.8", "255.255.255.255").DstPorts(443, 443), 2, 0},
      {"network matches, transport not", tcpSyn, 1, Rule(2).V4(2, 1, "8.8.8.8", "255.255.255.255").DstPorts(80, 80),
       3, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the table for each case drops the previous rule, so no case depends on the one
    // before it.
    SetRules({c.rule});
    auto [action, id] = Decide(c.frame, c.direction);
    EXPECT_EQ(action, c.action);
    EXPECT_EQ(id, c.id);
  }
}

TEST_F(Filters, FirstMatchCountsAndEmptyTableDecidesNothing) {
  const Bytes f = V4("10.0.0.1", "10.0.0.2", 17, Udp(1, 2, 100));
  // With an empty table the answer is 3 and FilterID stays untouched.
  EXPECT_EQ(Decide(f), std::make_pair(3u, kNone));
  // The UDP frame passes over the TCP rule at 0 and stops at 1. The last rule would match as well,
  // but the walk has ended by then, so its counters stay at 0.
  SetRules({Rule(3).Proto(1, 6), Rule(2).Proto(1, 17), Rule(1)});
  EXPECT_EQ(Decide(f, 1), std::make_pair(2u, 1u));
  EXPECT_EQ(Decide(f, 2), std::make_pair(2u, 1u));
  EXPECT_EQ(Decide(f, 2), std::make_pair(2u, 1u));
  EXPECT_EQ(Count(1, records::kSfPacketsOut), 1u);
  // The byte counter takes the record's Length, which covers the whole frame with its link header.
  EXPECT_EQ(Count(1, records::kSfBytesOut), f.size());
  EXPECT_EQ(Count(1, records::kSfPacketsIn), 2u);
  EXPECT_EQ(Count(1, records::kSfBytesIn), 2 * f.size());
  EXPECT_EQ(Count(2, records::kSfPacketsIn), 0u);
}

TEST_F(Filters, TableReadsAndStatisticsReset) {
  HANDLE h = Open();
  // This request adds at the end: the first rule sent is the one that shows up at index 0 with the
  // packet counts below.
  ASSERT_EQ(Io(h, 0x8300213C, RuleBytes(Rule(2)), 0).status, STATUS_SUCCESS);
  ASSERT_EQ(Io(h, 0x8300213C, RuleBytes(Rule(1).Proto(1, 6)), 0).status, STATUS_SUCCESS);
  const Bytes f = V4("10.0.0.1", "10.0.0.2", 17, Udp(1, 2));
  Decide(f);
  Decide(f);
  // Reads and resets in one request. The reply carries the counters as they were before the reset,
  // and the size is exactly that of two rules, 376 bytes.
  Reply r = Io(h, 0x83002108, {}, 8 + 2 * 184);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(Get32(r.out.data()), 2u);
  EXPECT_EQ(Get64(&r.out[8 + records::kSfPacketsOut]), 2u);
  EXPECT_EQ(Get32(&r.out[8 + records::kSfLastReset]), 0u);  // never reset before
  const uint32_t first = SecondsSince1980();
  // 11960006400 is the number of seconds from 1601, where system time starts, to 1980.
  EXPECT_EQ(first, uint32_t((now_ / 10000000LL) - 11960006400LL));

  // Five seconds tell the two resets apart. The second resetting read returns the time of the
  // first reset and stores its own, which the plain read after it then shows as first + 5.
  Advance(5);
  r = Io(h, 0x83002108, {}, 8 + 2 * 184);
  EXPECT_EQ(Get64(&r.out[8 + records::kSfPacketsOut]), 0u);
  EXPECT_EQ(Get64(&r.out[8 + records::kSfBytesOut]), 0u);
  EXPECT_EQ(Get32(&r.out[8 + records::kSfLastReset]), first);
  r = Io(h, 0x83002104, {}, 8 + 2 * 184);
  EXPECT_EQ(Get32(&r.out[8 + records::kSfLastReset]), first + 5);
  // Too small for two rules.
  EXPECT_EQ(Io(h, 0x83002104, {}, 8 + 184).status, STATUS_INVALID_PARAMETER);
}

// Packets count themselves while a client reads the table, resetting every
// other read: every packet shows in exactly one reset read or the last read.
TEST_F(Filters, TableReadsWhilePacketsCount) {
  // The sender's UDP packets all match this one rule, so the sums below must come to exactly what
  // was sent.
  SetRules({Rule(2).Proto(1, 17)});
  const Bytes f = V4("10.0.0.1", "10.0.0.2", 17, Udp(1, 2, 40));
  constexpr int kPackets = 1000;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < kPackets; i++) Decide(f, 1);
    done = true;
  });
  uint64_t packets = 0, bytes = 0;
  Bytes b(8 + 184);
  // The bound on reads ends the loop even if the sender never reports that it is done.
  for (int read = 0; !done.load() && read < 1000000; read++) {
    const bool reset = read % 2 == 1;
    ASSERT_TRUE(StaticFilterGetTable(b.data(), uint32_t(b.size()), reset));
    EXPECT_EQ(Get32(&b[8 + records::kSfAction]), 2u);  // the rule itself, whole
    // A plain read leaves the counters in place, so adding its values would count the same packets
    // again at the next reset.
    if (!reset) continue;
    packets += Get64(&b[8 + records::kSfPacketsOut]);
    bytes += Get64(&b[8 + records::kSfBytesOut]);
  }
  sender.join();
  // Packets counted after the last resetting read are still in the table. The sender has been
  // joined, so this read misses none.
  ASSERT_TRUE(StaticFilterGetTable(b.data(), uint32_t(b.size()), false));
  packets += Get64(&b[8 + records::kSfPacketsOut]);
  bytes += Get64(&b[8 + records::kSfBytesOut]);
  EXPECT_EQ(packets, uint64_t(kPackets));
  EXPECT_EQ(bytes, uint64_t(kPackets) * f.size());
  EXPECT_EQ(Get64(&b[8 + records::kSfPacketsIn]), 0u);
}

TEST_F(Filters, FailedReplaceLeavesTheTableEmpty) {
  SetRules({Rule(2)});
  Bytes three = Cat(RuleBytes(Rule(1)), Cat(RuleBytes(Rule(1)), RuleBytes(Rule(1))));
  // From here the next allocation with the rule table's tag fails, so the replacement breaks at
  // its first rule, after the old rule has been given back.
  PoolFailAfter(Tag("NTFT"), 0);
  EXPECT_EQ(StaticFilterSetTable(three.data(), 3), STATUS_INSUFFICIENT_RESOURCES);
  PoolFailAfter(0, -1);
  EXPECT_EQ(StaticFilterGetCount(), 0u);
}

TEST_F(Filters, FlowCache) {
  const Bytes out = V4("10.0.0.1", "10.0.0.2", 17, Udp(4000, 53));
  const Bytes back = V4("10.0.0.2", "10.0.0.1", 17, Udp(53, 4000));
  const Bytes other = V4("10.0.0.1", "10.0.0.2", 17, Udp(4001, 53));
  // Outgoing packets pass; incoming ones would be dropped.
  SetRules({Rule(1, 1).Proto(1, 17), Rule(2, 2)});
  // Rule 0 passes outgoing UDP and rule 1 drops what comes in. With the cache on, the first packet
  // of a flow is judged by the rules and later ones get the stored answer.
  SetFlowCacheState(1);
  EXPECT_EQ(Decide(out, 1), std::make_pair(1u, 0u));
  EXPECT_EQ(Decide(out, 1), std::make_pair(1u, 0u));
  EXPECT_EQ(Count(0, records::kSfPacketsOut), 1u);  // the hit skipped the counters
  // The reply shares the flow's entry, whatever the rules say of it.
  EXPECT_EQ(Decide(back, 2), std::make_pair(1u, 0u));
  EXPECT_EQ(Count(1, records::kSfPacketsIn), 0u);
  // Port 4001 makes this another flow, so it is judged by the rules. Rule 0 applies to sent
  // packets, which leaves rule 1.
  EXPECT_EQ(Decide(other, 2), std::make_pair(2u, 1u));

  // Idle for 16 seconds: the next packet after a purge is judged again.
  Advance(16);
  // Sixteen seconds is over the 15 allowed, so this new flow's miss removes the old entry. The
  // miss itself is the second packet counted by rule 0, and the old flow judged again is the
  // third.
  Decide(V4("10.0.0.1", "10.0.0.2", 17, Udp(4002, 53)), 1);  // a miss purges
  EXPECT_EQ(Decide(out, 1), std::make_pair(1u, 0u));
  EXPECT_EQ(Count(0, records::kSfPacketsOut), 3u);  // the purging miss and the flow judged again

  // Any change of the rules empties the cache: the reply is judged by the
  // rules again instead of sharing the outgoing packet's pass.
  struct Change {
    const char* name;
    std::function<void()> run;
    std::pair<uint32_t, uint32_t> reply;
  } changes[] = {
      {"add front", [] { StaticFilterAdd(Rule(2, 2).b.data(), true); }, {2, 0}},
      {"add back", [] { StaticFilterAdd(Rule(3).b.data(), false); }, {2, 1}},
      {"insert", [] { StaticFilterInsert(1, Rule(3).b.data()); }, {3, 1}},
      {"remove", [] { StaticFilterRemove(0); }, {2, 0}},
      {"replace", [&] { SetRules({Rule(1, 1).Proto(1, 17), Rule(2, 2)}); }, {2, 1}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    SetRules({Rule(1, 1).Proto(1, 17), Rule(2, 2)});
    // Stores a pass for the flow at index 0. If the change left it in the cache, the reply would
    // come back as {1, 0}, which none of the cases expects.
    EXPECT_EQ(Decide(out, 1), std::make_pair(1u, 0u));
    c.run();
    EXPECT_EQ(Decide(back, 2), c.reply);
  }

  // Reset turns the cache off.
  SetRules({Rule(1, 1).Proto(1, 17), Rule(2, 2)});
  // Reset also empties the table, so the rules must be set again before the next check. Both
  // replies then count in rule 1, which shows that neither came from a cache.
  StaticFiltersReset();
  SetRules({Rule(1, 1).Proto(1, 17), Rule(2, 2)});
  EXPECT_EQ(Decide(back, 2), std::make_pair(2u, 1u));
  EXPECT_EQ(Decide(back, 2), std::make_pair(2u, 1u));
  EXPECT_EQ(Count(1, records::kSfPacketsIn), 2u);
}

// Fragments of one IPv4 datagram: offsets in 8-byte units.
Bytes Frag4(uint16_t offset, bool more, const Bytes& payload, uint16_t id = 77) {
  // The flag 0x2000 says more fragments follow; the offset shares the same 16-bit field. Fragments
  // belong together when addresses, protocol and id agree, so a different id stands for another
  // datagram.
  return V4("10.0.0.1", "10.0.0.9", 17, payload, uint16_t((more ? 0x2000 : 0) | offset), id);
}

TEST_F(Filters, FragmentsFollowTheirFirst) {
  // Rule 0 needs a destination port, which a later fragment does not carry, so action 2 for such a
  // fragment can come only from the cache. Without an entry it falls through to rule 1.
  SetRules({Rule(2).DstPorts(9999, 9999), Rule(1)});
  SetFragmentCacheState(1);
  // Two such bytes read as a number give 0x2727, or 10023.
  const Bytes payload(64, 0x27);  // a later fragment's bytes are no ports of 9999
  // The steps build on each other and must run in this order. The first fragment has 8 + 1472 =
  // 1480 bytes, so the middle one starts at 1480 / 8 = 185. The last fragment uses the stored
  // decision and removes it, which is why a repeated middle gets rule 1.
  struct Step {
    const char* name;
    Bytes frame;
    uint32_t action, id;
  } steps[] = {
      {"first", Frag4(0, true, Udp(5, 9999, 1472)), 2, 0},
      {"middle", Frag4(185, true, payload), 2, 0},
      {"last", Frag4(370, false, payload), 2, 0},
      {"after the last: the entry is gone", Frag4(185, true, payload), 1, 1},
      {"another datagram's middle", Frag4(185, true, payload, 78), 1, 1},
      {"unfragmented", V4("10.0.0.1", "10.0.0.9", 17, Udp(5, 9999)), 2, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(Decide(s.frame), std::make_pair(s.action, s.id));
  }
  EXPECT_EQ(Count(0, records::kSfPacketsOut), 2u);  // first and unfragmented; the rest came from the cache

  // IPv6: the fragment header's offset decides, whatever more-fragments says.
  const Bytes first6 = V6("fd00::1", "fd00::9", 44, Cat(Frag6(17, 0, true), Udp(5, 9999)));
  const Bytes last6 = V6("fd00::1", "fd00::9", 44, Cat(Frag6(17, 200, false), payload));
  EXPECT_EQ(Decide(first6), std::make_pair(2u, 0u));
  EXPECT_EQ(Decide(last6), std::make_pair(2u, 0u));
  // The first pass of this last fragment took the entry away, so the same frame now reaches the
  // rules and, having no ports, ends at rule 1.
  EXPECT_EQ(Decide(last6), std::make_pair(1u, 1u));

  // A first fragment 16 seconds old is purged before its middle arrives.
  Decide(Frag4(0, true, Udp(5, 9999, 64), 90));
  Advance(16);
  // The lookup purges before it searches, so an entry aged 16 seconds is gone by the time this
  // fragment asks for it.
  EXPECT_EQ(Decide(Frag4(185, true, payload, 90)), std::make_pair(1u, 1u));

  // Reset disables and empties the fragment cache.
  Decide(Frag4(0, true, Udp(5, 9999, 64), 91));
  // The cache must be turned on again after the reset. If the entry for id 91 had survived, the
  // middle fragment would get {2, 0}.
  StaticFiltersReset();
  SetRules({Rule(2).DstPorts(9999, 9999), Rule(1)});
  SetFragmentCacheState(1);
  EXPECT_EQ(Decide(Frag4(185, true, payload, 91)), std::make_pair(1u, 1u));
}

}  // namespace
}  // namespace velkor::lwf
