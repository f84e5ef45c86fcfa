// Timed traces of the control block: single-block cases with hand-made
// segments, and a two-block harness over a scripted lossy link driven by a
// fake millisecond clock.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "transport/vrn/snmp.h"
#include "transport/vrn/vrn.h"

namespace velkor::transport::vrn {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kConv = 0x11223344;

Bytes Seg(SegmentHeader h, const Bytes& payload = {}) {
  h.len = static_cast<uint32_t>(payload.size());
  Bytes out(24);
  h.Encode(out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes Push(uint32_t sn, uint32_t ts, const Bytes& payload, uint32_t una = 0, uint16_t wnd = 32) {
  return Seg({kConv, kCmdPush, 0, wnd, ts, sn, una, 0}, payload);
}
Bytes Ack(uint32_t sn, uint32_t ts, uint32_t una, uint16_t wnd = 32) {
  return Seg({kConv, kCmdAck, 0, wnd, ts, sn, una, 0});
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<SegmentHeader> Headers(const Bytes& d) {
  std::vector<SegmentHeader> out;
  std::span<const uint8_t> s(d);
  while (auto h = SegmentHeader::Parse(s)) {
    out.push_back(*h);
    s = s.subspan(24 + h->len);
  }
  return out;
}

// One block whose datagrams are collected.
struct Single {
  std::vector<Bytes> out;
  Vrn v{kConv, [this](const uint8_t* p, size_t n) { out.emplace_back(p, p + n); }};
};

TEST(Vrn, SendCutsIntoSegments) {
  Single s;
  const uint32_t mss = s.v.mss;
  EXPECT_EQ(s.v.Send({}), -1);
  EXPECT_EQ(s.v.WaitSnd(), 0);
  EXPECT_EQ(s.v.Send(Bytes(mss, 1)), 0);
  ASSERT_EQ(s.v.snd_queue.Len(), 1u);
  EXPECT_EQ(s.v.snd_queue.Peek()->frg, 0);
  s.v.snd_queue.Clear();
  EXPECT_EQ(s.v.Send(Bytes(mss + 1, 1)), 0);
  std::vector<int> frg;
  s.v.snd_queue.ForEach([&](Segment& g) {
    frg.push_back(g.frg);
    return true;
  });
  EXPECT_EQ(frg, (std::vector<int>{1, 0}));
  s.v.snd_queue.Clear();
  EXPECT_EQ(s.v.Send(Bytes(255 * mss + 1, 1)), -2);
  EXPECT_EQ(s.v.WaitSnd(), 0);
  EXPECT_EQ(s.v.Send(Bytes(255 * mss, 1)), 0);
  EXPECT_EQ(s.v.WaitSnd(), 255);
}

TEST(Vrn, StreamModeJoinsSmallWrites) {
  Single s;
  s.v.stream = 1;
  s.v.nocwnd = 1;
  EXPECT_EQ(s.v.Send(Bytes(10, 1)), 0);
  EXPECT_EQ(s.v.Send(Bytes(20, 2)), 0);
  ASSERT_EQ(s.v.snd_queue.Len(), 1u);
  EXPECT_EQ(s.v.snd_queue.Peek()->Len(), 30u);
  s.v.Flush(0, FlushKind::kFull);
  ASSERT_EQ(s.v.Send(Bytes(5, 3)), 0);  // the first segment is in flight now
  EXPECT_EQ(s.v.snd_queue.Len(), 1u);
  EXPECT_EQ(s.v.snd_queue.Peek()->Len(), 5u);
}

TEST(Vrn, RecvAndPeekSize) {
  Single s;
  // Message of two fragments: 0 (frg 1) then 1 (frg 0).
  Bytes d = Cat({Seg({kConv, kCmdPush, 1, 32, 0, 0, 0, 0}, Bytes(60, 'a')),
                 Seg({kConv, kCmdPush, 0, 32, 0, 1, 0, 0}, Bytes(40, 'b'))});
  ASSERT_EQ(s.v.Input(0, d, PacketKind::kRegular, false), 0);
  EXPECT_EQ(s.v.PeekSize(), 100);
  Bytes small(99);
  EXPECT_EQ(s.v.Recv(small), -2);
  EXPECT_EQ(s.v.PeekSize(), 100);
  Bytes got(100);
  EXPECT_EQ(s.v.Recv(got), 100);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 60), Bytes(60, 'a'));
  EXPECT_EQ(s.v.Recv(got), -1);

  // A front frg of 255 needs no 256 fragments: it sums to the next frg 0.
  Bytes f = Cat({Seg({kConv, kCmdPush, 255, 32, 0, 2, 0, 0}, Bytes(3, 'x')),
                 Seg({kConv, kCmdPush, 0, 32, 0, 3, 0, 0}, Bytes(4, 'y')),
                 Seg({kConv, kCmdPush, 0, 32, 0, 4, 0, 0}, Bytes(5, 'z'))});
  ASSERT_EQ(s.v.Input(0, f, PacketKind::kRegular, false), 0);
  EXPECT_EQ(s.v.PeekSize(), 7);
}

// What arrives in order skips the out-of-order store unless the receive
// queue is full; a message of one segment is taken out whole, with the
// store's hand-over and the window tell that Recv makes; anything else is
// left for Recv.
TEST(Vrn, InOrderSegmentsAndWholeMessages) {
  Single s;
  s.v.rcv_wnd = 2;
  ASSERT_EQ(s.v.Input(0, Cat({Push(0, 0, {'a'}), Push(1, 0, {'b'})}), PacketKind::kRegular, false), 0);
  EXPECT_EQ(s.v.rcv_buf.Len(), 0u);
  EXPECT_EQ(s.v.rcv_queue.Len(), 2u);
  // The queue is full: the next waits in the store.
  ASSERT_EQ(s.v.Input(0, Push(2, 0, {'c'}), PacketKind::kRegular, false), 0);
  EXPECT_EQ(s.v.rcv_buf.Len(), 1u);
  EXPECT_EQ(s.v.rcv_nxt, 2u);
  auto a = s.v.TakeWhole();
  ASSERT_TRUE(a);
  EXPECT_EQ(Bytes(a->Bytes().begin(), a->Bytes().end()), Bytes{'a'});
  EXPECT_EQ(s.v.rcv_buf.Len(), 0u) << "the store hands on what now fits";
  EXPECT_EQ(s.v.rcv_nxt, 3u);
  EXPECT_EQ(s.v.probe & kAskTell, 0u) << "full again";
  auto b = s.v.TakeWhole();
  ASSERT_TRUE(b);
  EXPECT_EQ(Bytes(b->Bytes().begin(), b->Bytes().end()), Bytes{'b'});
  EXPECT_NE(s.v.probe & kAskTell, 0u) << "the full window opened: told";
  Bytes got(4);
  EXPECT_EQ(s.v.Recv(got), 1);
  EXPECT_EQ(got[0], 'c');
  // Out of order: 4 waits for 3, then both go on in order.
  s.v.rcv_wnd = 32;
  ASSERT_EQ(s.v.Input(0, Push(4, 0, {'e'}), PacketKind::kRegular, false), 0);
  EXPECT_EQ(s.v.PeekSize(), -1);
  ASSERT_EQ(s.v.Input(0, Push(3, 0, {'d'}), PacketKind::kRegular, false), 0);
  EXPECT_EQ(s.v.rcv_nxt, 5u);
  EXPECT_EQ(s.v.Recv(got), 1);
  EXPECT_EQ(got[0], 'd');
  EXPECT_EQ(s.v.Recv(got), 1);
  EXPECT_EQ(got[0], 'e');
  // Two fragments: not taken whole, nothing changed; Recv joins them.
  ASSERT_EQ(s.v.Input(0, Cat({Seg({kConv, kCmdPush, 1, 32, 0, 5, 0, 0}, {'f'}), Seg({kConv, kCmdPush, 0, 32, 0, 6, 0, 0}, {'g'})}),
                      PacketKind::kRegular, false),
            0);
  EXPECT_FALSE(s.v.TakeWhole());
  EXPECT_EQ(s.v.PeekSize(), 2);
  EXPECT_EQ(s.v.Recv(got), 2);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 2), (Bytes{'f', 'g'}));
  EXPECT_FALSE(s.v.TakeWhole()) << "nothing left";
}

