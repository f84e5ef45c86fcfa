#include "protocol/vrn/server/legs.h"

#include <gtest/gtest.h>

#include "protocol/vrn/wire/testing.h"

namespace velkor::protocol::vrn::server {
namespace {

using namespace std::chrono_literals;
using wire::testing::Addr;

const legKey kA{Addr("10.0.0.1:1000"), nullptr};
const legKey kB{Addr("10.0.0.2:1000"), nullptr};

TEST(RelayLegRecord, GenerationsRolesAndAttachment) {
  runtime::MonoTime t0(1h);
  relayLegRecord r;
  // Only a newer list changes legs; any list attaches its carrying leg.
  r.apply(5, 1, std::vector<wire::legListEntry>{{1, 0, 3}, {2, 1, 4}}, t0, kA);
  r.apply(4, 2, std::vector<wire::legListEntry>{{2, 0, 9}}, t0, kB);
  EXPECT_EQ(r.version(), 5u);
  EXPECT_EQ(r.netOf(kA), 3);
  EXPECT_EQ(r.netOf(kB), 4);  // the old list's net stays
  EXPECT_TRUE(r.standbyOnly(kB));
  EXPECT_FALSE(r.downlinkTo(kB, t0));
  // Data makes the standby active; a new role makes it inactive again.
  r.noteData(kB);
  EXPECT_FALSE(r.standbyOnly(kB));
  EXPECT_TRUE(r.downlinkTo(kB, t0));
  r.apply(6, 2, std::vector<wire::legListEntry>{{1, 0, 3}, {2, 0, 4}}, t0, kB);
  r.apply(7, 2, std::vector<wire::legListEntry>{{1, 0, 3}, {2, 1, 4}}, t0, kB);
  EXPECT_TRUE(r.standbyOnly(kB));
  // A key with no listed legs gets the downlink and never expires; an
  // unknown carrying leg attaches nothing.
  const legKey other{Addr("10.0.0.9:1"), nullptr};
  r.apply(7, 99, std::vector<wire::legListEntry>{}, t0, other);
  EXPECT_TRUE(r.downlinkTo(other, t0));
  EXPECT_FALSE(r.expired(other, t0));
  EXPECT_FALSE(r.netOf(other));
}

TEST(RelayLegRecord, LeftLegsKeepTheDownlinkFor4sAndAreDeletedAfter60s) {
  runtime::MonoTime t0(1h);
  relayLegRecord r;
  r.apply(1, 1, std::vector<wire::legListEntry>{{1, 0, 0}, {2, 1, 0}}, t0, kA);
  r.apply(1, 2, std::vector<wire::legListEntry>{}, t0, kB);
  r.apply(2, 1, std::vector<wire::legListEntry>{{1, 0, 0}}, t0, kA);  // leg 2 leaves
  struct Case {
    runtime::Duration at;
    bool downlink, expired;
  };
  // A standby that left still qualifies during the grace.
  for (const Case& c : {Case{0s, true, false}, Case{3999ms, true, false}, Case{4s, false, true}}) {
    EXPECT_EQ(r.downlinkTo(kB, t0 + c.at), c.downlink) << c.at.count();
    EXPECT_EQ(r.expired(kB, t0 + c.at), c.expired) << c.at.count();
  }
  EXPECT_FALSE(r.standbyOnly(kB));  // it left
  // A list 59 s later keeps the leg; one at 60 s deletes it and its key.
  r.apply(3, 1, std::vector<wire::legListEntry>{{1, 0, 0}}, t0 + 59s, kA);
  EXPECT_TRUE(r.expired(kB, t0 + 59s));
  r.apply(4, 1, std::vector<wire::legListEntry>{{1, 0, 0}}, t0 + 60s, kA);
  EXPECT_FALSE(r.expired(kB, t0 + 60s));
  EXPECT_TRUE(r.downlinkTo(kB, t0 + 60s));
  // Relisting a left leg makes it inactive.
  r.apply(5, 1, std::vector<wire::legListEntry>{{1, 1, 0}}, t0 + 61s, kA);
  EXPECT_TRUE(r.standbyOnly(kA));
}

// A client that makes up 32 new legs in every list: the record keeps the
// listed legs and the newest that left, never more than kLegRecordMax.
TEST(RelayLegRecord, LegsMadeUpInEveryListAreBounded) {
  runtime::MonoTime t0(1h);
  relayLegRecord r;
  uint64_t next = 1;
  auto keyOf = [](uint32_t g) { return legKey{Addr("10.0.0." + std::to_string(g % 200 + 1) + ":1000"), nullptr}; };
  for (uint32_t g = 1; g <= 1000; g++) {
    std::vector<wire::legListEntry> list;
    for (int i = 0; i < 32; i++) list.push_back({next++, 0, uint8_t(g % 7)});
    r.apply(g, list.front().id, list, t0 + g * 1ms, keyOf(g));
    ASSERT_LE(r.legsForTest(), kLegRecordMax) << g;
  }
  EXPECT_EQ(r.netOf(keyOf(1000)), 1000 % 7);
  EXPECT_EQ(r.netOf(keyOf(999)), 999 % 7) << "a leg that just left is held";
  EXPECT_TRUE(r.downlinkTo(keyOf(999), t0 + 1s));
}

}  // namespace
}  // namespace velkor::protocol::vrn::server
