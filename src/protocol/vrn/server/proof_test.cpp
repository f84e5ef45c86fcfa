#include "protocol/vrn/server/proof.h"

#include <gtest/gtest.h>

#include "protocol/vrn/wire/testing.h"
#include "transport/vrn/segment.h"

namespace velkor::protocol::vrn::server {
namespace {

using namespace std::chrono_literals;
using namespace wire::testing;
using transport::vrn::SegmentHeader;

std::vector<uint8_t> Segment(uint32_t conv, uint8_t cmd, uint32_t sn, uint32_t ts, std::string data = "") {
  SegmentHeader h;
  h.conv = conv;
  h.cmd = cmd;
  h.sn = sn;
  h.ts = ts;
  h.len = uint32_t(data.size());
  std::vector<uint8_t> out(transport::vrn::kOverhead);
  h.Encode(out.data());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(SourceProof, ChallengesComeNoFasterThanPacketsAndAnAnswerProvesOnlyItsLeg) {
  runtime::FakeClock clock;
  sourceProof p;
  const legKey a{Addr("10.77.0.1:5000")}, b{Addr("10.77.1.1:5001")};
  auto t0 = clock.Now();
  EXPECT_TRUE(p.heard(a, nullptr, t0)) << "the first packet is challenged at once";
  // Packets within the gap bring no challenge; the gap doubles up to its cap.
  EXPECT_FALSE(p.heard(a, nullptr, t0 + 100ms));
  EXPECT_TRUE(p.heard(a, nullptr, t0 + kChallengeGap));
  EXPECT_FALSE(p.heard(a, nullptr, t0 + kChallengeGap + kChallengeGap));
  EXPECT_TRUE(p.heard(a, nullptr, t0 + 3 * kChallengeGap));
  int sent = 0;
  for (auto t = t0; t < t0 + 60s; t += 100ms) sent += p.heard(b, nullptr, t, true) ? 1 : 0;
  EXPECT_LE(sent, 25) << "a source sending ten packets a second for a minute";
  // Copies of b's packets from elsewhere (a replayer) come later, but a
  // reply without a proven leg still goes where the last packet of its own came from.
  const legKey replayer{Addr("10.66.0.9:4000")};
  (void)p.heard(replayer, nullptr, t0 + 60s);
  EXPECT_EQ(p.newestSource(t0 + 60s, 15s), b.source);
  p.forget(replayer);

  const auto ta = randomToken(), tb = pingToken(7, 9), stale = randomToken();
  p.issued(a, stale);
  p.issued(a, randomToken());
  p.issued(a, ta);  // the oldest of three is no longer good
  p.issued(b, tb);
  EXPECT_TRUE(p.awaitsPing());
  EXPECT_FALSE(p.answered(stale));
  EXPECT_FALSE(p.answered(randomToken()));
  auto got = p.answered(ta);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->key, a);
  EXPECT_FALSE(p.answered(ta)) << "an answer counts once";
  EXPECT_EQ(p.newestSource(t0 + 60s, 15s), b.source);
  EXPECT_FALSE(p.newestSource(t0 + 120s, 15s)) << "heard too long ago";
  EXPECT_TRUE(p.answered(pingToken(7, 9)));
  EXPECT_FALSE(p.awaitsPing());
  EXPECT_EQ(p.sizeForTest(), 0u);
}

// While the pipe has data and no leg, a source is asked again on the gaps,
// a few times for each packet it sent: never more, however often the pipe
// resends; a packet gives it its few again, not a few more.
TEST(SourceProof, RetriesAreAFewForEachPacketOnDoublingGaps) {
  runtime::FakeClock clock;
  sourceProof p;
  const legKey a{Addr("10.77.0.1:5000")};
  auto t = clock.Now();
  ASSERT_TRUE(p.heard(a, nullptr, t, true));
  auto retries_until = [&](runtime::MonoTime end) {
    std::vector<runtime::MonoTime> at;
    for (; t < end; t += 10ms) {
      if (!p.retriesDue(t, 15s).empty()) at.push_back(t);
    }
    return at;
  };
  auto at = retries_until(t + 60s);
  ASSERT_EQ(at.size(), size_t(kChallengeRetries)) << "resends every 10 ms for a minute";
  EXPECT_GE(at[0] - clock.Now(), kChallengeGap);
  for (size_t i = 1; i < at.size(); i++) EXPECT_GE(at[i] - at[i - 1], (2 << (i - 1)) * kChallengeGap);
  (void)p.heard(a, nullptr, t, true);
  (void)p.heard(a, nullptr, t, true);
  EXPECT_EQ(retries_until(t + 60s).size(), size_t(kChallengeRetries)) << "two packets at once";

  // None to a source that only sent copies, one heard too long ago, or a carrier.
  sourceProof q;
  const legKey copies{Addr("10.66.0.9:4000")}, old{Addr("10.77.1.1:5001")};
  int writer = 0;  // a carrier is keyed by its writer's address alone
  const legKey carrier{{}, reinterpret_cast<const wire::syncWriter*>(&writer)};
  auto t0 = clock.Now();
  (void)q.heard(copies, nullptr, t0);
  (void)q.heard(old, nullptr, t0, true);
  (void)q.heard(carrier, nullptr, t0, true);
  EXPECT_EQ(q.retriesDue(t0 + 10s, 15s).size(), 1u) << "the old one, still within its age";
  EXPECT_TRUE(q.retriesDue(t0 + 30s, 15s).empty());
}

TEST(SourceProof, ForgedSourcesPushOutOnlyEachOther) {
  runtime::FakeClock clock;
  sourceProof p;
  for (int i = 0; i < 1000; i++) {
    (void)p.heard({Addr("10.9.0." + std::to_string(i % 250) + ":" + std::to_string(1000 + i))}, nullptr,
                  clock.Now());
  }
  EXPECT_EQ(p.sizeForTest(), kProofCandidates);
}

TEST(PingChallenge, ItsAcknowledgementIsTakenOutAndTheRestGoesOn) {
  const uint32_t conv = conversationOf(MustUUID(kConn));
  // The pipe's own ping: sn = snd_una - 1, ts = its clock.
  auto ping = Segment(conv, transport::vrn::kCmdPush, 99, 5000);
  auto made = challengeFromPing(ping);
  ASSERT_TRUE(made);
  auto h = SegmentHeader::Parse(made->first);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cmd, transport::vrn::kCmdPush);
  EXPECT_EQ(h->len, 0u);
  EXPECT_TRUE(transport::vrn::Before(h->sn, 100)) << "below what the client has, however far";
  EXPECT_GE(transport::vrn::Diff(h->ts, 5000), int32_t(1 << 30)) << "an echo of it is no round trip";
  EXPECT_EQ(made->second, pingToken(h->sn, h->ts));
  auto again = challengeFromPing(ping);
  EXPECT_NE(again->second, made->second);

