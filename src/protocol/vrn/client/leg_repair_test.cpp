#include "protocol/vrn/client/leg_repair.h"

#include <gtest/gtest.h>

namespace velkor::protocol::vrn::client {
namespace {

using namespace std::chrono_literals;

relayPath Active(uint64_t id, bool backup = false) {
  relayPath l;
  l.id = id;
  l.iface = "eth0";
  l.backup = backup;
  return l;
}

std::vector<uint64_t> Ids(const std::vector<relayPath>& legs) {
  std::vector<uint64_t> out;
  for (const auto& l : legs) out.push_back(l.id);
  return out;
}

const MonoTime opened(std::chrono::hours(2));

// Leg 1 is written every second; leg 2 hears the relay every second; leg 3
// (a standby) too. Leg 1 hears nothing, or only at `heardAt`.
TEST(DeadLegs, NeverDeliveredAfterEightSecondsDeliveredAfterTwenty) {
  const std::vector<relayPath> legs = {Active(1), Active(2), Active(3, true)};
  for (bool heardOnce : {false, true}) {
    legStamps st;
    st.seeded = {1};
    if (heardOnce) {
      st.lastRecv[1] = opened + 1s;
      st.seeded.clear();
    }
    int deadAt = 0;
    for (int sec = 1; sec <= 30 && deadAt == 0; sec++) {
      const MonoTime now = opened + sec * 1s;
      st.lastSend[1] = now;
      st.lastRecv[2] = now;
      auto [dead, silent8] = deadBySilence(legs, st, {}, opened, now);
      if (!dead.empty()) {
        EXPECT_EQ(Ids(dead), std::vector<uint64_t>{1});
        deadAt = sec;
      }
    }
    EXPECT_EQ(deadAt, heardOnce ? 21 : 8) << (heardOnce ? "heard once, at 1 s" : "never heard");
  }
}

TEST(DeadLegs, WhatIsSilent) {
  const MonoTime now = opened + 60s;
  const std::vector<relayPath> legs = {Active(1), Active(2), Active(3, true), Active(4)};
  std::map<uint64_t, MonoTime> send = {{1, now - 2s}, {2, now}, {3, now}, {4, now - 2s - 1ns}};
  std::map<uint64_t, MonoTime> recv = {{1, now - 20s}, {3, now - 2s}, {4, now - 60s}};
  // 1: sent 2 s ago, silent 20 s; 2: no receive, opened 60 s ago; 3: a
  // standby, never silent but it hears the relay; 4: not being sent on.
  EXPECT_EQ(Ids(silentLegs(legs, send, recv, {}, opened, now, 20s)), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(Ids(silentLegs(legs, send, recv, {2}, opened, now, 20s)), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(silentLegs(legs, send, recv, {}, now - 19s, now, 20s).size() == 1) << "the fallback start counts";
  recv[3] = now - 2s - 1ns;
  EXPECT_TRUE(silentLegs(legs, send, recv, {}, opened, now, 20s).empty()) << "nobody hears the relay";
}

TEST(DeadLegs, AThirdGapWithinFiveMinutesIsDeadAtOnce) {
  std::map<uint64_t, legGapState> gaps;
  const std::vector<relayPath> all = {Active(1), Active(2)};
  // Leg 1 falls silent for 8 s at 0, 100 and 299 s (each spell a few passes
  // long); leg 2 never.
  std::vector<int> deadPasses;
  for (int sec = 0; sec < 320; sec++) {
    const bool silent = (sec >= 0 && sec < 3) || (sec >= 100 && sec < 103) || (sec >= 299 && sec < 302);
    std::vector<relayPath> dead;
    std::vector<relayPath> silent8;
    if (silent) silent8.push_back(all[0]);
    addGapStrikes(gaps, dead, silent8, all, opened + sec * 1s);
    if (!dead.empty()) deadPasses.push_back(sec);
  }
  EXPECT_EQ(deadPasses, (std::vector<int>{299, 300, 301})) << "dead while the third gap lasts";
  EXPECT_EQ(gaps[1].at.size(), 3u);
  EXPECT_FALSE(gaps[1].open);
  EXPECT_FALSE(gaps.contains(2));
  // A fourth spell more than 300 s after the first: the first is forgotten.
  std::vector<relayPath> dead;
  addGapStrikes(gaps, dead, {all[0]}, all, opened + 400s + 1ns);
  EXPECT_EQ(gaps[1].at.size(), 2u) << "spells at 299 and 400 s";
  EXPECT_TRUE(dead.empty());
  // Already dead on entry: not added twice. A leg gone from the list is forgotten.
  dead = {all[0]};
  gaps[1].open = false;
  gaps[1].at = {opened, opened + 1s};
  addGapStrikes(gaps, dead, {all[0]}, all, opened + 2s);
  EXPECT_EQ(Ids(dead), std::vector<uint64_t>{1});
  addGapStrikes(gaps, dead, {}, {all[1]}, opened + 3s);
  EXPECT_TRUE(gaps.empty());
}

TEST(DeadLegs, SwapCapAndShortage) {
  struct Case {
    size_t k, v;
    std::string shortage;
    size_t kept;
  } cases[] = {
      {4, 4, "is about to run out of legs (4 of 4 failing)", 2},
      {4, 3, "is about to run out of legs (3 of 4 failing)", 2},
      {4, 2, "", 2},
      {4, 1, "", 1},
      {3, 3, "is about to run out of legs (3 of 3 failing)", 1},
      {2, 1, "is about to run out of legs (1 of 2 failing)", 1},
      {1, 1, "is about to run out of legs (1 of 1 failing)", 1},
      {5, 1, "", 1},
  };
  for (const auto& c : cases) {
    auto [shortage, kept] = swapCap(c.k, c.v);
    EXPECT_EQ(shortage, c.shortage) << c.k << " " << c.v;
    EXPECT_EQ(kept, c.kept) << c.k << " " << c.v;
  }
}

TEST(Blackholes, DatagramsReadAroundTheLastReceive) {
  // One sample a second; 10 datagrams read in each of the first 4 seconds.
  std::vector<relayFlowSample> flow;
  for (int sec = 0; sec <= 12; sec++) flow.push_back({opened + sec * 1s, uint64_t(10 * std::min(sec, 4))});
  EXPECT_EQ(recvBefore(flow, opened + 4s, 3s), 30u) << "from 1 s to 5 s";
  EXPECT_EQ(recvBefore(flow, opened + 2s, 3s), 30u) << "from the start: the totals began at 0";
  EXPECT_EQ(recvBefore(flow, opened + 9s, 3s), 0u) << "nothing read from 6 s to 10 s";
  EXPECT_EQ(recvBefore({}, opened, 3s), 0u);
  // The same flow after its first 3 samples aged out: a window that starts
  // before the oldest left is not the total since the start.
  std::vector<relayFlowSample> trimmed(flow.begin() + 3, flow.end());
  EXPECT_EQ(recvBefore(trimmed, opened + 2s, 3s, true), 0u);
  EXPECT_EQ(recvBefore(trimmed, opened + 6s, 3s, true), 10u) << "from 3 s to 7 s";
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