TEST(Vrn, InputRefusals) {
  Single s;
  EXPECT_EQ(s.v.Input(0, Bytes(23), PacketKind::kRegular, true), -1);
  EXPECT_EQ(s.v.rmt_wnd, 32u);
  Bytes other = Push(1, 0, {9});
  other[0] ^= 1;  // another conv
  EXPECT_EQ(s.v.Input(0, Cat({Push(0, 0, {7}, 0, 9), other}), PacketKind::kRegular, true), -1);
  EXPECT_EQ(s.v.rmt_wnd, 9u);      // the first segment's effects stay
  EXPECT_EQ(s.v.PeekSize(), 1);
  EXPECT_EQ(s.v.acklist.size(), 1u);
  EXPECT_TRUE(s.out.empty());  // and no flush ran
  Bytes longer = Push(1, 0, {1, 2});
  longer.pop_back();
  EXPECT_EQ(s.v.Input(0, longer, PacketKind::kRegular, true), -2);
  Bytes bad = Push(1, 0, {});
  bad[4] = 85;
  EXPECT_EQ(s.v.Input(0, bad, PacketKind::kRegular, true), -3);
}

TEST(Vrn, RepeatsAndWindowEdge) {
  Single s;
  Snmp& snmp = DefaultSnmp();
  ASSERT_EQ(s.v.Input(0, Push(5, 77, {1}), PacketKind::kRegular, true), 0);
  ASSERT_EQ(s.out.size(), 1u);
  uint64_t repeats = snmp.RepeatSegs.load();
  ASSERT_EQ(s.v.Input(0, Push(5, 78, {1}), PacketKind::kRegular, true), 0);
  EXPECT_EQ(snmp.RepeatSegs.load(), repeats + 1);
  EXPECT_EQ(s.v.rcv_buf.Len(), 1u);
  ASSERT_EQ(s.out.size(), 2u);
  auto h = Headers(s.out[1]);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].cmd, kCmdAck);
  EXPECT_EQ(h[0].sn, 5u);
  EXPECT_EQ(h[0].ts, 78u);
  // rcv_nxt + rcv_wnd is outside the window: no ack, counted as a repeat.
  ASSERT_EQ(s.v.Input(0, Push(32, 0, {1}), PacketKind::kRegular, true), 0);
  EXPECT_EQ(s.out.size(), 2u);
  EXPECT_EQ(snmp.RepeatSegs.load(), repeats + 2);
}

