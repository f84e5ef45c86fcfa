#include "tun/stack/tcp/tcb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "tun/stack/tcp/testing.h"

namespace velkor::tun::stack::tcp {
namespace {

using namespace std::chrono_literals;
using testing::Capture;
using testing::Wire;

constexpr Seq kPeerIss = 1000;
constexpr Seq kOurIss = 5000;

// What a receiving peer holds: the in-order point and the runs above it.
struct PeerRx {
  Seq nxt = kOurIss + 1;
  std::vector<SackBlock> held;  // sorted, merged
  SackBlock last;               // the latest arrival's run

  void Take(Seq s, Seq e) {
    if (SeqLE(e, nxt)) return;
    if (SeqLT(s, nxt)) s = nxt;
    held.push_back({s, e});
    std::sort(held.begin(), held.end(), [](const SackBlock& a, const SackBlock& b) { return SeqLT(a.start, b.start); });
    std::vector<SackBlock> merged;
    for (auto b : held) {
      if (!merged.empty() && SeqLE(b.start, merged.back().end)) merged.back().end = SeqMax(merged.back().end, b.end);
      else merged.push_back(b);
    }
    held.clear();
    for (auto b : merged) {
      if (SeqLE(b.start, nxt)) nxt = SeqMax(nxt, b.end);
      else held.push_back(b);
    }
    last = {s, e};
  }
  // SACK blocks: the run holding the latest arrival first (RFC 2018), then
  // the highest others.
  uint8_t Blocks(Segment& seg) const {
    uint8_t n = 0;
    for (auto& b : held) {
      if (SeqLE(b.start, last.start) && SeqLT(last.start, b.end)) seg.sack[n++] = b;
    }
    for (auto it = held.rbegin(); it != held.rend() && n < 3; ++it) {
      if (n == 1 && *it == seg.sack[0]) continue;
      seg.sack[n++] = *it;
    }
    seg.sack_count = n;
    return n;
  }
};

// A trace fixture: the test plays the peer by hand against one block that
// accepted the peer's SYN.
class Trace : public ::testing::Test {
  public:
  void Open(bool sack = true, bool ts = true, bool wscale = true, uint16_t peer_window = 65535) {
    Segment syn;
    syn.src_port = 40000;
    syn.dst_port = 80;
    syn.seq = kPeerIss;
    syn.flags = kSyn;
    syn.window = peer_window;
    syn.mss = 1460;
    if (wscale) syn.wscale = 7;
    syn.sack_permitted = sack;
    if (ts) syn.ts = Timestamps{100, 0};
    tcb = Tcb::Accept(cfg, syn, kOurIss, now);
    auto out = Poll();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0]->seg.flags, kSyn | kAck);
    Segment ack = Peer(kAck);
    ack.window = peer_window;
    tcb->Input(now, ack);
    ASSERT_EQ(tcb->state(), State::kEstablished);
    peer_wscale = wscale ? 7 : 0;
    Poll();
  }
  // A segment from the peer at its current sequence, acknowledging what we sent.
  Segment Peer(uint8_t flags, std::span<const uint8_t> data = {}) {
    Segment s;
    s.src_port = 40000;
    s.dst_port = 80;
    s.seq = peer_seq;
    s.ack = peer_ack;
    s.flags = flags;
    s.window = 65535;
    s.payload = data;
    if (ts_on) s.ts = Timestamps{ts_val++, ts_ecr};
    return s;
  }
  std::vector<std::unique_ptr<Wire>> Poll() {
    tcb->Poll(now, cap);
    auto out = cap.Take();
    for (auto& w : out) {
      if (w->seg.ts) ts_ecr = w->seg.ts->val;
    }
    return out;
  }
  // Runs timers up to now + d in 1 ms steps; returns everything sent.
  std::vector<std::unique_ptr<Wire>> Advance(Duration d) {
    std::vector<std::unique_ptr<Wire>> all;
    Time end = now + d;
    while (now < end) {
      auto at = tcb->PollAt();
      if (!at || *at > end) {
        now = end;
      } else {
        now = std::max(now, *at);
      }
      for (auto& w : Poll()) all.push_back(std::move(w));
      if (!at) break;
    }
    now = end;
    return all;
  }
  void Deliver(const Segment& s) {
    tcb->Input(now, s);
    peer_seq += s.SeqLen();
  }
  std::vector<uint8_t> Queue(size_t n) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 31);
    EXPECT_EQ(tcb->Send(d).Value(), n);
    return d;
  }

  Config cfg;
  Time now = 10s;
  std::unique_ptr<Tcb> tcb;
  Capture cap;
  Seq peer_seq = kPeerIss + 1;
  Seq peer_ack = kOurIss + 1;
  bool ts_on = true;
  uint32_t ts_val = 200;
  uint32_t ts_ecr = 0;
  uint8_t peer_wscale = 7;

  // The peer as a receiver for recovery traces: every data segment that
  // gets through is acknowledged at once, with SACK blocks when SACK is on.
  // drop(seq, nth transmission) says which the link loses. The clock stands
  // still, so no timer fires: what is recovered is recovered from ACKs.
  // Returns each data transmission (seq, length) in order.
  std::vector<std::pair<Seq, uint32_t>> Exchange(const std::function<bool(Seq, int)>& drop, bool sack = true) {
    std::vector<std::pair<Seq, uint32_t>> log;
    std::map<Seq, int> times;
    std::deque<std::unique_ptr<Wire>> q;
    for (auto& w : Poll()) q.push_back(std::move(w));
    for (int i = 0; i < 100000 && !q.empty(); ++i) {
      auto w = std::move(q.front());
      q.pop_front();
      const Segment& seg = w->seg;
      if (seg.payload.empty()) continue;
      uint32_t len = static_cast<uint32_t>(seg.payload.size());
      log.push_back({seg.seq, len});
      if (drop(seg.seq, ++times[seg.seq])) continue;
      rx.Take(seg.seq, seg.seq + len);
      peer_ack = rx.nxt;
      Segment a = Peer(kAck);
      if (sack) rx.Blocks(a);
      tcb->Input(now, a);
      for (auto& o : Poll()) q.push_back(std::move(o));
    }
    return log;
  }
  static int Count(const std::vector<std::pair<Seq, uint32_t>>& log, Seq seq) {
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](auto& p) { return p.first == seq; }));
  }

  PeerRx rx;
};

