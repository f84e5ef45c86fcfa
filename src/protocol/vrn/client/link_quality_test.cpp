/*
 * Drives linkQuality with hand-built segments on a clock moved by hand, so the time limits are hit
 * to the millisecond without sleeping. Rig moves the monotonic time and the pipe clock together,
 * which makes expected values plain arithmetic: an acknowledgement stamped pipe - 30 is a 30 ms
 * round trip. The tests cover copies across legs, stalls and bursts, both kinds of ping, queueing
 * delay, and the limits on memory and on malformed payloads.
 */
#include "protocol/vrn/client/link_quality.h"

#include <gtest/gtest.h>

#include "protocol/vrn/client/client_fuzz.h"

namespace velkor::protocol::vrn::client {
namespace {

using namespace std::chrono_literals;
using common::uuid::UUID;

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}

// One pipe segment: header (conv, cmd, frg, wnd, ts, sn, una, len) and data.
std::vector<uint8_t> seg(uint8_t cmd, uint32_t ts, uint32_t sn, size_t data = 0, uint32_t len = UINT32_MAX) {
  std::vector<uint8_t> b;
  put32(b, 7);
  b.push_back(cmd);
  b.push_back(0);
  b.push_back(0);
  b.push_back(1);
  put32(b, ts);
  put32(b, sn);
  put32(b, 0);
  // UINT32_MAX stands for the true data size; another value is written as given, so a header can
  // claim more than follows it.
  put32(b, len == UINT32_MAX ? uint32_t(data) : len);
  b.resize(b.size() + data, 0xab);
  return b;
}
std::vector<uint8_t> ack(uint32_t ts, uint32_t sn) { return seg(82, ts, sn); }
std::vector<uint8_t> push(uint32_t ts, size_t data = 4) { return seg(81, ts, 1, data); }
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

UUID id(uint32_t n) {
  UUID u;
  // A fixed nonzero byte keeps even id(0) from being the zero id, which observe ignores.
  u.bytes[0] = 0x60;
  for (int i = 0; i < 4; i++) u.bytes[12 + i] = uint8_t(n >> (8 * (3 - i)));
  return u;
}

// A tracker on a hand-moved time, the pipe clock moving with it.
struct Rig {
  // Must not start at zero, because a zero time means "not set" inside linkQuality.
  runtime::MonoTime now{std::chrono::hours(1)};
  uint32_t pipe = 50000;
  // The clock function captures this, so a Rig has to stay where it was built.
  linkQuality q{[this] { return pipe; }};
  void advance(runtime::Duration d) {
    now += d;
    pipe += uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  void see(uint64_t leg, uint32_t packet, const std::vector<uint8_t>& payload = {}) {
    q.observe(leg, payload, now, id(packet));
  }
  // A leg missing from the snapshot reads as all zeros here; use contains to tell whether it is
  // known.
  legLinkStats stats(uint64_t leg) { return q.snapshot(now)[leg]; }
  uint32_t nowMs() const { return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()); }
};

TEST(LinkQuality, CopiesAcrossLegsGotFirstLagMissed) {
  Rig r;
  r.q.addLeg(1, r.now);
  r.q.addLeg(2, r.now);
  r.q.addLeg(3, r.now);
  // Takes legs 1 to 3 past the 500 ms grace, so the first packet is judged on them.
  r.advance(600ms);
  r.q.addLeg(1, r.now);  // already known: its start stays
  r.q.addLeg(5, r.now - 300ms);  // started 300 ms before the packet
  r.see(1, 1);
  r.advance(12ms);
  r.see(2, 1);
  r.see(2, 1);  // the same leg twice counts once
  r.advance(999ms);
  EXPECT_EQ(r.q.pendingCount(), 1u) << "not settled before 1 s";
  r.advance(1ms);
  // The first copy is now 1012 ms old, so snapshot settles the packet: leg 1 was first, leg 2 came
  // 12 ms later and leg 3 missed it.
  auto s = r.q.snapshot(r.now);
  EXPECT_EQ(std::tie(s[1].Got, s[1].First, s[1].Missed, s[1].LagMs), std::make_tuple(1u, 1u, 0u, 0));
  EXPECT_EQ(std::tie(s[2].Got, s[2].First, s[2].Missed, s[2].LagMs), std::make_tuple(1u, 0u, 0u, 12));
  EXPECT_EQ(std::tie(s[3].Got, s[3].Missed), std::make_tuple(0u, 1u));
  EXPECT_EQ(std::tie(s[5].Got, s[5].Missed), std::make_tuple(0u, 0u)) << "a leg younger than 500 ms is not judged";

  // A late copy after settling counts for nothing but its acknowledgements.
  ASSERT_TRUE(r.q.noteLegPing(3, r.pipe - 30, r.now));
  // The timestamp matches leg 3's own ping, so the round trip goes to that leg although the packet
  // was settled long before.
  r.see(3, 1, ack(r.pipe - 30, 9));
  s = r.q.snapshot(r.now);
  EXPECT_EQ(std::tie(s[3].Got, s[3].Missed, s[3].LagMs), std::make_tuple(0u, 1u, 0));
  EXPECT_EQ(s[3].PingMs, 30) << "the leg ping it answers still counts";
  EXPECT_EQ(r.q.takeActual(r.now).n, 0u) << "a settled packet's acks are not session samples";

  // Ten seconds on, the window has moved past it.
  r.advance(10s);
  // The packet was booked in second 3600. It is now second 3611, whose window covers 3602 to 3611.
  s = r.q.snapshot(r.now);
  EXPECT_EQ(s[1].Got + s[2].Got + s[3].Missed, 0u);
  r.q.dropLeg(3);
  EXPECT_FALSE(r.q.snapshot(r.now).contains(3));
}

TEST(LinkQuality, StallThenBurst) {
  Rig r;
  r.q.addLeg(1, r.now);
  r.q.addLeg(2, r.now);
  uint32_t n = 0;
  r.see(1, ++n);
  r.see(2, n);
  // Leg 1 is silent for 250 ms while leg 2 delivers.
  for (int i = 0; i < 5; i++) {
    r.advance(50ms);
    r.see(2, ++n);
  }
  // The gap is 250 ms, over the 200 ms limit, and leg 2 read in between. This packet also opens
  // the burst window as its first.
  r.see(1, ++n);
  auto s = r.stats(1);
  EXPECT_EQ(s.StallMs, 250);
  EXPECT_EQ(s.Bursts, 0u);
  // These are packets two to five, the last one 20 ms into the 30 ms window, so the burst is
  // booked just here.
  for (int i = 0; i < 4; i++) {
    r.advance(5ms);
    r.see(1, ++n);
  }
  s = r.stats(1);
  EXPECT_EQ(std::tie(s.Bursts, s.BurstPkts), std::make_tuple(1u, 5u));
  r.advance(5ms);
  r.see(1, ++n);
  EXPECT_EQ(r.stats(1).BurstPkts, 6u) << "each further packet in the window";
  r.advance(20ms);  // 35 ms after the window opened: closed
  r.see(1, ++n);
  s = r.stats(1);
  EXPECT_EQ(std::tie(s.Bursts, s.BurstPkts), std::make_tuple(1u, 6u));
  EXPECT_EQ(r.stats(2).StallMs, 0) << "a leg alone in its silence has no stall";
}

TEST(LinkQuality, LegPingsAnsweredElsewhereOrLate) {
  Rig r;
  r.q.addLeg(1, r.now);
  r.q.addLeg(2, r.now);
  // Three timestamps from one instant, as a ping is known by its timestamp alone.
  const uint32_t a = r.pipe, b = r.pipe + 1, c = r.pipe + 2;
  ASSERT_TRUE(r.q.noteLegPing(1, a, r.now));
  EXPECT_FALSE(r.q.noteLegPing(2, a, r.now)) << "the same timestamp is outstanding";
  r.q.notePing(c, r.now);
  EXPECT_FALSE(r.q.noteLegPing(1, c, r.now)) << "a session ping holds the timestamp";
  ASSERT_TRUE(r.q.noteLegPing(2, b, r.now));
  r.advance(40ms);
  r.see(2, 1, ack(a, 1));  // leg 1's ping answered on leg 2
  r.advance(2s);
  // Both pings are 2040 ms old. The answer to leg 1's ping came on leg 2 and did not count, so
  // each leg has one loss.
  auto probes = r.q.takeLegProbes(r.now);
  EXPECT_EQ(std::tie(probes[1].rtt.n, probes[1].lost), std::make_tuple(0u, 1u));
  EXPECT_EQ(std::tie(probes[2].rtt.n, probes[2].lost), std::make_tuple(0u, 1u));
  EXPECT_EQ(r.stats(2).PingMs, 0);
  r.see(2, 2, ack(b, 2));  // after 2 s: already counted lost
  EXPECT_TRUE(r.q.takeLegProbes(r.now).empty()) << "the late answer is ignored";
  // The new ping overwrites the entry kept for the lost one.
  EXPECT_TRUE(r.q.noteLegPing(1, a, r.now)) << "a given-up timestamp may be used again";
}

TEST(LinkQuality, LegPingOnItsOwnLeg) {
  Rig r;
  r.q.addLeg(1, r.now);
  const uint32_t ts = r.pipe;
  ASSERT_TRUE(r.q.noteLegPing(1, ts, r.now));
  r.advance(25ms);
  r.see(1, 1, ack(ts, 4));
  EXPECT_EQ(r.stats(1).PingMs, 25);
  auto p = r.q.takeLegProbes(r.now);
  EXPECT_EQ(std::tie(p[1].rtt.n, p[1].rtt.min, p[1].rtt.max, p[1].lost), std::make_tuple(1u, 25.f, 25.f, 0u));
  EXPECT_TRUE(r.q.takeLegProbes(r.now).empty()) << "reset by the take";
  EXPECT_EQ(r.q.takeActual(r.now).n, 0u) << "a leg ping is no session sample";
  r.advance(3s);
  // The sample sits in second 3600, and at 3603 only 3602 and 3603 are read.
  EXPECT_EQ(r.stats(1).PingMs, 0) << "only the last 2 s";
}

TEST(LinkQuality, AcknowledgementsSampledOnce) {
  Rig r;
  r.q.addLeg(1, r.now);
  r.q.addLeg(2, r.now);
  const uint32_t ts = r.pipe;
  r.advance(30ms);
  r.see(1, 1, cat({ack(ts, 5), push(1)}));
  r.see(2, 1, ack(ts + 1, 6));  // a duplicate copy: not sampled
  // Packet 2 is new, so it passes the first-copy check; the pair of sequence number and timestamp
  // is what identifies the repeat.
  r.see(2, 2, ack(ts, 5));      // the same ack in another packet: sampled once
  r.see(2, 3, ack(r.pipe - 20000, 7));  // above 10 s: ignored
  auto a = r.q.takeActual(r.now);
  EXPECT_EQ(std::tie(a.n, a.sum, a.min, a.max), std::make_tuple(1u, 30.f, 30.f, 30.f));
  EXPECT_EQ(r.q.ackedCount(), 1u);
  r.advance(12s);
  (void)r.q.takeActual(r.now);
  EXPECT_EQ(r.q.ackedCount(), 0u) << "forgotten after 12 s";
}

TEST(LinkQuality, SessionPingsNeededOnlyWhenQuiet) {
  Rig r;
  r.q.addLeg(1, r.now);
  EXPECT_TRUE(r.q.needsPing(r.now));
  // Each round has its own packet, timestamp and sequence number, so each gives a new sample and
  // restarts the quiet time.
  for (uint32_t i = 0; i < 10; i++) {
    r.see(1, i + 1, ack(r.pipe - 5, i));
    EXPECT_FALSE(r.q.needsPing(r.now));
    r.advance(100ms);
  }
  // The last sample was 100 ms old when the loop ended, so this reaches exactly 450 ms, where the
  // limit no longer holds.
  r.advance(350ms);
  EXPECT_TRUE(r.q.needsPing(r.now)) << "450 ms without a sample";
  const uint32_t ts = r.pipe;
  r.q.notePing(ts, r.now);
  r.advance(449ms);
  EXPECT_FALSE(r.q.needsPing(r.now));
  r.advance(1ms);
  EXPECT_TRUE(r.q.needsPing(r.now));
  // Unanswered for 2 s: lost once, and its late answer is no sample.
  r.advance(2s);
  EXPECT_EQ(r.q.takeActual(r.now).lost, 1u);
  // The round trip would be 2450 ms, well under the 10 s limit; the answer is refused only because
  // the ping was already given up.
  r.see(1, 100, ack(ts, 99));
  EXPECT_EQ(r.q.takeActual(r.now).n, 0u);
  EXPECT_EQ(r.q.takeActual(r.now).lost, 0u);
}

TEST(LinkQuality, QueueingDelayAboveTheLegsOwnMinimum) {
  Rig r;
  r.q.addLeg(1, r.now);
  r.see(1, 1, push(r.nowMs() - 50));  // one-way 50 ms: the base
  EXPECT_EQ(r.stats(1).QueueMs, 0);
  r.advance(1s);
  r.see(1, 2, push(r.nowMs() - 70));
  r.see(1, 3, push(r.nowMs() - 90));
  // Against the base of 50 ms the two samples are 20 and 40. Their mean is 30, and the minimum is
  // still the 0 of the second before.
  EXPECT_EQ(r.stats(1).QueueMs, 30) << "the newest second's mean over the 30 s minimum";
  r.advance(1s);
  r.see(1, 4, push(r.nowMs() - 10));  // faster than ever: a new minimum
  // The sample is -40 against the base and is itself the new minimum, so nothing is left above it.
  EXPECT_EQ(r.stats(1).QueueMs, 0) << "never negative";
  r.advance(2s);
  EXPECT_EQ(r.stats(1).QueueMs, 0) << "no sample in the last 2 s";
}

TEST(LinkQuality, BoundsAndZeroIds) {
  Rig r;
  r.q.addLeg(1, r.now);
  r.q.observe(1, {}, r.now, UUID{});
  EXPECT_EQ(r.q.pendingCount(), 0u);
  // All packets arrive at one instant, so none is due by age; each one past the cap pushes out the
  // oldest.
  for (uint32_t i = 1; i <= kLinkPendingMax + 3; i++) r.see(1, i);
  EXPECT_EQ(r.q.pendingCount(), kLinkPendingMax);
  EXPECT_EQ(r.q.doneCount(), 3u) << "the oldest were settled early";
}

TEST(LinkQuality, WalkStopsAtBadLengths) {
  Rig r;
  r.q.addLeg(1, r.now);
  const uint32_t ts = r.pipe;
  r.advance(10ms);
  // A length running past the end hides the ack behind it; a cut header is not read.
  auto past = cat({seg(81, 1, 1, 0, 1000), ack(ts, 1)});
  // In 32 bits this length plus the 24-byte header would wrap to 13 and look like a valid step.
  auto wrap = cat({seg(81, 1, 1, 0, UINT32_MAX - 10), ack(ts, 2)});
  auto cut = ack(ts, 3);
  // One byte short of a header.
  cut.resize(23);
  r.see(1, 1, past);
  r.see(1, 2, wrap);
  r.see(1, 3, cut);
  EXPECT_EQ(r.q.takeActual(r.now).n, 0u);
  // Three data bytes put the acknowledgement at offset 27, so this also covers a header that is
  // not aligned.
  r.see(1, 4, cat({push(1, 3), ack(ts, 4)}));
  EXPECT_EQ(r.q.takeActual(r.now).n, 1u) << "a whole walk reaches the ack";
}

// The fuzz entry's seeds, replayed so CI covers them.
TEST(LinkQuality, FuzzSeeds) {
  // Records may claim more than they carry: the second announces 24 bytes and has none, and the
  // entry cuts the length to what is left.
  std::vector<std::vector<uint8_t>> seeds = {
      {},
      {1, 10, 0, 24},
      cat({{1, 5, 0, 48}, ack(100, 1), push(7)}),
      cat({{2, 0, 0xff, 0xff}, seg(81, 1, 1, 0, 0xffffffff)}),
      cat({{0, 250, 0, 24}, seg(82, 990, 3, 0, 0), {3, 1, 0, 30}, seg(81, 2, 2, 0, 6), {1, 2, 3, 4, 5, 6}}),
  };
  // The entry has a single return value, so what matters is that each seed runs to its end.
  for (const auto& s : seeds) EXPECT_EQ(fuzz::fuzz_link_quality(s.data(), s.size()), 0);
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
