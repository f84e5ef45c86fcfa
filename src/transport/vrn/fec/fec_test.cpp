#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "transport/vrn/fec/decoder.h"
#include "transport/vrn/fec/encoder.h"

namespace velkor::transport::vrn::fec {
namespace {

using runtime::milliseconds;
using Frame = std::vector<uint8_t>;

// One sender: datagrams of random payloads through the encoder, with the
// parity frames it returns, all cut from the given header offset on.
struct Sender {
  runtime::FakeClock clock;
  Snmp counters;
  std::unique_ptr<FECEncoder> enc;
  std::mt19937 rng{5};
  size_t offset;

  Sender(int d, int p, size_t header_offset = 0) : offset(header_offset) {
    enc = FECEncoder::New(d, p, header_offset, &clock, &counters);
  }
  // Returns the data frame then its parity frames (from the FEC header on).
  std::vector<Frame> Send(size_t payload, runtime::Duration gap = milliseconds(10)) {
    clock.Advance(gap);
    Frame dg(offset + kFrameHeaderSizePlus2 + payload);
    for (size_t i = offset + kFrameHeaderSizePlus2; i < dg.size(); i++) dg[i] = static_cast<uint8_t>(rng());
    auto parity = enc->Encode(Bytes(dg.data(), dg.size()), milliseconds(500));
    std::vector<Frame> out{Frame(dg.begin() + static_cast<ptrdiff_t>(offset), dg.end())};
    for (auto p : parity) out.emplace_back(p.begin() + static_cast<ptrdiff_t>(offset), p.end());
    return out;
  }
};

uint32_t Id(const Frame& f) { return LoadU32(f.data()); }

TEST(FECEncoder, Construction) {
  EXPECT_EQ(FECEncoder::New(0, 1, 0), nullptr);
  EXPECT_EQ(FECEncoder::New(1, 0, 0), nullptr);
  EXPECT_EQ(FECEncoder::New(200, 57, 0), nullptr);
  auto e = FECEncoder::New(10, 3, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->paws(), 4294967287u);
}

TEST(FECEncoder, IdsWrapAtPaws) {
  Sender s(10, 3);
  s.enc->SetNext(4294967286u);
  auto f = s.Send(4);
  EXPECT_EQ(Id(f[0]), 4294967286u);
  EXPECT_EQ(s.enc->Next(), 0u);
}

TEST(FECEncoder, ParityPerGroupWithinContinuity) {
  Sender s(3, 2, 24);
  std::vector<std::vector<uint32_t>> ids;
  for (int i = 0; i < 6; i++) {
    auto f = s.Send(10 + i);
    EXPECT_EQ(LoadU16(f[0].data() + 4), kTypeData);
    EXPECT_EQ(LoadU16(f[0].data() + 6), 2 + 10 + i);
    std::vector<uint32_t> row;
    for (auto& x : f) row.push_back(Id(x));
    ids.push_back(row);
  }
  EXPECT_EQ(ids[2], (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(ids[5], (std::vector<uint32_t>{7, 8, 9}));
  EXPECT_EQ(ids[0].size(), 1u);
  // A parity frame spans the longest data frame of its group.
  auto g = s.Send(1);
  s.Send(40);
  auto last = s.Send(3);
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[1].size(), kFrameHeaderSizePlus2 + 40);
  EXPECT_EQ(LoadU16(last[1].data() + 4), kTypeParity);
}

TEST(FECEncoder, LateGroupEndSendsNoParityButKeepsIds) {
  Sender s(3, 2);
  s.Send(5);
  s.Send(5);
  auto third = s.Send(5, milliseconds(600));
  EXPECT_EQ(third.size(), 1u);
  EXPECT_EQ(Id(s.Send(5)[0]), 5u);
}

// A receiver of a D+P stream that loses any P frames of a group gets the
// lost data frames back, byte for byte from the size field on.
TEST(FECDecoder, RecoversLossesTable) {
  struct Case {
    int d, p;
    std::vector<int> lost;  // positions in each group
  };
  const Case cases[] = {
      {3, 2, {0}},    {3, 2, {1, 2}},    {3, 2, {0, 4}}, {4, 1, {3}},         {1, 1, {0}},
      {10, 3, {0, 5, 9}}, {10, 3, {11, 12, 4}}, {2, 2, {0, 1}}, {20, 10, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}},
  };
  for (const Case& c : cases) {
    Sender s(c.d, c.p, 16);
    Snmp counters;
    auto dec = FECDecoder::New(c.d, c.p, &counters);
    ASSERT_NE(dec, nullptr);
    const int groups = 5;
    std::vector<Frame> lost_frames;
    std::vector<Frame> rebuilt;
    for (int i = 0; i < groups * c.d; i++) {
      for (auto& f : s.Send(1 + (i * 37) % 900)) {
        const int pos = static_cast<int>(Id(f) % static_cast<uint32_t>(c.d + c.p));
        // The first group of a D = 1 stream has no parity (no datagram
        // before it), so losses start with the second group.
        const bool first_group = Id(f) < static_cast<uint32_t>(c.d + c.p);
        if (!first_group && std::find(c.lost.begin(), c.lost.end(), pos) != c.lost.end()) {
          if (pos < c.d) lost_frames.emplace_back(f.begin() + kFrameHeaderSize, f.end());
          continue;
        }
        for (auto& b : dec->Decode(f)) {
          auto bytes = b->Bytes();
          const size_t size = LoadU16(bytes.data());
          ASSERT_LE(size, bytes.size());
          rebuilt.emplace_back(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(size));
        }
      }
    }
    // Every lost frame comes back. When P >= D the parity frames that
    // follow a complete group fill it once more and rebuild its data again
    // (the ARQ drops the copies).
    std::set<Frame> got(rebuilt.begin(), rebuilt.end());
    for (const auto& f : lost_frames) EXPECT_TRUE(got.count(f)) << c.d << "+" << c.p;
    if (c.p < c.d) {
      EXPECT_EQ(rebuilt.size(), lost_frames.size()) << c.d << "+" << c.p;
    }
    EXPECT_EQ(counters.FECRecovered.load(), rebuilt.size()) << c.d << "+" << c.p;
    EXPECT_EQ(counters.FECErrs.load(), 0u);
    EXPECT_LE(dec->GroupsHeld(), 4u);
  }
}

TEST(FECDecoder, Construction) {
  EXPECT_NE(FECDecoder::New(200, 56), nullptr);
  EXPECT_EQ(FECDecoder::New(200, 57), nullptr);
  EXPECT_EQ(FECDecoder::New(0, 3), nullptr);
}

TEST(FECDecoder, DuplicatesAndShortFramesAndOldGroups) {
  Sender s(3, 2);
  Snmp counters;
  auto dec = FECDecoder::New(3, 2, &counters);
  auto f0 = s.Send(8);
  EXPECT_TRUE(dec->Decode(f0[0]).empty());
  EXPECT_TRUE(dec->Decode(f0[0]).empty());
  auto f1 = s.Send(8);
  EXPECT_TRUE(dec->Decode(f1[0]).empty());
  EXPECT_EQ(counters.FECFullShardSet.load(), 0u);  // the duplicate did not count as a third frame
  EXPECT_EQ(counters.FECShardSet.load(), 1u);

  Frame tiny = {1, 0, 0, 0, 0xF1, 0, 2};
  EXPECT_TRUE(dec->Decode(tiny).empty());
  EXPECT_EQ(counters.InErrs.load(), 1u);
  Frame huge(kMaxDatagram + 1, 0);
  huge[4] = 0xF1;
  EXPECT_TRUE(dec->Decode(huge).empty());
  EXPECT_EQ(counters.InErrs.load(), 2u);

  // Group 0 holds two frames; frames of groups 1..4 push it out.
  for (int i = 0; i < 4 * 3 + 1; i++) {
    for (auto& f : s.Send(8)) {
      if (Id(f) % 5 == 0) {
        (void)dec->Decode(f);  // one frame per group
      }
    }
  }
  EXPECT_LE(dec->GroupsHeld(), 4u);
  // The last missing frame of group 0 arrives too late to complete it.
  auto before = counters.FECFullShardSet.load();
  Frame late = f1[0];
  StoreU32(late.data(), 2);
  EXPECT_TRUE(dec->Decode(late).empty());
  EXPECT_EQ(counters.FECFullShardSet.load(), before);
}

TEST(FECDecoder, AutoTunesToTheSender) {
  Sender s(4, 1);
  Snmp counters;
  auto dec = FECDecoder::New(1, 1, &counters);
  std::vector<uint32_t> tuned_at;
  for (int i = 0; i < 8; i++) {
    for (auto& f : s.Send(6)) {
      (void)dec->Decode(f);
      if (Id(f) == 1) {
        EXPECT_TRUE(dec->ShouldTune());
      }
      if (dec->DataShards() == 4 && tuned_at.empty()) tuned_at.push_back(Id(f));
    }
  }
  ASSERT_EQ(tuned_at.size(), 1u);
  EXPECT_EQ(tuned_at[0], 9u);
  EXPECT_EQ(dec->ParityShards(), 1);
  EXPECT_FALSE(dec->ShouldTune());
}

TEST(AutoTune, FindPeriod) {
  AutoTune t;
  t.Sample(true, 7);
  t.Sample(true, 8);
  EXPECT_EQ(t.FindPeriod(true), -1);
  t.Sample(false, 10);
  EXPECT_EQ(t.FindPeriod(true), -1);  // gap between 8 and 10

  AutoTune u;
  // Arrival order does not matter; ids 0..9 with parity at 4 and 9.
  for (uint32_t id : {3u, 1u, 0u, 2u, 4u, 6u, 5u, 8u, 7u, 9u}) u.Sample(id % 5 != 4, id);
  EXPECT_EQ(u.FindPeriod(true), 4);
  EXPECT_EQ(u.FindPeriod(false), 1);

  AutoTune w;  // ids across the 32-bit wrap still sort
  for (uint32_t id : {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u, 2u}) w.Sample(id != 0u, id);
  EXPECT_EQ(w.FindPeriod(false), 1);
  for (int i = 0; i < 600; i++) w.Sample(i % 2, static_cast<uint32_t>(i * 7919));
  EXPECT_EQ(w.Count(), AutoTune::kSamples);
  EXPECT_EQ(w.FindPeriod(true), -1);
}

TEST(OOB, Codec) {
  std::vector<uint8_t> buf(64, 0);
  const uint8_t payload[] = {'p', 'i', 'n', 'g'};
  auto n = EncodeOOB(Bytes(buf.data(), buf.size()), 4, 0x01020304, payload);
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(*n, 4 + kOOBHeaderSize + 4);
  ConstBytes frame(buf.data() + 4, *n - 4);
  EXPECT_EQ(LoadU32(frame.data()), kOOBSeqID);
  EXPECT_EQ(FrameType(frame), kTypeOOB);
  EXPECT_EQ(LoadU16(frame.data() + 6), 2 + 4 + 4);
  EXPECT_EQ(LoadU32(frame.data() + 8), 0x01020304u);
  auto got = ParseOOB(frame);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), std::vector<uint8_t>(payload, payload + 4));
  EXPECT_FALSE(ParseOOB(frame.first(11)).Ok());
  EXPECT_TRUE(ParseOOB(frame.first(12)).Ok());
  EXPECT_FALSE(EncodeOOB(Bytes(buf.data(), 19), 4, 1, payload).Ok());
  EXPECT_EQ(FrameType(frame.first(5)), 0);
}

}  // namespace
}  // namespace velkor::transport::vrn::fec