TEST_F(Trace, SynAckCarriesNegotiatedOptions) {
  struct Case {
    bool sack, ts, wscale;
  };
  for (Case c : {Case{true, true, true}, Case{false, false, false}, Case{true, false, true}}) {
    Segment syn;
    syn.src_port = 1;
    syn.dst_port = 2;
    syn.seq = 7;
    syn.flags = kSyn;
    syn.mss = 1400;
    if (c.wscale) syn.wscale = 2;
    syn.sack_permitted = c.sack;
    if (c.ts) syn.ts = Timestamps{55, 0};
    auto t = Tcb::Accept(cfg, syn, 99, now);
    t->Poll(now, cap);
    auto out = cap.Take();
    ASSERT_EQ(out.size(), 1u);
    const Segment& sa = out[0]->seg;
    EXPECT_EQ(sa.flags, kSyn | kAck);
    EXPECT_EQ(sa.seq, 99u);
    EXPECT_EQ(sa.ack, 8u);
    EXPECT_EQ(sa.mss, 1460);
    EXPECT_EQ(sa.wscale.has_value(), c.wscale);
    if (c.wscale) {
      EXPECT_EQ(*sa.wscale, 8);  // 8 MiB maximum receive buffer
    }
    EXPECT_EQ(sa.sack_permitted, c.sack);
    ASSERT_EQ(sa.ts.has_value(), c.ts);
    if (c.ts) {
      EXPECT_EQ(sa.ts->ecr, 55u);
    }
    EXPECT_EQ(t->send_mss(), c.ts ? 1388u : 1400u);
  }
}

TEST_F(Trace, SynAckRetransmitsWithBackoffThenTimesOut) {
  Segment syn;
  syn.src_port = 1;
  syn.dst_port = 2;
  syn.seq = 7;
  syn.flags = kSyn;
  tcb = Tcb::Accept(cfg, syn, 99, now);
  Poll();
  std::vector<Time> sent;
  for (int i = 0; i < 10 && tcb->state() != State::kClosed; ++i) {
    for (auto& w : Advance(*tcb->PollAt() - now)) {
      if (w->seg.Has(kSyn)) sent.push_back(now);
    }
  }
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[1] - sent[0], 2s);
  EXPECT_EQ(sent[2] - sent[1], 4s);
  EXPECT_EQ(tcb->state(), State::kClosed);
  EXPECT_TRUE(tcb->error().SameAs(ErrTimedOut()));
}

TEST_F(Trace, DataBothWaysWithDelayedAck) {
  Open();
  const uint8_t a[100] = {1}, b[100] = {2};
  Deliver(Peer(kAck | kPsh, a));
  EXPECT_TRUE(Poll().empty());  // one segment: the ACK waits
  auto out = Advance(40ms);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->seg.ack, peer_seq);
  Deliver(Peer(kAck, a));
  Deliver(Peer(kAck, b));
  out = Poll();
  ASSERT_EQ(out.size(), 1u);  // two segments: at once
  EXPECT_EQ(out[0]->seg.ack, peer_seq);
  uint8_t buf[400];
  EXPECT_EQ(tcb->Recv(buf).Value(), 300u);
  EXPECT_EQ(buf[200], 2);

  auto data = Queue(5000);
  out = Poll();
  size_t total = 0;
  for (auto& w : out) {
    EXPECT_LE(w->seg.payload.size(), tcb->send_mss());
    EXPECT_TRUE(std::equal(w->seg.payload.begin(), w->seg.payload.end(), data.begin() + total));
    total += w->seg.payload.size();
  }
  EXPECT_EQ(total, 5000u);
  EXPECT_TRUE(out.back()->seg.Has(kPsh));
}

// With a reader about to read, the ACK a merged segment calls for leaves
// with the read; from a task that delivers in batches, the ACK of
// one-segment packets waits for the batch's end. Either waits 5 ms at most.
// Otherwise every second segment is acknowledged at once, as before.
TEST_F(Trace, AckLeftToAReadOrABatchEnd) {
  struct Case {
    const char* name;
    bool reader, batch;
    size_t segments, size;  // two of the same size
    bool read;
    size_t acks_at_once;
  };
  const Case cases[] = {
      {"merged, read", true, false, 2, 4 * 1460, true, 0},
      {"merged, no read", true, false, 2, 4 * 1460, false, 0},
      {"merged, no reader", false, false, 2, 4 * 1460, false, 1},
      {"merged, batch", false, true, 2, 4 * 1460, false, 1},
      {"one segment each, reader", true, false, 2, 1000, false, 1},
      {"one segment each, batch never ends", false, true, 2, 1000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcb.reset();
    peer_seq = kPeerIss + 1;
    peer_ack = kOurIss + 1;
    Open();
    std::vector<uint8_t> d(c.size, 7);
    tcb->SetReaderWaiting(c.reader);
    tcb->SetAcksAtBatchEnd(c.batch);
    for (size_t i = 0; i < c.segments; ++i) Deliver(Peer(kAck, d));
    auto out = Poll();
    ASSERT_EQ(out.size(), c.acks_at_once);
    if (c.acks_at_once) continue;
    if (c.read) {
      std::vector<uint8_t> b(c.size);
      ASSERT_EQ(tcb->Recv(b).Value(), c.size);
      out = Poll();
    } else {
      EXPECT_TRUE(Advance(4900us).empty());
      out = Advance(100us);
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->seg.ack, peer_seq);
  }
}

TEST_F(Trace, RetransmissionTimeoutGoesBackAndBacksOff) {
  Open();
  Queue(10 * 1388);
  auto first = Poll();
  ASSERT_EQ(first.size(), 10u);  // initial window of ten segments
  peer_ack = kOurIss + 1 + 1388;
  Deliver(Peer(kAck));  // gives an RTT sample near zero: RTO at its floor
  Poll();
  auto out = Advance(kMinRto);
  ASSERT_EQ(out.size(), 1u);  // the window collapsed to one segment
  EXPECT_EQ(out[0]->seg.seq, kOurIss + 1 + 1388);
  EXPECT_EQ(tcb->congestion().cwnd, tcb->send_mss());
  out = Advance(2 * kMinRto - 1ms);
  EXPECT_TRUE(out.empty());
  out = Advance(1ms);  // doubled
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->seg.seq, kOurIss + 1 + 1388);
  EXPECT_EQ(tcb->retransmits(), 2u);
}

