#include "protocol/vrn/client/plan/iface_flaps.h"

#include <gtest/gtest.h>

#include "common/metadata/addr.h"

namespace velkor::protocol::vrn::client::plan {
namespace {

using namespace std::chrono_literals;

Socksaddr Entry(const std::string& host) { return common::metadata::ParseSocksaddrHostPort(host, 7443); }

const MonoTime t0(std::chrono::hours(5));

// Four UDP legs through four entries fail on the interface, starting at t.
std::pair<bool, MonoTime> FourFailures(ifaceFlapTable& f, const std::string& iface, MonoTime t, int first = 1) {
  std::pair<bool, MonoTime> r;
  for (int i = 0; i < 4; i++) {
    r = f.noteIfaceLegFailed(iface, Entry("198.51.100." + std::to_string(first + i)), false, t + i * 1s);
    if (i < 3) EXPECT_FALSE(r.first) << "failure " << i + 1;
  }
  return r;
}

TEST(IfaceFlaps, HoldsDoubleToTheCapAndResetAfterQuiet) {
  ifaceFlapTable f;
  // Each round: four failures, the hold they start, then its end.
  MonoTime t = t0;
  for (Duration want : {5s, 10s, 20s, 40s, 60s, 60s}) {
    auto [held, until] = FourFailures(f, "wlan0", t);
    ASSERT_TRUE(held);
    EXPECT_EQ(until - (t + 3s), want);
    EXPECT_TRUE(f.ifaceCoolingOff("wlan0", until - 1ns));
    EXPECT_FALSE(f.ifaceCoolingOff("wlan0", until));
    EXPECT_FALSE(f.ifaceCoolingOff("eth0", until - 1ns));
    t = until + 10s;
  }
  // 120 s without a counted failure: the next hold is 5 s again.
  t += 120s - 10s;
  auto [held, until] = FourFailures(f, "wlan0", t);
  ASSERT_TRUE(held);
  EXPECT_EQ(until - (t + 3s), 5s);
}

TEST(IfaceFlaps, WhatCounts) {
  // Two entries over both transports are four keys.
  {
    ifaceFlapTable f;
    for (int i = 0; i < 3; i++)
      EXPECT_FALSE(f.noteIfaceLegFailed("wlan0", Entry(i < 2 ? "198.51.100.1" : "198.51.100.2"), i == 1, t0).first);
    EXPECT_TRUE(f.noteIfaceLegFailed("wlan0", Entry("198.51.100.2"), true, t0).first);
  }
  // The same key twice, ports aside, counts once.
  {
    ifaceFlapTable f;
    for (uint16_t port : {443, 7443, 8443, 9443})
      EXPECT_FALSE(
          f.noteIfaceLegFailed("wlan0", common::metadata::ParseSocksaddrHostPort("198.51.100.1", port), false, t0).first);
    EXPECT_EQ(f.stateForTesting("wlan0").second, 1u);
  }
  // Failures more than 60 s old are forgotten.
  {
    ifaceFlapTable f;
    for (int i = 1; i <= 3; i++) (void)f.noteIfaceLegFailed("wlan0", Entry("198.51.100." + std::to_string(i)), false, t0);
    EXPECT_FALSE(f.noteIfaceLegFailed("wlan0", Entry("198.51.100.4"), false, t0 + 60s + 1ns).first);
    EXPECT_EQ(f.stateForTesting("wlan0").second, 1u);
  }
  // An interface that delivered within 2 s is not blamed.
  {
    ifaceFlapTable f;
    f.noteIfaceDelivers("wlan0", t0);
    (void)FourFailures(f, "wlan0", t0 - 2s);
    EXPECT_EQ(f.stateForTesting("wlan0").second, 0u);
    EXPECT_TRUE(f.ifaceDeliversNow("wlan0", t0 + 2s));
    EXPECT_FALSE(f.ifaceDeliversNow("wlan0", t0 + 2s + 1ns));
    EXPECT_FALSE(f.noteIfaceLegFailed("", Entry("198.51.100.1"), false, t0).first);
    EXPECT_FALSE(f.noteIfaceLegFailed("wlan0", Socksaddr{}, false, t0).first);
  }
}

TEST(IfaceFlaps, AnEntryFailingOnTwoInterfacesIsTheEntrys) {
  ifaceFlapTable f;
  for (int i = 1; i <= 3; i++) (void)f.noteIfaceLegFailed("wlan0", Entry("198.51.100." + std::to_string(i)), false, t0);
  (void)f.noteIfaceLegFailed("eth0", Entry("198.51.100.9"), false, t0);
  ASSERT_EQ(f.stateForTesting("wlan0").second, 3u);
  // 198.51.100.9 fails on wlan0 as well: it counts on neither, and eth0's
  // record of it is erased.
  EXPECT_FALSE(f.noteIfaceLegFailed("wlan0", Entry("198.51.100.9"), false, t0 + 1s).first);
  EXPECT_EQ(f.stateForTesting("wlan0").second, 3u);
  EXPECT_EQ(f.stateForTesting("eth0").second, 0u);
  // Over the other transport it is another entry key, on one interface.
  EXPECT_TRUE(f.noteIfaceLegFailed("wlan0", Entry("198.51.100.9"), true, t0 + 2s).first);
}

TEST(IfaceFlaps, FailuresDuringAHoldAndClearing) {
  ifaceFlapTable f;
  auto [held, until] = FourFailures(f, "wlan0", t0);
  ASSERT_TRUE(held);
  // Recorded while held, starting nothing.
  for (int i = 0; i < 4; i++)
    EXPECT_FALSE(f.noteIfaceLegFailed("wlan0", Entry("203.0.113." + std::to_string(i)), false, t0 + 4s).first);
  EXPECT_EQ(f.stateForTesting("wlan0"), std::make_pair(1, size_t(4)));
  // After the hold, the next failure starts the next hold at once.
  auto next = f.noteIfaceLegFailed("wlan0", Entry("203.0.113.9"), false, until);
  ASSERT_TRUE(next.first);
  EXPECT_EQ(next.second - until, 10s);
  f.clearIfaceFlaps();
  EXPECT_FALSE(f.ifaceCoolingOff("wlan0", until + 1s));
  EXPECT_EQ(f.stateForTesting("wlan0").first, 2) << "the level stays";
}

}  // namespace
}  // namespace velkor::protocol::vrn::client::plan
