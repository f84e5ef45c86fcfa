/*
 * Checks the leg list's byte layout, its numbering and signature, and the schedule on which it is
 * sent. LegListTrace plays the session: it calls tickLegList on a fake clock and records what
 * would go out, so whole retry schedules run without waiting. Tests that need times between the
 * ticks call due directly and hold the state's mu themselves. Acknowledgements are injected
 * through noteLegListAck, as a leg reader would do.
 */
#include <gtest/gtest.h>

#include "protocol/vrn/wire/leglist.h"
#include "protocol/vrn/wire/testing.h"

namespace velkor::protocol::vrn::wire {
namespace {

using namespace std::chrono_literals;
using namespace testing;

struct Sent {
  size_t leg;
  Socksaddr destination;
  UUID packet_id;
  std::vector<uint8_t> message;
};

// Drives tickLegList once per second on a fake clock; sends run inline.
class LegListTrace {
 public:
  std::vector<legListLeg> legs;
  legListState state;
  runtime::FakeClock clock;
  InboundContext metadata = Metadata();
  std::vector<Sent> sent;

  // The number of copies sent by this tick.
  size_t Tick() {
    size_t before = sent.size();
    // legs is passed as it stands at this moment, so a test changes the session by editing it
    // between ticks.
    tickLegList(
        state, legs, FlowOf(metadata), clock.Now(), clock,
        [&](size_t leg, const Socksaddr& d, const UUID& id, std::vector<uint8_t> m) {
          sent.push_back({leg, d, id, std::move(m)});
        },
        [](std::function<void()> job) { job(); });
    // The clock moves after the tick, so the first tick runs at 0 s and the n-th at n - 1 s.
    clock.Advance(1s);
    return sent.size() - before;
  }
  // Needs at least one recorded send, since back() on an empty vector is undefined.
  uint32_t LastGeneration() const { return decodeLegList(sent.back().message)->generation; }
};

TEST(LegList, MessageCodecsAndTheirExactLengths) {
  std::vector<legListEntry> entries = {{0x0102030405060708, 1, 2}, {9, 0, 0}};
  auto msg = encodeLegList(0xA0B0C0D0, 0x1112131415161718, entries);
  std::vector<uint8_t> want = Cat({Bytes("VELKOR-LEGS1"), {0xA0, 0xB0, 0xC0, 0xD0},
                                   {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}, {2},
                                   {1, 2, 3, 4, 5, 6, 7, 8, 1, 2}, {0, 0, 0, 0, 0, 0, 0, 9, 0, 0}});
  EXPECT_EQ(msg, want);
  auto got = decodeLegList(msg);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->generation, 0xA0B0C0D0u);
  EXPECT_EQ(got->carrying_leg, 0x1112131415161718u);
  EXPECT_EQ(got->entries, entries);

  // The largest message: 25 + 32 × 10 = 345 bytes.
  std::vector<legListEntry> full(32, legListEntry{1, 0, 0});
  auto max = encodeLegList(1, 1, full);
  EXPECT_EQ(max.size(), 345u);
  EXPECT_TRUE(decodeLegList(max));
  EXPECT_EQ(decodeLegList(encodeLegList(1, 1, {}))->entries.size(), 0u);

  // The 12 zero bytes stand for generation and carrying leg, which puts count at offset 24 where
  // the decoder reads it.
  auto with_count = [](uint8_t count, size_t body) {
    auto m = Cat({Bytes("VELKOR-LEGS1"), std::vector<uint8_t>(12, 0), {count}, std::vector<uint8_t>(body, 0)});
    return m;
  };
  auto trailing = max;
  trailing.push_back(0);
  auto short24 = std::vector<uint8_t>(max.begin(), max.begin() + 24);
  // In turn: no count byte, a count over 32 whose body length does match, one byte too many, 19
  // bytes where two entries need 20, and a tag cut short.
  for (const auto& bad : {short24, with_count(33, 330), trailing, with_count(2, 19), Bytes("VELKOR-LEGS")}) {
    EXPECT_FALSE(decodeLegList(bad)) << bad.size();
  }