TEST_F(Trace, FastRetransmitOnThreeDuplicateAcks) {
  ts_on = false;
  Open(/*sack=*/false, /*ts=*/false);
  Queue(10 * 1460);
  ASSERT_EQ(Poll().size(), 10u);
  peer_ack = kOurIss + 1 + 1460;
  Deliver(Peer(kAck));
  Poll();
  for (int i = 0; i < 2; ++i) {
    Deliver(Peer(kAck));
    EXPECT_TRUE(Poll().empty());
  }
  Deliver(Peer(kAck));
  auto out = Poll();
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out[0]->seg.seq, kOurIss + 1 + 1460);
  EXPECT_TRUE(tcb->congestion().in_recovery);
  // A partial ACK sends the next hole at once.
  peer_ack = kOurIss + 1 + 3 * 1460;
  Deliver(Peer(kAck));
  out = Poll();
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out[0]->seg.seq, peer_ack);
  peer_ack = kOurIss + 1 + 10 * 1460;
  Deliver(Peer(kAck));
  EXPECT_FALSE(tcb->congestion().in_recovery);
}

TEST_F(Trace, SackRecoveryResendsOnlyTheHoles) {
  Open();
  const uint32_t m = 1388;
  Queue(10 * m);
  ASSERT_EQ(Poll().size(), 10u);
  Seq base = kOurIss + 1;
  // Segments 1 and 4 lost; the peer SACKs the rest as it arrives.
  peer_ack = base + m;
  Deliver(Peer(kAck));
  auto sack = [&](std::initializer_list<SackBlock> blocks) {
    Segment s = Peer(kAck);
    for (auto b : blocks) s.sack[s.sack_count++] = b;
    Deliver(s);
    return Poll();
  };
  EXPECT_TRUE(sack({{base + 2 * m, base + 3 * m}}).empty());
  EXPECT_TRUE(sack({{base + 2 * m, base + 4 * m}}).empty());
  auto out = sack({{base + 5 * m, base + 6 * m}, {base + 2 * m, base + 4 * m}});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0]->seg.seq, base + m);  // the first hole, at once
  for (auto& w : sack({{base + 5 * m, base + 8 * m}, {base + 2 * m, base + 4 * m}})) out.push_back(std::move(w));
  // Each hole once; beyond them only the one rescue segment that ends at
  // the highest unsacked byte. Nothing the peer holds goes again.
  std::vector<Seq> resent;
  for (auto& w : out) {
    Seq s = w->seg.seq, e = s + static_cast<uint32_t>(w->seg.payload.size());
    if (s == base + m || s == base + 4 * m) {
      resent.push_back(s);
    } else {
      EXPECT_EQ(e, base + 10 * m) << s - base;
    }
  }
  EXPECT_EQ(resent, (std::vector<Seq>{base + m, base + 4 * m}));
}

TEST_F(Trace, ZeroWindowIsProbedUntilItOpens) {
  Open();
  Queue(3000);
  Poll();
  Segment z = Peer(kAck);
  peer_ack = kOurIss + 1 + 3000;
  z.ack = peer_ack;
  z.window = 0;
  Deliver(z);
  Queue(1000);
  EXPECT_TRUE(Poll().empty());
  auto out = Advance(kMinRto);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->seg.seq, peer_ack - 1);
  EXPECT_TRUE(out[0]->seg.payload.empty());
  out = Advance(2 * kMinRto);  // backed off
  ASSERT_EQ(out.size(), 1u);
  Segment open = Peer(kAck);
  open.window = 100;
  Deliver(open);
  out = Poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->seg.payload.size(), 1000u);  // 100 << 7 fits it all
  EXPECT_FALSE(tcb->PollAt() && *tcb->PollAt() < now + kMinRto);  // persist stopped; RTO armed
}

// A read sends a window update only when the window the peer knows has run
// below half of what could be offered; otherwise the next ACK carries it.
TEST_F(Trace, ReadSendsAWindowUpdateOnlyWhenThePeersWindowRanLow) {
  struct Case {
    size_t segments;  // 1,000-byte segments queued unread (buffer 16,384)
    bool update;
  } cases[] = {{4, false}, {8, false}, {9, true}, {16, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segments);
    cfg.rcvbuf = {4096, 16384, 16384};
    cfg.moderate_rcvbuf = false;
    cap.Take();
    peer_seq = kPeerIss + 1;
    peer_ack = kOurIss + 1;
    Open();
    std::vector<uint8_t> d(1000, 7);
    for (size_t i = 0; i < c.segments; ++i) Deliver(Peer(kAck, d));
    auto acks = Advance(100ms);  // every ACK owed is out
    ASSERT_FALSE(acks.empty());
    std::vector<uint8_t> buf(c.segments * 1000);
    ASSERT_EQ(tcb->Recv(buf).Value(), buf.size());
    auto out = Poll();
    ASSERT_EQ(out.size(), c.update ? 1u : 0u);
    if (c.update) {
      EXPECT_GT(out[0]->seg.window, acks.back()->seg.window);
    }
  }
}

TEST_F(Trace, KeepaliveProbesEveryFifteenSecondsThenResets) {
  Open();
  tcb->SetKeepalive(Keepalive{true, 15s, 15s, 3}, now);
  auto out = Advance(14s);
  EXPECT_TRUE(out.empty());
  out = Advance(1s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->seg.seq, kOurIss);  // snd_una - 1
  // An answer resets the count.
  Deliver(Peer(kAck));
  out = Advance(14999ms);
  EXPECT_TRUE(out.empty());
  std::vector<Time> probes;
  for (int i = 0; i < 5 && tcb->state() != State::kClosed; ++i) {
    for (auto& w : Advance(15s)) {
      if (w->seg.Has(kRst)) EXPECT_EQ(i, 3);
      else probes.push_back(now);
    }
  }
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_EQ(probes[1] - probes[0], 15s);
  EXPECT_EQ(tcb->state(), State::kClosed);
  EXPECT_TRUE(tcb->error().SameAs(ErrTimedOut()));
}

TEST_F(Trace, PassiveCloseAndTimeWait) {
  Open();
  Deliver(Peer(kAck | kFin));
  auto out = Poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->seg.ack, peer_seq);
  EXPECT_EQ(tcb->state(), State::kCloseWait);
  uint8_t b[10];
  EXPECT_TRUE(tcb->Readable());
  EXPECT_EQ(tcb->Recv(b).Value(), 0u);
  tcb->ShutdownWrite();
  out = Poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0]->seg.Has(kFin));
  EXPECT_EQ(tcb->state(), State::kLastAck);
  peer_ack += 1;
  Deliver(Peer(kAck));
  EXPECT_EQ(tcb->state(), State::kClosed);
}

