#include "tun/stack/tcp/segment.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "tun/stack/tcp/byte_queue.h"
#include "tun/stack/tcp/reassembly.h"
#include "tun/stack/tcp/recv_queue.h"
#include "tun/stack/tcp/sack.h"

namespace velkor::tun::stack::tcp {
namespace {

std::vector<uint8_t> Encode(const Segment& seg) {
  std::vector<uint8_t> out(seg.WireLen());
  EXPECT_EQ(EncodeSegment(seg, out), out.size());
  return out;
}

TEST(Segment, RoundTripsEveryOption) {
  const uint8_t data[] = {1, 2, 3, 4, 5};
  Segment seg;
  seg.src_port = 40000;
  seg.dst_port = 443;
  seg.seq = 0xfffffff0;
  seg.ack = 77;
  seg.flags = kSyn | kAck;
  seg.window = 29200;
  seg.mss = 1460;
  seg.wscale = 7;
  seg.sack_permitted = true;
  seg.ts = Timestamps{123, 456};
  seg.payload = data;
  auto wire = Encode(seg);
  EXPECT_EQ(wire.size() % 4, 5u % 4);
  auto got = ParseSegment(wire);
  ASSERT_TRUE(got.Ok());
  const Segment& s = got.Value();
  EXPECT_EQ(s.src_port, 40000);
  EXPECT_EQ(s.dst_port, 443);
  EXPECT_EQ(s.seq, 0xfffffff0u);
  EXPECT_EQ(s.ack, 77u);
  EXPECT_EQ(s.flags, kSyn | kAck);
  EXPECT_EQ(s.window, 29200);
  EXPECT_EQ(s.mss, 1460);
  EXPECT_EQ(s.wscale, 7);
  EXPECT_TRUE(s.sack_permitted);
  EXPECT_EQ(s.ts, (Timestamps{123, 456}));
  ASSERT_EQ(s.payload.size(), 5u);
  EXPECT_EQ(s.payload[4], 5);

  Segment ack;
  ack.flags = kAck;
  ack.ts = Timestamps{1, 2};
  ack.sack_count = 3;
  ack.sack[0] = {10, 20};
  ack.sack[1] = {30, 40};
  ack.sack[2] = {0xfffffff0, 5};
  auto w2 = Encode(ack);
  EXPECT_EQ(w2.size(), 20u + 12 + 4 + 24);
  auto g2 = ParseSegment(w2);
  ASSERT_TRUE(g2.Ok());
  EXPECT_EQ(g2.Value().sack_count, 3);
  EXPECT_EQ(g2.Value().sack[2], (SackBlock{0xfffffff0, 5}));
}

TEST(Segment, RejectsMalformedInput) {
  Segment seg;
  seg.flags = kAck;
  seg.mss = 1000;
  auto wire = Encode(seg);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const Error* want;
  };
  std::vector<Case> cases;
  cases.push_back({"short", std::vector<uint8_t>(wire.begin(), wire.begin() + 19), &ErrSegmentTooShort()});
  auto off_small = wire;
  off_small[12] = 4 << 4;
  cases.push_back({"offset below 20", off_small, &ErrBadDataOffset()});
  auto off_big = wire;
  off_big[12] = 15 << 4;
  cases.push_back({"offset past end", off_big, &ErrBadDataOffset()});
  auto bad_len = wire;
  bad_len[21] = 0;  // MSS option length 0
  cases.push_back({"option length 0", bad_len, &ErrBadOption()});
  auto overrun = wire;
  overrun[21] = 9;
  cases.push_back({"option past header", overrun, &ErrBadOption()});
  auto mss_len = wire;
  mss_len[21] = 3;
  cases.push_back({"mss length 3", mss_len, &ErrBadOption()});
  for (auto& c : cases) {
    auto got = ParseSegment(c.bytes);
    ASSERT_FALSE(got.Ok()) << c.name;
    EXPECT_TRUE(got.Err().SameAs(*c.want)) << c.name;
  }
}

TEST(Segment, ChecksumMatchesKnownAndDetectsDamage) {
  // A SYN between 10.0.0.1:1234 and 10.0.0.2:80, checked against a sum
  // worked by hand with the RFC 1071 method.
  const uint8_t src[] = {10, 0, 0, 1}, dst[] = {10, 0, 0, 2};
  Segment seg;
  seg.src_port = 1234;
  seg.dst_port = 80;
  seg.seq = 1;
  seg.flags = kSyn;
  seg.window = 1000;
  auto wire = Encode(seg);
  uint32_t ps = PseudoSum(src, dst, static_cast<uint32_t>(wire.size()));
  SetChecksum(wire, ps);
  // Hand sum: 0a00+0001+0a00+0002+0006+0014 + 04d2+0050+0000+0001+0000+0000+5002+03e8+0000+0000.
  uint32_t hand = 0x0a00 + 0x0001 + 0x0a00 + 0x0002 + 0x0006 + 0x0014 + 0x04d2 + 0x0050 + 0x0001 + 0x5002 + 0x03e8;
  uint16_t want = static_cast<uint16_t>(~FoldSum(hand));
  EXPECT_EQ(wire[16] << 8 | wire[17], want);
  EXPECT_TRUE(ChecksumValid(wire, ps));
  for (size_t i = 0; i < wire.size(); ++i) {
    auto bad = wire;
    bad[i] ^= 0x40;
    EXPECT_FALSE(ChecksumValid(bad, ps)) << i;
  }
  // Odd lengths and the 8-byte fast path agree with a plain 16-bit sum.
  std::vector<uint8_t> bytes(1001);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t n : {0, 1, 2, 7, 8, 9, 15, 16, 17, 1001}) {
    uint32_t plain = 0;
    for (size_t i = 0; i + 1 < n; i += 2) plain += bytes[i] << 8 | bytes[i + 1];
    if (n % 2) plain += bytes[n - 1] << 8;
    EXPECT_EQ(FoldSum(SumBytes(std::span(bytes.data(), n))), FoldSum(plain)) << n;
  }
}