TEST(Vrn, AckBelowRcvNxtOnlyWhenLast) {
  Single s;
  ASSERT_EQ(s.v.Input(0, Push(0, 1, {1}), PacketKind::kRegular, false), 0);
  // Old 0 twice, then new 1: only the new one is acknowledged.
  ASSERT_EQ(s.v.Input(0, Cat({Push(0, 2, {1}), Push(0, 3, {1}), Push(1, 4, {2})}), PacketKind::kRegular, false), 0);
  s.v.acklist.erase(s.v.acklist.begin());  // the first datagram's ack
  s.v.Flush(0, FlushKind::kAck);
  ASSERT_EQ(s.out.size(), 1u);
  auto h = Headers(s.out[0]);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].sn, 1u);
  // An old one that is last is written.
  ASSERT_EQ(s.v.Input(0, Push(0, 9, {1}), PacketKind::kRegular, true), 0);
  h = Headers(s.out.back());
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].sn, 0u);
  EXPECT_EQ(h[0].ts, 9u);
  EXPECT_EQ(h[0].una, 2u);
}

// The flush order in bytes: acks, window ask, window tell, then pushes.
TEST(Vrn, GoldenFlushOrder) {
  Single s;
  s.v.NoDelay(1, 10, 0, 1);
  ASSERT_EQ(s.v.Input(1000, Cat({Push(0, 0x55, {0xAB}, 0, 0), Seg({kConv, kCmdWask, 0, 0, 0, 0, 0, 0})}),
                      PacketKind::kRegular, false),
            0);
  s.v.probe |= kAskSend;
  ASSERT_EQ(s.v.Send(Bytes{1, 2, 3}), 0);
  s.v.rmt_wnd = 8;
  s.v.Flush(1000, FlushKind::kFull);
  ASSERT_EQ(s.out.size(), 1u);
  const Bytes want = Cat({
      Ack(0, 0x55, 1, 31),
      Seg({kConv, kCmdWask, 0, 31, 0x55, 0, 1, 0}),
      Seg({kConv, kCmdWins, 0, 31, 0x55, 0, 1, 0}),
      Seg({kConv, kCmdPush, 0, 31, 1000, 0, 1, 0}, {1, 2, 3}),
  });
  EXPECT_EQ(s.out[0], want);
}