TEST_F(Trace, ActiveCloseStates) {
  // FIN-WAIT-1 -> FIN-WAIT-2 -> TIME-WAIT, and the simultaneous close.
  for (bool simultaneous : {false, true}) {
    peer_seq = kPeerIss + 1;
    peer_ack = kOurIss + 1;
    Open();
    tcb->ShutdownWrite();
    auto out = Poll();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0]->seg.Has(kFin));
    EXPECT_EQ(tcb->state(), State::kFinWait1);
    if (simultaneous) {
      Deliver(Peer(kAck | kFin));  // does not ack our FIN
      EXPECT_EQ(tcb->state(), State::kClosing);
      Poll();
      peer_ack += 1;
      Deliver(Peer(kAck));
    } else {
      peer_ack += 1;
      Deliver(Peer(kAck));
      EXPECT_EQ(tcb->state(), State::kFinWait2);
      Deliver(Peer(kAck | kFin));
    }
    EXPECT_EQ(tcb->state(), State::kTimeWait);
    Poll();
    // A retransmitted FIN is acknowledged again and restarts the wait.
    peer_seq -= 1;
    Advance(30s);
    Deliver(Peer(kAck | kFin));
    out = Poll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->seg.ack, peer_seq);
    Advance(59s);
    EXPECT_EQ(tcb->state(), State::kTimeWait);
    Advance(1s);
    EXPECT_EQ(tcb->state(), State::kClosed);
    EXPECT_FALSE(tcb->error());
  }
}

TEST_F(Trace, ResetInEachState) {
  struct Case {
    const char* name;
    void (*to)(Trace&);
    bool resets;
  };
  Case cases[] = {
      {"established", [](Trace&) {}, true},
      {"fin-wait-1", [](Trace& t) { t.tcb->ShutdownWrite(); t.Poll(); }, true},
      {"fin-wait-2", [](Trace& t) { t.tcb->ShutdownWrite(); t.Poll(); t.peer_ack += 1; t.Deliver(t.Peer(kAck)); }, true},
      {"close-wait", [](Trace& t) { t.Deliver(t.Peer(kAck | kFin)); t.Poll(); }, true},
      {"last-ack", [](Trace& t) { t.Deliver(t.Peer(kAck | kFin)); t.tcb->ShutdownWrite(); t.Poll(); }, true},
      {"time-wait", [](Trace& t) { t.tcb->ShutdownWrite(); t.Poll(); t.peer_ack += 1; t.Deliver(t.Peer(kAck | kFin)); t.Poll(); }, false},
  };
  for (auto& c : cases) {
    peer_seq = kPeerIss + 1;
    peer_ack = kOurIss + 1;
    Open();
    c.to(*this);
    State before = tcb->state();
    // Out of window: ignored. In window but not exact: a challenge ACK.
    Segment far = Peer(kRst);
    far.seq += 1u << 30;
    tcb->Input(now, far);
    EXPECT_EQ(tcb->state(), before) << c.name;
    EXPECT_TRUE(Poll().empty()) << c.name;
    if (before != State::kTimeWait) {
      Segment near = Peer(kRst);
      near.seq += 10;
      tcb->Input(now, near);
      auto out = Poll();
      ASSERT_EQ(out.size(), 1u) << c.name;
      EXPECT_EQ(out[0]->seg.ack, peer_seq) << c.name;
    }
    tcb->Input(now, Peer(kRst));
    if (c.resets) {
      EXPECT_EQ(tcb->state(), State::kClosed) << c.name;
      EXPECT_TRUE(tcb->error().SameAs(ErrConnectionReset())) << c.name;
      uint8_t b[4];
      EXPECT_FALSE(tcb->Send(b).Ok()) << c.name;
    } else {
      // TIME-WAIT ends quietly: the client resets our ACK of its new SYN.
      EXPECT_EQ(tcb->state(), State::kClosed) << c.name;
      EXPECT_FALSE(tcb->error()) << c.name;
    }
  }
}

TEST_F(Trace, SynInEstablishedGetsChallengeAck) {
  Open();
  Segment syn = Peer(kSyn);
  syn.seq = 12345;
  tcb->Input(now, syn);
  auto out = Poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->seg.flags, kAck);
  EXPECT_EQ(tcb->state(), State::kEstablished);
}

TEST_F(Trace, CloseWithUnreadDataResets) {
  Open();
  const uint8_t d[10] = {};
  Deliver(Peer(kAck, d));
  tcb->Close();
  auto out = Poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0]->seg.Has(kRst));
  EXPECT_EQ(tcb->state(), State::kClosed);
}

TEST_F(Trace, OutOfOrderDataIsSackedAndDeliveredWhenTheHoleFills) {
  Open();
  std::vector<uint8_t> d(3000);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i);
  Seq start = peer_seq;
  Segment late = Peer(kAck, std::span(d).subspan(1000, 1000));
  late.seq = start + 1000;
  tcb->Input(now, late);
  auto out = Poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->seg.ack, start);
  ASSERT_EQ(out[0]->seg.sack_count, 1);
  EXPECT_EQ(out[0]->seg.sack[0], (SackBlock{start + 1000, start + 2000}));
  Segment fin = Peer(kAck | kFin, std::span(d).subspan(2000));
  fin.seq = start + 2000;
  tcb->Input(now, fin);
  Poll();
  tcb->Input(now, Peer(kAck, std::span(d).first(1000)));
  out = Poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->seg.ack, start + 3001);
  EXPECT_EQ(out[0]->seg.sack_count, 0);
  EXPECT_EQ(tcb->state(), State::kCloseWait);
  std::vector<uint8_t> got(4000);
  EXPECT_EQ(tcb->Recv(got).Value(), 3000u);
  EXPECT_TRUE(std::equal(d.begin(), d.end(), got.begin()));
}