TEST(ByteQueue, AppendsCopiesAndFreesAcrossChunks) {
  ByteQueue q;
  EXPECT_EQ(q.Allocated(), 0u);
  std::vector<uint8_t> in(ByteQueue::kChunk * 2 + 100);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
  q.Append(in);
  EXPECT_EQ(q.Size(), in.size());
  std::vector<uint8_t> out(300);
  EXPECT_EQ(q.CopyOut(ByteQueue::kChunk - 150, out), 300u);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], in[ByteQueue::kChunk - 150 + i]);
  q.Consume(ByteQueue::kChunk + 10);
  EXPECT_EQ(q.Allocated(), 2 * ByteQueue::kChunk);
  EXPECT_EQ(q.CopyOut(0, out), 300u);
  EXPECT_EQ(out[0], in[ByteQueue::kChunk + 10]);
  q.Consume(q.Size());
  EXPECT_EQ(q.Allocated(), 0u);
}

// A segment whose payload follows its header in pieces gets the checksum it
// would get whole, whatever the pieces' lengths (odd ones shift the lanes).
TEST(Segment, ChecksumOverPiecesMatchesTheWholeSegment) {
  std::vector<uint8_t> payload(5000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + 5);
  Segment seg;
  seg.src_port = 443;
  seg.dst_port = 50000;
  seg.flags = kAck;
  seg.ts = Timestamps{1, 2};
  const uint8_t a[] = {10, 0, 0, 1}, b[] = {10, 0, 0, 2};
  const std::vector<std::vector<size_t>> cuts = {{5000}, {1, 4999}, {3, 3, 4994}, {2500, 1, 1, 2498}, {999, 4001}};
  for (const auto& cut : cuts) {
    std::vector<uint8_t> whole = Encode(seg);
    size_t hl = whole.size();
    whole.insert(whole.end(), payload.begin(), payload.end());
    uint32_t ps = PseudoSum(a, b, static_cast<uint32_t>(whole.size()));
    SetChecksum(whole, ps);
    std::vector<uint8_t> header = Encode(seg);
    std::vector<std::span<const uint8_t>> pieces;
    size_t off = 0;
    for (size_t n : cut) {
      pieces.push_back(std::span(payload).subspan(off, n));
      off += n;
    }
    SetChecksum(header, pieces, ps);
    EXPECT_EQ(header[16], whole[16]);
    EXPECT_EQ(header[17], whole[17]);
    // An odd-length start that already holds payload bytes.
    std::vector<uint8_t> longer(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(hl + 1));
    std::vector<std::span<const uint8_t>> rest{std::span(payload).subspan(1)};
    SetChecksum(longer, rest, ps);
    EXPECT_EQ(longer[16] << 8 | longer[17], whole[16] << 8 | whole[17]);
  }
}