TEST(Vrn, DatagramsNeverExceedMtu) {
  Single s;
  s.v.nocwnd = 1;
  s.v.SetMtu(100);
  for (int i = 0; i < 10; i++) ASSERT_EQ(s.v.Send(Bytes(30, uint8_t(i))), 0);
  s.v.Flush(0, FlushKind::kFull);
  size_t segs = 0;
  for (const Bytes& d : s.out) {
    EXPECT_LE(d.size(), 100u);
    segs += Headers(d).size();
  }
  EXPECT_EQ(segs, 10u);
  EXPECT_EQ(s.v.SetMtu(24), -1);
  EXPECT_EQ(s.v.mtu, 100u);
}

TEST(Vrn, FastResendOncePerTimeout) {
  Single s;
  s.v.NoDelay(0, 100, 1, 1);
  for (int i = 0; i < 3; i++) ASSERT_EQ(s.v.Send(Bytes{uint8_t(i)}), 0);
  s.v.Flush(0, FlushKind::kFull);
  s.out.clear();
  // The ack of segment 1 skips segment 0 (sent no later): resent at once.
  ASSERT_EQ(s.v.Input(10, Ack(1, 0, 0), PacketKind::kRegular, false), 0);
  ASSERT_EQ(s.out.size(), 1u);
  auto h = Headers(s.out[0]);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].sn, 0u);
  EXPECT_EQ(s.v.resentSegs, 1u);
  // The ack of 2 skips 0 again: marked, no second resend before the time-out.
  s.out.clear();
  ASSERT_EQ(s.v.Input(11, Ack(2, 0, 0), PacketKind::kRegular, false), 0);
  for (const Bytes& d : s.out)
    for (auto& x : Headers(d)) EXPECT_NE(x.sn, 0u);
  EXPECT_EQ(s.v.resentSegs, 1u);
  // Its time-out (rto from the 10 ms sample) resends it.
  s.out.clear();
  s.v.Flush(10 + s.v.rx_rto, FlushKind::kFull);
  ASSERT_EQ(s.out.size(), 1u);
  EXPECT_EQ(Headers(s.out[0])[0].sn, 0u);
  EXPECT_EQ(s.v.timedOutSegs, 1u);
}

TEST(Vrn, EarlyRetransmitWhenNothingNewMoved) {
  Single s;
  s.v.NoDelay(0, 100, 3, 1);
  for (int i = 0; i < 2; i++) ASSERT_EQ(s.v.Send(Bytes{uint8_t(i)}), 0);
  s.v.Flush(0, FlushKind::kFull);
  ASSERT_EQ(s.v.Input(5, Ack(1, 0, 0), PacketKind::kRegular, false), 0);  // one skip, below 3
  s.out.clear();
  s.v.Flush(6, FlushKind::kFull);
  ASSERT_EQ(s.out.size(), 1u);
  EXPECT_EQ(Headers(s.out[0])[0].sn, 0u);
  EXPECT_EQ(DefaultSnmp().EarlyRetransSegs.load() > 0, true);
  s.out.clear();
  s.v.Flush(7, FlushKind::kFull);  // marked: not again
  EXPECT_TRUE(s.out.empty());
}