TEST_F(Trace, OutOfOrderFloodStaysWithinTheReceiveBuffer) {
  // A hostile peer: one-byte segments at random places above a hole. Each
  // piece costs far more than its byte; the queue must stay within the
  // buffer by that real cost.
  cfg.rcvbuf = {4096, 256 << 10, 256 << 10};
  cfg.moderate_rcvbuf = false;
  Open();
  const Seq start = peer_seq;
  const uint32_t span = 60000;  // within the first advertised window
  auto byte_at = [](uint32_t off) { return static_cast<uint8_t>(off * 7 + 3); };
  size_t before = testing::HeapInUse();
  std::mt19937 rng(20261215);
  size_t peak = 0;
  for (int i = 0; i < 100000; ++i) {
    uint32_t off = 1 + static_cast<uint32_t>(rng() % (span - 1));
    uint8_t b = byte_at(off);
    Segment seg = Peer(kAck, std::span(&b, 1));
    seg.seq = start + off;
    tcb->Input(now, seg);
    if (i % 256 == 0) {
      Poll();
      peak = std::max(peak, testing::HeapInUse());
    }
  }
  Poll();
  peak = std::max(peak, testing::HeapInUse());
  EXPECT_LE(tcb->Allocated(), tcb->RcvBufLimit());
  EXPECT_LE(peak - before, tcb->RcvBufLimit() + (64 << 10));
  // The stream survives: the sender fills everything in order.
  std::vector<uint8_t> d(span);
  for (uint32_t i = 0; i < span; ++i) d[i] = byte_at(i);
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(1 << 16);
  for (uint32_t off = 0; off < span; off += 1000) {
    Segment seg = Peer(kAck, std::span(d).subspan(off, 1000));
    seg.seq = start + off;
    tcb->Input(now, seg);
    Poll();
    auto n = tcb->Recv(buf);
    ASSERT_TRUE(n.Ok());
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(n.Value()));
  }
  EXPECT_EQ(got, d);
}

TEST_F(Trace, IdleConnectionHoldsNoBuffers) {
  Open();
  Queue(40000);
  std::vector<uint8_t> in(1000, 7);
  Deliver(Peer(kAck, in));
  for (int i = 0; i < 20 && tcb->BufferedOut() > 0; ++i) {
    for (auto& w : Poll()) peer_ack = SeqMax(peer_ack, w->seg.seq + w->seg.SeqLen());
    Deliver(Peer(kAck));
  }
  std::vector<uint8_t> b(2000);
  EXPECT_EQ(tcb->Recv(b).Value(), 1000u);
  EXPECT_EQ(tcb->BufferedOut(), 0u);
  EXPECT_EQ(tcb->Allocated(), 0u);
}

TEST(Scoreboard, LossEdgeFollowsDupThresh) {
  // RFC 6675 IsLost with DupThresh 3 and a 100-byte MSS: more than 200
  // bytes, or three separate runs, SACKed above a byte make it lost.
  struct Case {
    const char* name;
    std::vector<SackBlock> blocks;
    Seq edge;
  };
  const Case cases[] = {
      {"nothing sacked", {}, 0},
      {"two segments above", {{100, 300}}, 0},
      {"one byte more", {{100, 301}}, 100},
      {"three small runs", {{100, 110}, {200, 210}, {300, 310}}, 100},
      {"two small runs", {{200, 210}, {300, 310}}, 0},
      {"the hole below a long run", {{100, 200}, {300, 600}}, 300},
  };
  for (const Case& c : cases) {
    Scoreboard sb;
    sb.Update(c.blocks, 0, 1000);
    EXPECT_EQ(sb.LostEdge(0, 3, 100), c.edge) << c.name;
  }
  Scoreboard sb;
  const SackBlock b[] = {{100, 200}, {300, 600}};
  sb.Update(b, 0, 1000);
  EXPECT_EQ(sb.SackedIn(150, 350), 100u);
  EXPECT_EQ(sb.SackedIn(0, 100), 0u);
  EXPECT_EQ(sb.LostEdge(400, 3, 100), 400u);  // never below snd_una
}

TEST(Rtt, TimeoutFollowsSamplesWithinFloorAndCeiling) {
  struct Case {
    const char* name;
    std::vector<Duration> samples;
    int backoffs;
    Duration rto;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"before any sample", {}, 0, kInitialRto},
      {"microsecond path takes the floor", {std::chrono::microseconds(80)}, 0, kMinRto},
      {"first sample: srtt + 4 * srtt/2", {milliseconds(100)}, 0, milliseconds(300)},
      {"steady samples shrink the variance", {milliseconds(100), milliseconds(100)}, 0, milliseconds(250)},
      {"back-off doubles", {milliseconds(100)}, 2, milliseconds(1200)},
      {"ceiling", {std::chrono::seconds(50)}, 3, kMaxRto},
  };
  for (const Case& c : cases) {
    RttEstimator r;
    for (auto d : c.samples) r.Sample(d);
    for (int i = 0; i < c.backoffs; ++i) r.Backoff();
    EXPECT_EQ(r.Rto(), c.rto) << c.name;
  }
}

TEST_F(Trace, LimitedTransmitSendsNewDataOnTheFirstTwoDuplicates) {
  struct Case {
    const char* name;
    bool sack;    // negotiated
    bool blocks;  // the duplicates carry SACK blocks
  };
  for (Case c : {Case{"no sack", false, false}, Case{"sack", true, true}, Case{"sack without blocks", true, false}}) {
    SCOPED_TRACE(c.name);
    bool sack = c.blocks;
    peer_seq = kPeerIss + 1;
    peer_ack = kOurIss + 1;
    ts_on = c.sack;
    Open(c.sack, c.sack);
    uint32_t m = tcb->send_mss();
    Queue(20 * m);
    ASSERT_EQ(Poll().size(), 10u);
    Seq base = kOurIss + 1;
    uint64_t cwnd = tcb->congestion().cwnd;
    // The first segment is lost; each later one brings a duplicate ACK.
    for (uint32_t i = 1; i <= 3; ++i) {
      Segment d = Peer(kAck);
      if (sack) {
        d.sack[0] = {base + m, base + (i + 1) * m};
        d.sack_count = 1;
      }
      Deliver(d);
      auto out = Poll();
      if (i < 3) {
        ASSERT_EQ(out.size(), 1u) << i;
        EXPECT_EQ(out[0]->seg.seq, base + (9 + i) * m) << i;  // new data, one segment
        EXPECT_EQ(tcb->congestion().cwnd, cwnd);
        EXPECT_FALSE(tcb->congestion().in_recovery);
      } else {
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0]->seg.seq, base);  // fast retransmit
        EXPECT_TRUE(tcb->congestion().in_recovery);
      }
    }
  }
}