// Views of queued bytes cut at chunk edges; none when the bytes are not all
// queued or would need more views than offered.
TEST(ByteQueue, PiecesViewTheQueuedBytesChunkByChunk) {
  ByteQueue q;
  constexpr size_t K = ByteQueue::kChunk;
  std::vector<uint8_t> in(3 * K + 500);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
  q.Append(in);
  q.Consume(100);  // the head no longer at a chunk's start
  struct Case {
    size_t off, n, offered, want;
  } cases[] = {
      {0, 10, 4, 1},           {0, K - 100, 4, 1}, {0, K - 99, 4, 2}, {K - 200, 2 * K, 4, 3},
      {0, 3 * K + 400, 4, 4},  {0, 3 * K + 400, 3, 0}, {10, 3 * K + 391, 4, 0}, {0, 0, 4, 0},
  };
  for (const auto& c : cases) {
    std::array<std::span<const uint8_t>, 4> out{};
    size_t got = q.Pieces(c.off, c.n, std::span(out).first(c.offered));
    ASSERT_EQ(got, c.want) << c.off << " " << c.n;
    if (!got) continue;
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < got; ++i) joined.insert(joined.end(), out[i].begin(), out[i].end());
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), in.begin() + static_cast<std::ptrdiff_t>(100 + c.off),
                           in.begin() + static_cast<std::ptrdiff_t>(100 + c.off + c.n)));
  }
}

// While a hold lasts, chunks the queue gives up stay as they were, even when
// another queue takes blocks from the pool meanwhile; the last release gives
// them back.
TEST(ByteQueue, HeldChunksOutliveConsumeAndClear) {
  constexpr size_t K = ByteQueue::kChunk;
  std::vector<uint8_t> in(2 * K), other(8 * K, 0xEE);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 5 + 1);
  for (bool clear : {false, true}) {
    ByteQueue q;
    q.Append(in);
    std::array<std::span<const uint8_t>, 4> views{};
    ASSERT_EQ(q.Pieces(0, in.size(), views), 2u);
    q.Hold();
    q.Hold();
    if (clear) {
      q.Clear();
    } else {
      q.Consume(in.size() - 1);
    }
    q.Release();  // one hold left
    ByteQueue thief;
    thief.Append(other);
    for (size_t v = 0, at = 0; v < 2; at += views[v].size(), ++v)
      ASSERT_TRUE(std::equal(views[v].begin(), views[v].end(), in.begin() + static_cast<std::ptrdiff_t>(at))) << v;
    q.Release();
    EXPECT_EQ(q.Holds(), 0);
    EXPECT_EQ(q.Allocated(), clear ? 0u : K);
  }
}

// A long stream through a queue that is never empty: the chunk list slides
// and compacts, and every byte comes out in order.
TEST(ByteQueue, SlidingStreamKeepsOrderAndGivesChunksBack) {
  ByteQueue q;
  uint64_t in = 0, out = 0;
  uint32_t rng = 7;
  auto next = [&] { return rng = rng * 1103515245 + 12345, rng >> 8; };
  std::vector<uint8_t> buf(3 * ByteQueue::kChunk);
  for (int round = 0; round < 400; ++round) {
    size_t n = next() % buf.size();
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>((in + i) * 31);
    q.Append(std::span(buf.data(), n));
    in += n;
    size_t take = next() % (q.Size() + 1);
    if (round % 50 == 49) take = q.Size();  // empty now and then
    std::vector<uint8_t> got(take);
    ASSERT_EQ(q.CopyOut(0, got), take);
    for (size_t i = 0; i < take; ++i) ASSERT_EQ(got[i], static_cast<uint8_t>((out + i) * 31)) << round;
    q.Consume(take);
    out += take;
    ASSERT_EQ(q.Size(), in - out);
    // Held chunks cover what is queued, with at most one partly used at each end.
    ASSERT_LE(q.Allocated(), (q.Size() / ByteQueue::kChunk + 2) * ByteQueue::kChunk);
  }
  q.Consume(q.Size());
  EXPECT_EQ(q.Allocated(), 0u);
}

// A reader copying without the owner's lock: the views cover the queued
// bytes in order, appends go on past them, and a clear meanwhile keeps the
// chunks out of the pool (another queue would reuse them) until Unpin.
TEST(RecvQueue, PinnedViewsSurviveAppendsAndClear) {
  RecvQueue q;
  std::vector<uint8_t> in(RecvQueue::kChunk * 2 + 500);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
  q.Append(in);
  q.Consume(100);  // the views start inside a chunk
  q.Pin();
  std::array<std::span<const uint8_t>, 2> two;
  ASSERT_EQ(q.Peek(q.Size(), two), 2u);  // as many pieces as given
  EXPECT_EQ(two[0].size() + two[1].size(), 2 * RecvQueue::kChunk - 100);
  std::array<std::span<const uint8_t>, 8> views;
  size_t k = q.Peek(RecvQueue::kChunk * 2, views), total = 0;
  ASSERT_EQ(k, 3u);
  std::vector<uint8_t> more(RecvQueue::kChunk, 0xEE);
  q.Append(more);
  q.Clear();
  RecvQueue other;  // would get the cleared chunks back from the pool
  for (int i = 0; i < 8; ++i) other.Append(more);
  for (size_t v = 0; v < k; ++v) {
    for (size_t i = 0; i < views[v].size(); ++i) ASSERT_EQ(views[v][i], in[100 + total + i]) << v;
    total += views[v].size();
  }
  EXPECT_EQ(total, RecvQueue::kChunk * 2);
  q.Unpin();
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.Allocated(), 0u);
}