// With fast resend off, the early resends' window reaction wraps in 32 bits:
// cwnd = ssthresh + 0xFFFFFFFF = ssthresh - 1.
TEST(Vrn, CongestionReactionWrapsWithoutFastResend) {
  Single s;
  s.v.NoDelay(0, 100, 0, 0);
  s.v.cwnd = 8;
  for (int i = 0; i < 4; i++) ASSERT_EQ(s.v.Send(Bytes{uint8_t(i)}), 0);
  s.v.Flush(0, FlushKind::kFull);
  ASSERT_EQ(s.v.snd_nxt, 4u);
  s.out.clear();
  ASSERT_EQ(s.v.Input(5, Ack(2, 0, 0), PacketKind::kRegular, false), 0);
  std::vector<uint32_t> resent;
  for (const Bytes& d : s.out)
    for (auto& h : Headers(d))
      if (h.cmd == kCmdPush) resent.push_back(h.sn);
  EXPECT_EQ(resent, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(s.v.ssthresh, 2u);
  EXPECT_EQ(s.v.cwnd, 1u);
  EXPECT_EQ(s.v.incr, s.v.mss);
}

TEST(Vrn, ZeroWindowProbes) {
  Single s;
  ASSERT_EQ(s.v.Input(0, Ack(0, 0, 0, 0), PacketKind::kRegular, false), 0);
  std::vector<uint32_t> asks;
  for (uint32_t t = 0; t <= 5000; t += 10) {
    s.out.clear();
    s.v.Flush(t, FlushKind::kAck);
    for (const Bytes& d : s.out)
      for (auto& h : Headers(d))
        if (h.cmd == kCmdWask) asks.push_back(t);
  }
  EXPECT_EQ(asks, (std::vector<uint32_t>{500, 1250, 2380, 4070}));
  // A non-zero window resets the wait.
  ASSERT_EQ(s.v.Input(5000, Ack(0, 0, 0, 4), PacketKind::kRegular, false), 0);
  s.v.Flush(5000, FlushKind::kAck);
  EXPECT_EQ(s.v.probe_wait, 0u);
  EXPECT_EQ(s.v.ts_probe, 0u);
}

TEST(Vrn, DeadLink) {
  for (uint32_t limit : {kDeadLink, 0xFFFFFFFFu}) {
    Single s;
    s.v.nocwnd = 1;
    s.v.dead_link = limit;
    ASSERT_EQ(s.v.Send(Bytes{1}), 0);
    uint32_t t = 0;
    for (int xmit = 1; xmit <= 25; xmit++) {
      s.v.Flush(t, FlushKind::kFull);
      uint32_t xm = s.v.snd_buf.Peek()->xmit;
      ASSERT_EQ(xm, uint32_t(xmit));
      EXPECT_EQ(s.v.state, (limit == kDeadLink && xmit >= 20) ? 0xFFFFFFFFu : 0u) << xmit;
      t = s.v.snd_buf.Peek()->resendts;
    }
  }
}

TEST(Vrn, CongestionWindowStartsClosed) {
  Single s;
  ASSERT_EQ(s.v.Send(Bytes{1}), 0);
  s.v.Flush(0, FlushKind::kFull);
  EXPECT_TRUE(s.out.empty());
  EXPECT_EQ(s.v.cwnd, 1u);
  s.v.Flush(1, FlushKind::kFull);
  EXPECT_EQ(s.out.size(), 1u);
}

TEST(Vrn, PingFrameIsAnsweredAndTimed) {
  Single a, b;
  // b has delivered 3 segments from a; a acknowledged them all.
  a.v.snd_una = a.v.snd_nxt = 3;
  b.v.rcv_nxt = 3;
  Bytes ping = Seg({kConv, kCmdPush, 0, a.v.WndUnused(), 500, a.v.snd_una - 1, a.v.rcv_nxt, 0});
  uint64_t repeats = DefaultSnmp().RepeatSegs.load();
  ASSERT_EQ(b.v.Input(520, ping, PacketKind::kRegular, true), 0);
  EXPECT_EQ(DefaultSnmp().RepeatSegs.load(), repeats + 1);
  EXPECT_EQ(b.v.PeekSize(), -1);
  ASSERT_EQ(b.out.size(), 1u);
  auto h = Headers(b.out[0]);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].cmd, kCmdAck);
  EXPECT_EQ(h[0].sn, 2u);
  EXPECT_EQ(h[0].ts, 500u);
  ASSERT_EQ(a.v.Input(540, b.out[0], PacketKind::kRegular, false), 0);
  EXPECT_EQ(a.v.rx_srtt, 40);
  EXPECT_EQ(a.v.snd_una, 3u);
}