TEST_F(Trace, LostRetransmissionIsFoundFromSacksAndSentAgain) {
  Open();
  uint32_t m = tcb->send_mss();
  Queue(40 * m);
  Seq base = kOurIss + 1;
  // The first segment is lost, and so is its first retransmission. The
  // SACK of data first sent after that retransmission shows it lost.
  auto log = Exchange([&](Seq s, int nth) { return s == base && nth <= 2; });
  EXPECT_EQ(Count(log, base), 3);
  EXPECT_EQ(tcb->lost_retransmits(), 1u);
  EXPECT_EQ(tcb->timeouts(), 0u);
  EXPECT_EQ(tcb->BufferedOut(), 0u);  // all acknowledged without a timer
  EXPECT_FALSE(tcb->congestion().in_recovery);
  // Nothing else went twice.
  for (auto& [seq, len] : log) {
    if (seq != base) {
      EXPECT_EQ(Count(log, seq), 1) << seq - base;
    }
  }
}

TEST_F(Trace, RescueRetransmissionRecoversALostTail) {
  Open();
  uint32_t m = tcb->send_mss();
  Queue(10 * m);  // one window, nothing more to send
  Seq base = kOurIss + 1;
  Seq tail = base + 9 * m;
  // The first and the last segment are lost. Nothing above the last one can
  // be SACKed, so only the once-per-recovery rescue resend finds it.
  auto log = Exchange([&](Seq s, int nth) { return (s == base || s == tail) && nth == 1; });
  EXPECT_EQ(Count(log, base), 2);
  EXPECT_EQ(Count(log, tail), 2);
  EXPECT_EQ(log.size(), 12u);
  EXPECT_EQ(tcb->timeouts(), 0u);
  EXPECT_EQ(tcb->BufferedOut(), 0u);
}

TEST_F(Trace, ProportionalRateReductionSpreadsSendingOverTheRecovery) {
  Open();
  uint32_t m = tcb->send_mss();
  // Grow the window without loss first.
  Queue(200 * m);
  Exchange([](Seq, int) { return false; });
  ASSERT_EQ(tcb->BufferedOut(), 0u);
  ASSERT_GE(tcb->congestion().cwnd / m, 40u);
  struct Case {
    const char* name;
    uint32_t every;  // every n-th segment of the window is lost
  };
  for (Case c : {Case{"one loss", 1000}, Case{"every other segment", 2}}) {
    SCOPED_TRACE(c.name);
    uint64_t w = tcb->congestion().cwnd / m;
    ASSERT_GE(w, 20u);
    Queue(3 * w * m);
    auto flight = Poll();
    ASSERT_GE(flight.size(), w - 1);
    std::vector<Seq> window;
    for (auto& f : flight) window.push_back(f->seg.seq);
    Seq first = window[0];
    Seq hi = flight.back()->seg.seq + m;
    uint64_t fs = tcb->congestion().cwnd;
    // The peer gets the window but the lost ones; what we send meanwhile is
    // counted, not delivered.
    size_t sent = 0, most = 0, acks = 0;
    std::vector<std::pair<size_t, size_t>> progress;  // (segments delivered, sent in recovery)
    bool entered = false;
    uint64_t ssthresh = 0;
    for (size_t i = 1; i < window.size(); ++i) {
      if (i % c.every == 0) continue;
      rx.Take(window[i], window[i] + m);
      peer_ack = rx.nxt;
      Segment a = Peer(kAck);
      rx.Blocks(a);
      Deliver(a);
      auto out = Poll();
      for (auto& o : out) hi = SeqMax(hi, o->seg.seq + static_cast<uint32_t>(o->seg.payload.size()));
      if (tcb->congestion().in_recovery) {
        if (!entered) ssthresh = tcb->congestion().ssthresh;
        entered = true;
        sent += out.size();
        ++acks;
        most = std::max(most, out.size());
        progress.push_back({i, sent});
      }
    }
    ASSERT_TRUE(entered);
    EXPECT_LT(ssthresh, fs);
    // No burst: at most the delivered segment and one more per ACK.
    EXPECT_LE(most, 2u);
    if (c.every > window.size()) {
      // Proportional: about ssthresh / RecoverFS of what was delivered.
      // Counted from the ACK that began it.
      size_t first_ack = progress[0].first;
      double want = static_cast<double>(window.size() - first_ack) * static_cast<double>(ssthresh) / static_cast<double>(fs);
      EXPECT_NEAR(static_cast<double>(sent), want, 2.0) << "acks " << acks;
      // ... from the start, not only once the flight has drained to ssthresh.
      auto [delivered, sent_mid] = progress[progress.size() / 2];
      double want_mid =
          static_cast<double>(delivered - first_ack + 1) * static_cast<double>(ssthresh) / static_cast<double>(fs);
      EXPECT_NEAR(static_cast<double>(sent_mid), want_mid, 2.0);
    } else {
      // Heavy loss: the reduction bound refills towards ssthresh, no further.
      EXPECT_LE(tcb->congestion().cwnd, ssthresh + m);
      EXPECT_GE(tcb->congestion().cwnd + 2 * m, ssthresh);
    }
    // Everything sent so far arrives; recovery ends and the rest drains.
    rx.Take(first, hi);
    peer_ack = rx.nxt;
    Deliver(Peer(kAck));
    EXPECT_FALSE(tcb->congestion().in_recovery);
    Exchange([](Seq, int) { return false; });
    ASSERT_EQ(tcb->BufferedOut(), 0u);
  }
}

TEST_F(Trace, SpuriousTimeoutIsUndoneByTheEchoedTimestamp) {
  struct Case {
    const char* name;
    bool spurious;  // the whole window had arrived
    bool dsack;     // the ACK reports the resend as a duplicate
  };
  // A peer echoes the original's timestamp when its ACK was lost, but the
  // resend's when it was only holding its ACK back; then the D-SACK tells.
  for (Case c : {Case{"original arrived", true, false}, Case{"duplicate reported", true, true},
                 Case{"resend needed", false, false}}) {
    SCOPED_TRACE(c.name);
    peer_seq = kPeerIss + 1;
    peer_ack = kOurIss + 1;
    Open();
    uint32_t m = tcb->send_mss();
    Seq base = kOurIss + 1;
    Queue(20 * m);
    auto flight = Poll();
    ASSERT_EQ(flight.size(), 10u);
    uint32_t original_ts = flight[0]->seg.ts->val;
    uint64_t cwnd = tcb->congestion().cwnd;
    auto out = Advance(tcb->rtt().Rto());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->seg.seq, base);
    EXPECT_EQ(tcb->congestion().cwnd, m);
    now += 1ms;
    Segment a = Peer(kAck);
    if (c.spurious) {
      // The ACK of the whole window was lost or held back; the resend
      // brings it.
      peer_ack = base + 10 * m;
      a = Peer(kAck);
      a.ts->ecr = original_ts;
      if (c.dsack) {
        a.ts->ecr = out[0]->seg.ts->val;
        a.sack[0] = {base, base + m};
        a.sack_count = 1;
      }
    } else {
      peer_ack = base + m;
      a = Peer(kAck);
      a.ts->ecr = out[0]->seg.ts->val;
    }
    Deliver(a);
    out = Poll();
    if (c.spurious) {
      EXPECT_EQ(tcb->spurious_timeouts(), 1u);
      EXPECT_GE(tcb->congestion().cwnd, cwnd);
      // New data after the window, not the window again.
      ASSERT_FALSE(out.empty());
      for (auto& w : out) EXPECT_TRUE(SeqGE(w->seg.seq, base + 10 * m)) << w->seg.seq - base;
    } else {
      EXPECT_EQ(tcb->spurious_timeouts(), 0u);
      EXPECT_LE(tcb->congestion().cwnd, 2u * m);
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out[0]->seg.seq, base + m);  // the go-back continues
    }
  }
}