// Large segments with a hold stay in place (one reference each, released
// once read or cleared); small ones, and large ones filling too little of
// their buffer, are copied and packed; the stream comes out in order.
TEST(RecvQueue, HeldSegmentsAreKeptInPlaceAndReleased) {
  struct Owner {
    int refs = 0;
    static void Retain(void* p) { ++static_cast<Owner*>(p)->refs; }
    static void Release(void* p) { --static_cast<Owner*>(p)->refs; }
  } owner;
  std::vector<uint8_t> stream(200000);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 13 + i / 251);
  PayloadHold fits{&owner, Owner::Retain, Owner::Release, 65536};
  PayloadHold roomy{&owner, Owner::Retain, Owner::Release, 4 * 65536};
  struct Step {
    size_t len;
    const PayloadHold* hold;
    bool kept;
  };
  const Step steps[] = {{1000, &fits, false}, {40000, &fits, true}, {3000, nullptr, false},
                        {60000, &roomy, false}, {50000, &fits, true}, {100, &fits, false}};
  RecvQueue q;
  size_t off = 0, kept = 0;
  for (const Step& s : steps) {
    const uint8_t* at = stream.data() + off;
    q.Append(std::span(at, s.len), s.hold);
    off += s.len;
    kept += s.kept;
    ASSERT_EQ(owner.refs, int(kept)) << s.len;
  }
  ASSERT_EQ(q.Size(), off);
  EXPECT_GE(q.Allocated(), 2 * 65536u);
  std::vector<uint8_t> got(off);
  size_t read = 0;
  while (read < off) {
    size_t n = q.CopyOut(std::span(got.data() + read, std::min<size_t>(7777, off - read)));
    q.Consume(n);
    read += n;
    if (read >= 1000 + 40000 + 3000 + 60000) {
      EXPECT_LE(owner.refs, 1);
    }
  }
  EXPECT_EQ(got, std::vector<uint8_t>(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(off)));
  EXPECT_EQ(owner.refs, 0);
  EXPECT_EQ(q.Allocated(), 0u);
  q.Append(std::span(stream.data(), 40000), &fits);
  q.Pin();
  q.Clear();
  EXPECT_EQ(owner.refs, 1);  // a reader may still copy from it
  q.Unpin();
  EXPECT_EQ(owner.refs, 0);
}

// Reassembly against a byte-map reference under random arrivals.
TEST(Reassembly, RandomArrivalsMatchReference) {
  uint32_t rng = 12345;
  auto next = [&] { return rng = rng * 1103515245 + 12345, rng >> 8; };
  for (int round = 0; round < 50; ++round) {
    const Seq base = 0xffff0000u + static_cast<uint32_t>(next() % 0x20000);  // crosses wrap
    const size_t total = 5000;
    std::vector<uint8_t> stream(total);
    for (auto& b : stream) b = static_cast<uint8_t>(next());
    Reassembly r;
    Seq rcv_nxt = base;
    std::vector<uint8_t> got;
    for (int step = 0; step < 400 && got.size() < total; ++step) {
      size_t off = next() % total, len = 1 + next() % 300;
      if (off + len > total) len = total - off;
      Seq seq = base + static_cast<uint32_t>(off);
      if (seq == rcv_nxt || (SeqLT(seq, rcv_nxt) && SeqGT(seq + len, rcv_nxt))) {
        size_t skip = rcv_nxt - seq;
        got.insert(got.end(), stream.begin() + off + skip, stream.begin() + off + len);
        rcv_nxt = seq + static_cast<uint32_t>(len);
        rcv_nxt = r.Pop(rcv_nxt, [&](std::span<const uint8_t> p) { got.insert(got.end(), p.begin(), p.end()); });
      } else if (SeqGT(seq, rcv_nxt)) {
        r.Insert(rcv_nxt, seq, std::span(stream.data() + off, len));
        SackBlock blocks[4];
        uint8_t n = r.SackBlocks(blocks);
        for (uint8_t i = 0; i < n; ++i) {
          ASSERT_TRUE(SeqGT(blocks[i].start, rcv_nxt));
          for (Seq s = blocks[i].start; s != blocks[i].end; ++s) ASSERT_LT(s - base, total);
        }
      }
      ASSERT_EQ(got.size(), rcv_nxt - base);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), stream.begin()));
    }
  }
}