TEST(Vrn, RttEstimate) {
  Single s;
  s.v.interval = 10;
  struct Step {
    int32_t rtt, srtt, var;
    uint32_t rto;
  };
  // 100: var 50; 60: srtt 95, 60 < 95-50? no -> var += (40-50)>>2 = 47 (-3 floor);
  // 20: srtt 95+(-75>>3)=85, 20 < 85-47 -> var += (75-47)>>5 = 47+0.
  const std::vector<Step> steps = {{100, 100, 50, 300}, {60, 95, 47, 283}, {20, 85, 47, 273}};
  uint32_t sn = 0;
  for (const Step& st : steps) {
    s.v.snd_nxt = sn + 1;  // the ack need not match a segment to sample
    ASSERT_EQ(s.v.Input(1000, Ack(sn, 1000 - st.rtt, s.v.snd_una), PacketKind::kRegular, false), 0);
    EXPECT_EQ(s.v.rx_srtt, st.srtt);
    EXPECT_EQ(s.v.rx_rttvar, st.var);
    EXPECT_EQ(s.v.rx_rto, st.rto);
  }
  // A rebuilt datagram gives no sample.
  ASSERT_EQ(s.v.Input(1000, Ack(0, 0, 0), PacketKind::kRebuilt, false), 0);
  EXPECT_EQ(s.v.rx_srtt, 85);
}

// The peer picks the timestamp an ACK echoes: one far in the past (or ahead)
// is no sample, and the estimate stays where the honest samples put it.
TEST(Vrn, AckTimestampsOutsideTheWindowGiveNoSample) {
  Single s;
  s.v.interval = 10;
  s.v.snd_nxt = 1;
  const uint32_t now = 5000000;
  ASSERT_EQ(s.v.Input(now, Ack(0, now - 100, 0), PacketKind::kRegular, false), 0);
  ASSERT_EQ(s.v.rx_srtt, 100);
  ASSERT_EQ(s.v.rx_rto, 300u);
  for (uint32_t ts : {now - 0x7fffffffu, now - kRttSampleMax - 1, now - 0x40000000u, now + 1, now + 0x7fffffffu}) {
    ASSERT_EQ(s.v.Input(now, Ack(0, ts, 0), PacketKind::kRegular, false), 0);
    EXPECT_EQ(s.v.rx_srtt, 100) << ts;
    EXPECT_EQ(s.v.rx_rttvar, 50) << ts;
    EXPECT_EQ(s.v.rx_rto, 300u) << ts;
  }
  // The window's edge still counts.
  ASSERT_EQ(s.v.Input(now, Ack(0, now - kRttSampleMax, 0), PacketKind::kRegular, false), 0);
  EXPECT_GT(s.v.rx_srtt, 100);
  EXPECT_EQ(s.v.rx_rto, kRtoMax);
}

// Two blocks over a link with scripted loss and a fixed one-way delay.
class TwoBlocks {
 public:
  struct Direction {
    std::deque<std::pair<uint32_t, Bytes>> q;
    std::function<bool(const Bytes&)> drop = [](const Bytes&) { return false; };
    uint64_t bytes = 0;
  };

  TwoBlocks(uint32_t start_ms, uint32_t start_sn, uint32_t delay) : now_(start_ms), delay_(delay) {
    for (Vrn* v : {&a, &b}) {
      v->snd_una = v->snd_nxt = v->rcv_nxt = start_sn;
      v->NoDelay(1, 10, 1, 1);
      v->WndSize(128, 128);
    }
  }