  // The client's pipe answers within a datagram of other segments.
  auto data = Segment(conv, transport::vrn::kCmdPush, 3, 1, "game");
  auto other_ack = Segment(conv, transport::vrn::kCmdAck, 2, 1);
  auto answer = Segment(conv, transport::vrn::kCmdAck, h->sn, h->ts);
  auto datagram = Cat({other_ack, answer, data});
  int answered = 0;
  size_t n = takePingAnswers(datagram, conv, [&](const ProofToken& t) {
    if (t != made->second) return false;
    answered++;
    return true;
  });
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(std::vector<uint8_t>(datagram.begin(), datagram.begin() + ptrdiff_t(n)), Cat({other_ack, data}));
  // Another conversation's segments, or a cut one, are left alone.
  auto foreign = Cat({Segment(conv + 1, transport::vrn::kCmdAck, h->sn, h->ts)});
  EXPECT_EQ(takePingAnswers(foreign, conv, [](const ProofToken&) { return true; }), foreign.size());
  auto cut = Cat({answer, Segment(conv, transport::vrn::kCmdPush, 4, 1, "xy")});
  cut.pop_back();
  EXPECT_EQ(takePingAnswers(cut, conv, [](const ProofToken&) { return true; }), cut.size() - answer.size());
}

}  // namespace
}  // namespace velkor::protocol::vrn::server