  auto ack = encodeLegListAck(0x01020304);
  EXPECT_EQ(std::vector<uint8_t>(ack.begin(), ack.end()), Cat({Bytes("VELKOR-LEGSOK"), {1, 2, 3, 4}}));
  EXPECT_EQ(decodeLegListAck(ack), 0x01020304u);
  // The tag followed by five bytes is data.
  EXPECT_FALSE(decodeLegListAck(Cat({Bytes("VELKOR-LEGSOK"), {1, 2, 3, 4, 5}})));
}

TEST(LegList, NetworksAreNumberedInOrderOfFirstAppearanceForGood) {
  legListState s;
  std::lock_guard lock(s.mu);
  EXPECT_EQ(s.netOf("wlan0"), 0);
  EXPECT_EQ(s.netOf("eth0"), 1);
  EXPECT_EQ(s.netOf("wlan0"), 0);
  EXPECT_EQ(s.netOf("usb0"), 2);
}

TEST(LegList, ThirtyThreeLegsSendTheLowestThirtyTwoAndSignAll) {
  LegListTrace t;
  // Ids run from 330 down to 10, so the first leg in the list sorts last and is the one left out
  // of the message.
  for (uint64_t id = 33; id >= 1; id--) t.legs.push_back({id * 10, id % 2 == 0, id % 3 == 0 ? "eth0" : "wlan0"});
  ASSERT_EQ(t.Tick(), 33u);
  for (size_t i = 0; i < 33; i++) {
    auto got = decodeLegList(t.sent[i].message);
    ASSERT_TRUE(got);
    // Leg 330 still carries a copy under its own id, although the entries end at 320.
    EXPECT_EQ(got->carrying_leg, t.legs[t.sent[i].leg].id);
    ASSERT_EQ(got->entries.size(), 32u);
    EXPECT_EQ(got->entries.front().id, 10u);
    EXPECT_EQ(got->entries.back().id, 320u);
    EXPECT_EQ(t.sent[i].destination, t.metadata.Destination);
    EXPECT_EQ(t.sent[i].packet_id.Version(), 6);
    if (i > 0) EXPECT_NE(t.sent[i].packet_id, t.sent[i - 1].packet_id);
  }
  // With version 1 acknowledged an unchanged signature would send nothing, so the next 33 copies
  // must come from the change.
  noteLegListAck(t.state, 1);
  // Only the 33rd leg changes: still a new version.
  t.legs.front().backup = !t.legs.front().backup;
  EXPECT_EQ(t.Tick(), 33u);
  EXPECT_EQ(t.LastGeneration(), 2u);
}

TEST(LegList, ScheduleOfSendsAcksAndGivingUp) {
  // A relay that never answers: 0, 1 and 3 s, then never again.
  {
    LegListTrace t;
    t.legs = {{1, false, "eth0"}};
    std::vector<size_t> got;
    for (int i = 0; i < 8; i++) got.push_back(t.Tick());
    // Sends at 0, 1 and 3 s; the tick at 4 s finds three tries used and no ack ever, and sets
    // unsupported.
    EXPECT_EQ(got, (std::vector<size_t>{1, 1, 0, 1, 0, 0, 0, 0}));
    EXPECT_TRUE(t.state.unsupported());
    // The new leg changes the signature, but due returns before it compares signatures.
    t.legs.push_back({2, false, "wlan0"});
    for (int i = 0; i < 3; i++) EXPECT_EQ(t.Tick(), 0u) << "unsupported is for good";
  }
  // A relay that acknowledged once and then stops: every new version goes out three times.
  {
    LegListTrace t;
    t.legs = {{1, false, "eth0"}};
    EXPECT_EQ(t.Tick(), 1u);
    // This one ack sets ever_acked_, which keeps the unanswered versions below from marking the
    // relay unsupported.
    noteLegListAck(t.state, 1);
    EXPECT_EQ(t.Tick(), 0u);
    for (uint64_t leg = 2; leg <= 3; leg++) {
      t.legs = {{leg, false, "eth0"}};
      std::vector<size_t> got;
      for (int i = 0; i < 6; i++) got.push_back(t.Tick());
      // The try count and the wait start afresh with each version, so both legs show the same
      // pattern.
      EXPECT_EQ(got, (std::vector<size_t>{1, 1, 0, 1, 0, 0})) << leg;
    }
    EXPECT_FALSE(t.state.unsupported());
  }
  // An ack of an older generation raises acked, the newer version is still resent;
  // acks from the future or below acked change nothing.
  {
    LegListTrace t;
    t.legs = {{1, false, "eth0"}};
    EXPECT_EQ(t.Tick(), 1u);
    // The second tick comes exactly 1 s after the first send, just enough for a new version.
    t.legs = {{2, false, "eth0"}};
    EXPECT_EQ(t.Tick(), 1u);
    EXPECT_EQ(t.LastGeneration(), 2u);
    // Only versions 1 and 2 exist, so 5 is ignored.
    noteLegListAck(t.state, 5);
    EXPECT_EQ(t.state.acked(), 0u);
    noteLegListAck(t.state, 1);
    EXPECT_EQ(t.state.acked(), 1u);
    EXPECT_TRUE(t.state.everAcked());
    noteLegListAck(t.state, 1);
    // Acknowledging 1 leaves acked_ below version_ 2, and the 1 s wait since its first send has
    // just passed.
    EXPECT_EQ(t.Tick(), 1u) << "version 2 is resent";
    EXPECT_EQ(t.LastGeneration(), 2u);
    noteLegListAck(t.state, 2);
    EXPECT_EQ(t.Tick(), 0u);
  }
}

TEST(LegList, AChangeWithinOneSecondWaitsForTheNextGeneration) {
  legListState s;
  runtime::FakeClock clock;
  auto t0 = clock.Now();
  std::lock_guard lock(s.mu);
  EXPECT_EQ(s.due("1:0:0,", t0), std::make_pair(1u, true));
  // The refused call uses up no number: the same signature gets version 2 half a second later, not
  // 3.
  EXPECT_FALSE(s.due("2:0:0,", t0 + 500ms).second);
  EXPECT_EQ(s.due("2:0:0,", t0 + 1s), std::make_pair(2u, true));
  // Toggling a leg to standby and back are new versions too.
  EXPECT_EQ(s.due("2:1:0,", t0 + 2s), std::make_pair(3u, true));
  // Only the latest signature is remembered, so returning to the picture of version 2 yields
  // version 4.
  EXPECT_EQ(s.due("2:0:0,", t0 + 3s), std::make_pair(4u, true));
}

TEST(LegList, SessionLegsSortsAndSigns) {
  legListState s;
  // The interfaces are met as wlan0, eth0, wlan0, so wlan0 becomes 0 and eth0 becomes 1, even
  // though eth0's leg 3 sorts first.
  std::vector<legListLeg> legs = {{20, true, "wlan0"}, {3, false, "eth0"}, {11, false, "wlan0"}};
  std::lock_guard lock(s.mu);
  auto [entries, sig] = sessionLegs(legs, [&](const std::string& i) { return s.netOf(i); });
  EXPECT_EQ(sig, "3:0:1,11:0:0,20:1:0,");
  EXPECT_EQ(entries, (std::vector<legListEntry>{{3, 0, 1}, {11, 0, 0}, {20, 1, 0}}));
}

}  // namespace
}  // namespace velkor::protocol::vrn::wire