TEST(Scoreboard, MergesAdvancesAndFindsHoles) {
  Scoreboard sb;
  SackBlock b1[] = {{300, 400}};
  EXPECT_TRUE(sb.Update(b1, 100, 1000));
  SackBlock b2[] = {{500, 600}, {400, 450}, {2000, 3000}, {50, 90}};
  EXPECT_TRUE(sb.Update(b2, 100, 1000));  // the last two are bogus and stale
  EXPECT_FALSE(sb.Update(b1, 100, 1000));
  ASSERT_EQ(sb.Ranges().size(), 2u);
  EXPECT_EQ(sb.Ranges()[0], (SackBlock{300, 450}));
  EXPECT_EQ(sb.SackedBytes(), 250u);
  EXPECT_EQ(sb.SackedAbove(420), 130u);
  Seq s, e;
  ASSERT_TRUE(sb.NextHole(100, &s, &e));
  EXPECT_EQ(s, 100u);
  EXPECT_EQ(e, 300u);
  ASSERT_TRUE(sb.NextHole(300, &s, &e));
  EXPECT_EQ(s, 450u);
  EXPECT_EQ(e, 500u);
  EXPECT_FALSE(sb.NextHole(600, &s, &e));
  sb.Advance(320);
  EXPECT_EQ(sb.SackedBytes(), 230u);
  EXPECT_TRUE(sb.IsSacked(320));
  EXPECT_FALSE(sb.IsSacked(460));
}

TEST(Scoreboard, HostileSacksStayBounded) {
  // A peer that SACKs scattered single bytes across a large flight.
  Scoreboard sb;
  std::mt19937 rng(42);
  const Seq una = 0xfff00000u, max = una + 4000000;  // crosses wrap
  for (int i = 0; i < 20000; ++i) {
    SackBlock b[3];
    for (auto& x : b) {
      Seq s = una + 1 + 2 * static_cast<uint32_t>(rng() % 1999000);
      x = {s, s + 1};
    }
    sb.Update(b, una, max);
    ASSERT_LE(sb.Ranges().size(), Scoreboard::kMaxRanges);
  }
  uint64_t sum = 0;
  for (size_t i = 0; i < sb.Ranges().size(); ++i) {
    const SackBlock& r = sb.Ranges()[i];
    sum += r.end - r.start;
    if (i > 0) {
      EXPECT_TRUE(SeqLT(sb.Ranges()[i - 1].end, r.start));
    }
  }
  EXPECT_EQ(sum, sb.SackedBytes());
  // At the cap a block that grows a held range still counts.
  SackBlock r0 = sb.Ranges()[0];
  SackBlock grow[] = {{r0.start - 1, r0.end}};
  EXPECT_TRUE(sb.Update(grow, una, max));
  Seq s, e;
  ASSERT_TRUE(sb.NextHole(una, &s, &e));
  EXPECT_EQ(s, una);
  EXPECT_EQ(e, r0.start - 1);
  EXPECT_EQ(sb.SkipSacked(r0.start), r0.end);
  sb.Advance(max);
  EXPECT_TRUE(sb.Empty());
  EXPECT_EQ(sb.SackedBytes(), 0u);
}

// Out-of-order pieces are counted by what they cost and pruned from the top.
TEST(Reassembly, CostCountsPiecesAndPrunesTheHighest) {
  Reassembly r;
  const uint8_t one = 1;
  for (Seq s = 10; s < 20; s += 2) r.Insert(0, s, std::span(&one, 1));
  EXPECT_EQ(r.Bytes(), 5u);
  EXPECT_GE(r.Cost(), 5 * (1 + Reassembly::kPieceOverhead));
  // Neighbours merge: a byte right after a piece joins it.
  r.Insert(0, 11, std::span(&one, 1));
  EXPECT_EQ(r.Pieces(), 5u);
  // Over a budget the highest pieces go.
  r.Insert(0, 30, std::span(&one, 1), 2 * (1 + Reassembly::kPieceOverhead) + 64);
  EXPECT_LE(r.Cost(), 2 * (1 + Reassembly::kPieceOverhead) + 64);
  SackBlock blocks[4];
  ASSERT_GE(r.SackBlocks(blocks), 1);
  EXPECT_EQ(blocks[0].start, 10u);
}

}  // namespace
}  // namespace velkor::tun::stack::tcp