TEST_F(Trace, AckAfterATimeoutCarriesTheHighestSequenceSent) {
  // The go-back pulls snd_nxt below what the peer holds; an ACK stamped
  // with it would be out of the peer's window and dropped unread, and two
  // sides both going back would never hear each other's ACKs.
  Open();
  uint32_t m = tcb->send_mss();
  Queue(4 * m);
  ASSERT_EQ(Poll().size(), 4u);
  ASSERT_EQ(Advance(tcb->rtt().Rto()).size(), 1u);
  const uint8_t d[10] = {1};
  Deliver(Peer(kAck, d));
  Deliver(Peer(kAck | kPsh, d));  // a second segment: the ACK goes at once
  auto out = Poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0]->seg.payload.empty());
  EXPECT_EQ(out[0]->seg.seq, kOurIss + 1 + 4 * m);
  EXPECT_EQ(out[0]->seg.ack, peer_seq);
}

TEST_F(Trace, HostileAcksNeverCorruptTheSender) {
  // Seeded random ACKs: old and new cumulative points, SACK blocks true,
  // stale, reversed or beyond what was sent, shrinking and zero windows,
  // time moving in jumps. Every segment sent must stay within the queued
  // data and carry its bytes; once the peer behaves, everything arrives.
  Open();
  std::mt19937 rng(7);
  uint32_t m = tcb->send_mss();
  std::vector<uint8_t> data = Queue(300 * m);
  Seq base = kOurIss + 1;
  Seq hi = base, acked = base;
  auto check = [&](std::vector<std::unique_ptr<Wire>> out) {
    EXPECT_LE(out.size(), 4096u);
    for (auto& w : out) {
      const Segment& seg = w->seg;
      if (seg.payload.empty()) continue;
      uint32_t off = seg.seq - base;
      ASSERT_LE(off + seg.payload.size(), data.size());
      ASSERT_TRUE(std::equal(seg.payload.begin(), seg.payload.end(), data.begin() + off));
      hi = SeqMax(hi, seg.seq + static_cast<uint32_t>(seg.payload.size()));
    }
  };
  for (int i = 0; i < 20000 && tcb->state() == State::kEstablished; ++i) {
    check(Advance(std::chrono::microseconds(rng() % 3000)));
    Segment a = Peer(kAck);
    uint32_t sent = hi - acked;
    if (rng() % 128 == 0 && sent > 0) acked += std::min<uint32_t>(sent, rng() % (2 * m));
    a.ack = rng() % 10 == 0 ? acked - rng() % (4 * m) : acked;
    a.window = static_cast<uint16_t>(rng() % 6 == 0 ? 0 : rng() % 2000);
    a.sack_count = static_cast<uint8_t>(rng() % 4);
    for (int k = 0; k < a.sack_count; ++k) {
      Seq st = acked + rng() % (sent + 3 * m);
      a.sack[k] = {st, st + (rng() % 5 == 0 ? -static_cast<int32_t>(rng() % m) : static_cast<int32_t>(rng() % (4 * m)))};
    }
    tcb->Input(now, a);
  }
  ASSERT_EQ(tcb->state(), State::kEstablished);
  // The peer now holds exactly what was acknowledged, and behaves.
  rx = PeerRx{};
  rx.nxt = acked;
  for (int i = 0; i < 200 && tcb->BufferedOut() > 0; ++i) {
    peer_ack = rx.nxt;
    Deliver(Peer(kAck));
    Exchange([](Seq, int) { return false; });
    check(Advance(tcb->rtt().Rto()));
  }
  EXPECT_EQ(tcb->BufferedOut(), 0u);
}