  void Run(uint32_t ms) {
    for (uint32_t i = 0; i < ms; i++) {
      now_++;
      Deliver(ab, b);
      Deliver(ba, a);
      a.Update(now_);
      b.Update(now_);
    }
  }
  uint32_t Now() const { return now_; }

  Direction ab, ba;
  Vrn a{kConv, [this](const uint8_t* p, size_t n) { Emit(ab, p, n); }};
  Vrn b{kConv, [this](const uint8_t* p, size_t n) { Emit(ba, p, n); }};

 private:
  void Emit(Direction& d, const uint8_t* p, size_t n) {
    Bytes dg(p, p + n);
    d.bytes += n;
    if (!d.drop(dg)) d.q.emplace_back(now_ + delay_, std::move(dg));
  }
  void Deliver(Direction& d, Vrn& to) {
    while (!d.q.empty() && !Before(now_, d.q.front().first)) {
      Bytes dg = std::move(d.q.front().second);
      d.q.pop_front();
      ASSERT_EQ(to.Input(now_, dg, PacketKind::kRegular, true), 0);
    }
  }
  uint32_t now_;
  uint32_t delay_;
};

std::vector<Bytes> Drain(Vrn& v) {
  std::vector<Bytes> out;
  while (v.PeekSize() >= 0) {
    Bytes m(v.PeekSize());
    EXPECT_EQ(v.Recv(m), int(m.size()));
    out.push_back(std::move(m));
  }
  return out;
}

// Counters and clock start just below 2^32, so both wrap during the run.
TEST(VrnPair, LossyLinkDeliversInOrderAcrossTheWrap) {
  for (int loss : {0, 10, 30}) {
    TwoBlocks t(0xFFFFFC00u, 0xFFFFFFF0u, 20);
    std::mt19937 rng(loss + 1);
    t.ab.drop = [&](const Bytes&) { return int(rng() % 100) < loss; };
    t.ba.drop = [&](const Bytes&) { return int(rng() % 100) < loss; };
    std::vector<Bytes> sent, got;
    for (int i = 0; i < 400; i++) {
      Bytes m(1 + rng() % 3000);
      for (auto& c : m) c = uint8_t(rng());
      ASSERT_EQ(t.a.Send(m), 0);
      sent.push_back(std::move(m));
      t.Run(5);
      for (auto& m2 : Drain(t.b)) got.push_back(std::move(m2));
    }
    for (int i = 0; i < 3000 && got.size() < sent.size(); i++) {
      t.Run(10);
      for (auto& m2 : Drain(t.b)) got.push_back(std::move(m2));
    }
    ASSERT_EQ(got.size(), sent.size()) << "loss " << loss;
    EXPECT_TRUE(got == sent) << "loss " << loss;
    EXPECT_FALSE(Before(t.a.snd_nxt, 0x10u)) << "sequence numbers wrapped";
    EXPECT_LT(t.Now(), 0x100000u);  // and so did the clock
  }
}

// A lost segment with fast resend 1 comes back before its time-out.
TEST(VrnPair, ScriptedLossRecoveredByFastResend) {
  TwoBlocks t(1000, 0, 50);
  bool dropped = false;
  t.ab.drop = [&](const Bytes& d) {
    auto h = Headers(d);
    if (!dropped && !h.empty() && h[0].cmd == kCmdPush && h[0].sn == 0) {
      dropped = true;
      return true;
    }
    return false;
  };
  ASSERT_EQ(t.a.Send(Bytes{1}), 0);
  t.Run(1);
  ASSERT_EQ(t.a.Send(Bytes{2}), 0);
  t.Run(175);  // the ack of 1 is back at ~1111 and resends 0 before its 1201 time-out
  EXPECT_EQ(t.a.timedOutSegs, 0u);
  EXPECT_GE(t.a.resentSegs, 1u);
  EXPECT_EQ(Drain(t.b), (std::vector<Bytes>{{1}, {2}}));
}

}  // namespace
}  // namespace velkor::transport::vrn