TEST_F(Trace, PawsDropsOldDuplicates) {
  struct Case {
    const char* name;
    int32_t ts_delta;  // against the last timestamp taken
    uint8_t flags;
    Duration idle;
    bool accepted;
  };
  const Case cases[] = {
      {"older data", -5, kAck, 0s, false},
      {"same timestamp", 0, kAck, 0s, true},
      {"newer", 3, kAck, 0s, true},
      {"older reset still resets", -5, kRst, 0s, true},
      {"older after 25 idle days", -5, kAck, std::chrono::hours(25 * 24), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_seq = kPeerIss + 1;
    peer_ack = kOurIss + 1;
    Open();
    const uint8_t d[100] = {7};
    Deliver(Peer(kAck, d));
    uint32_t recent = ts_val - 1;
    Advance(100ms);
    now += c.idle;
    std::span<const uint8_t> payload;
    if (!(c.flags & kRst)) payload = d;
    Segment s = Peer(c.flags, payload);
    s.ts->val = recent + static_cast<uint32_t>(c.ts_delta);
    tcb->Input(now, s);
    auto out = Poll();
    if (c.flags & kRst) {
      EXPECT_EQ(tcb->state(), State::kClosed);
      continue;
    }
    EXPECT_EQ(tcb->BufferedIn(), c.accepted ? 200u : 100u);
    if (!c.accepted) {
      ASSERT_EQ(out.size(), 1u);  // an ACK for the old duplicate
      EXPECT_EQ(out[0]->seg.ack, peer_seq);
    }
  }
}

// Two blocks over a simulated lossy, reordering link deliver both streams
// byte-exact. Seeded, and bounded in steps and simulated time.
struct LinkParams {
  const char* name;
  double loss;
  Duration delay;
  Duration jitter;  // reordering comes from jitter
  bool sack, ts, wscale;
  CongestionKind cc;
  size_t bytes;
  // Simulated time the transfer must finish in (0: any): recovery that
  // leans on time-outs shows here first.
  Duration within{0};
};

class LinkTest : public ::testing::TestWithParam<LinkParams> {};

TEST_P(LinkTest, StreamsArriveByteExact) {
  const LinkParams p = GetParam();
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    std::mt19937 rng(seed);
    Config ca, cb;
    for (Config* c : {&ca, &cb}) {
      c->sack = p.sack;
      c->timestamps = p.ts;
      c->window_scale = p.wscale;
      c->congestion = p.cc;
      c->rcvbuf.def = 256 << 10;
    }
    Time now = 1s;
    std::unique_ptr<Tcb> side[2];
    side[0] = Tcb::Connect(ca, 1111, 80, rng(), now);
    struct Packet {
      Time at;
      int to;
      std::vector<uint8_t> bytes;
    };
    std::vector<Packet> link;
    struct Sink final : SegmentSink {
      std::vector<Packet>* link;
      std::mt19937* rng;
      const LinkParams* p;
      Time* now;
      int to;
      void Send(const Segment& seg) override {
        std::uniform_real_distribution<double> u(0, 1);
        if (u(*rng) < p->loss) return;
        Packet pk{*now + p->delay + Duration(static_cast<int64_t>(u(*rng) * p->jitter.count())), to, {}};
        pk.bytes.resize(seg.WireLen());
        EncodeSegment(seg, pk.bytes);
        link->push_back(std::move(pk));
      }
    };
    Sink to_b, to_a;
    to_b.link = to_a.link = &link;
    to_b.rng = to_a.rng = &rng;
    to_b.p = to_a.p = &p;
    to_b.now = to_a.now = &now;
    to_b.to = 1;
    to_a.to = 0;
    std::vector<uint8_t> stream[2];
    for (int s = 0; s < 2; ++s) {
      stream[s].resize(p.bytes + s * 777);
      for (auto& b : stream[s]) b = static_cast<uint8_t>(rng());
    }
    size_t sent[2] = {0, 0};
    std::vector<uint8_t> got[2];
    bool eof[2] = {false, false};
    std::vector<uint8_t> buf(65536);
    auto app = [&](int s) {
      Tcb* t = side[s].get();
      if (!t || !t->Established()) return;
      while (sent[s] < stream[s].size()) {
        auto n = t->Send(std::span(stream[s]).subspan(sent[s]));
        if (!n.Ok() || n.Value() == 0) break;
        sent[s] += n.Value();
      }
      if (sent[s] == stream[s].size()) t->ShutdownWrite();
      for (int i = 0; i < 64 && t->Readable() && !eof[s]; ++i) {
        auto n = t->Recv(buf);
        ASSERT_TRUE(n.Ok());
        if (n.Value() == 0) {
          eof[s] = true;
          break;
        }
        got[s].insert(got[s].end(), buf.begin(), buf.begin() + n.Value());
      }
    };
    int steps = 0;
    for (; steps < 2000000; ++steps) {
      for (int s = 0; s < 2; ++s) {
        app(s);
        if (side[s]) side[s]->Poll(now, s == 0 ? static_cast<SegmentSink&>(to_b) : to_a);
      }
      auto done = [](State s) { return s == State::kTimeWait || s == State::kClosed; };
      if (eof[0] && eof[1] && done(side[0]->state()) && done(side[1]->state())) break;
      // Next event: the earliest packet or timer.
      std::optional<Time> next;
      for (auto& pk : link) if (!next || pk.at < *next) next = pk.at;
      for (auto& t : side) {
        if (t && t->PollAt() && (!next || *t->PollAt() < *next)) next = t->PollAt();
      }
      if (!next) {
        for (auto& t : side)
          if (t) fprintf(stderr, "state %s err %s out %zu in %zu rec %d cwnd %llu\n", StateName(t->state()), t->error().Text().c_str(), t->BufferedOut(),
                         t->BufferedIn(), t->congestion().in_recovery, (unsigned long long)t->congestion().cwnd);
      }
      ASSERT_TRUE(next.has_value()) << "stalled at step " << steps;
      ASSERT_LT(*next - now, 200s) << "stalled";
      now = std::max(now, *next);
      std::vector<Packet> due;
      for (size_t i = 0; i < link.size();) {
        if (link[i].at <= now) {
          due.push_back(std::move(link[i]));
          link[i] = std::move(link.back());
          link.pop_back();
        } else {
          ++i;
        }
      }
      std::sort(due.begin(), due.end(), [](const Packet& a, const Packet& b) { return a.at < b.at; });
      for (auto& pk : due) {
        auto seg = ParseSegment(pk.bytes);
        ASSERT_TRUE(seg.Ok());
        if (pk.to == 1 && !side[1]) {
          if (seg.Value().flags != kSyn) continue;
          side[1] = Tcb::Accept(cb, seg.Value(), rng(), now);
          continue;
        }
        side[pk.to]->Input(now, seg.Value());
      }
    }
    ASSERT_TRUE(eof[0] && eof[1]) << p.name << " seed " << seed << " got " << got[1].size() << "/"
                                  << stream[0].size() << " and " << got[0].size() << "/" << stream[1].size()
                                  << " states " << StateName(side[0]->state()) << " "
                                  << (side[1] ? StateName(side[1]->state()) : "-");
    if (p.within.count()) {
      EXPECT_LT(now - 1s, p.within) << p.name << " seed " << seed;
    }
    EXPECT_TRUE(got[1] == stream[0]) << p.name;
    EXPECT_TRUE(got[0] == stream[1]) << p.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkTest,
    ::testing::Values(LinkParams{"clean", 0, 5ms, 0ms, true, true, true, CongestionKind::kCubic, 2 << 20},
                      LinkParams{"loss1", 0.01, 5ms, 1ms, true, true, true, CongestionKind::kCubic, 1 << 20},
                      LinkParams{"loss5_reorder", 0.05, 5ms, 8ms, true, true, true, CongestionKind::kCubic, 512 << 10},
                      LinkParams{"loss5_nosack_nots", 0.05, 5ms, 3ms, false, false, false, CongestionKind::kReno, 256 << 10},
                      LinkParams{"lan_loss5", 0.05, 100us, 20us, true, true, true, CongestionKind::kCubic, 4 << 20, 1s},
                      LinkParams{"loss20", 0.2, 2ms, 2ms, true, true, true, CongestionKind::kReno, 64 << 10}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::tun::stack::tcp
