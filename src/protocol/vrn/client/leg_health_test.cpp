/*
 * Checks the leg repair's brakes and judgements against invented times and statistics, so limits
 * of up to a minute need no real waiting. Times are offsets from one fixed start. Within a test,
 * what one call books, holds or counts often decides the next answer, so the steps cannot be
 * reordered freely. The degraded-leg tests pass one strikes map from call to call, because the
 * judgement keeps its count there.
 */
#include "protocol/vrn/client/leg_health.h"

#include <gtest/gtest.h>

#include "protocol/vrn/wire/testing.h"

namespace velkor::protocol::vrn::client {
namespace {

using namespace std::chrono_literals;
using wire::testing::Addr;

// Later than the default MonoTime of a fresh gate or redial record by more than any interval
// tested here, so an unset stamp cannot pass for a recent one.
const runtime::MonoTime t0(std::chrono::hours(3));

relayPath Path(uint64_t id, std::string iface, std::string entry, bool tcp = false, bool backup = false) {
  relayPath l;
  l.id = id;
  l.iface = std::move(iface);
  l.entry = Addr(entry);
  l.isTCP = tcp;
  l.backup = backup;
  return l;
}

TEST(LegChangeGate, ThirtySecondsPerSessionSixtyPerInterface) {
  // One gate takes the whole table, so each row depends on the grants above it. At 90 s wlan0
  // meets both limits exactly: 30 s after eth0's change at 60 s and 60 s after its own at 30 s.
  // usb0 never changed, yet the session's limit refuses it at 100 s.
  legChangeGate g;
  struct Step {
    runtime::Duration at;
    std::string iface;
    bool allowed;
  } steps[] = {
      {0s, "eth0", true},
      {10s, "wlan0", false},  // the session changed 10 s ago
      {29s, "wlan0", false},
      {30s, "eth0", false},  // eth0 changed 30 s ago: it waits 60 s
      {30s, "wlan0", true},  // the refusals at 10 s and 29 s booked nothing
      {59s, "eth0", false},
      {60s, "eth0", true},
      {90s, "wlan0", true},
      {100s, "usb0", false},
  };
  for (const auto& s : steps) EXPECT_EQ(g.take(s.iface, t0 + s.at), s.allowed) << s.iface << " at " << s.at.count();
}

TEST(LegRedials, BackOffAfterYoungDeaths) {
  // The first young death costs nothing; the second gives 2 s and each further one doubles it.
  // Five deaths give 16 s, and six would give 32 s but are cut to 30 s.
  struct Case {
    int young;
    runtime::Duration backOff;
  } cases[] = {{0, 0s}, {1, 0s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 30s}, {7, 30s}, {12, 30s}};
  for (const auto& c : cases) {
    legRedials r;
    for (int i = 0; i < c.young; i++) r.diedYoung();
    EXPECT_EQ(r.wait(t0), 0s) << "no redial yet";
    r.dialed(t0);
    EXPECT_EQ(r.wait(t0), c.backOff) << c.young;
    EXPECT_EQ(r.wait(t0 + 1s), std::max<runtime::Duration>(c.backOff - 1s, 0s)) << c.young;
    EXPECT_EQ(r.wait(t0 + c.backOff), 0s);
    r.worked();
    // The last dial is still stamped t0 here, so the zero can only come from the cleared count of
    // deaths.
    EXPECT_EQ(r.wait(t0), 0s) << "a delivery starts the count again";
  }
  legRedials r;
  EXPECT_TRUE(r.arm());
  EXPECT_FALSE(r.arm());
  r.disarm();
  EXPECT_TRUE(r.arm());
}

TEST(IfaceHolds, TenSecondsExtendedByEachJudgement) {
  ifaceHolds h;
  EXPECT_FALSE(h.held("wlan0", t0));
  EXPECT_TRUE(h.hold("wlan0", t0));
  EXPECT_FALSE(h.hold("wlan0", t0 + 5s)) << "a running hold is extended, not new";
  // The hold renewed at 5 s runs to 15 s, and that last instant still counts as held.
  EXPECT_TRUE(h.held("wlan0", t0 + 15s));
  EXPECT_FALSE(h.held("wlan0", t0 + 15s + 1ns));
  EXPECT_FALSE(h.held("eth0", t0));
  EXPECT_TRUE(h.hold("wlan0", t0 + 16s)) << "an ended hold starts anew";
}

TEST(InternetFault, GroupsAndVerdicts) {
  // wlan0: two bad legs through one host (UDP and TCP), a standby and an
  // exempt leg; eth0: one bad leg beside a good one.
  std::vector<relayPath> all = {
      Path(1, "wlan0", "198.51.100.7:443"),      Path(2, "wlan0", "198.51.100.7:7443", true),
      Path(3, "wlan0", "198.51.100.8:443", false, true), Path(4, "wlan0", "198.51.100.9:443"),
      Path(5, "eth0", "198.51.100.7:443"),       Path(6, "eth0", "198.51.100.8:443"),
  };
  // Legs 1, 2 and 5 are bad, picked by index, while the exemption names leg 4 by id. That leaves
  // wlan0 no countable leg that works, but eth0 still has leg 6.
  auto groups = groupBadLegs(all, {all[0], all[1], all[4]}, {4});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups["wlan0"].whole) << "standbys and exempt legs do not count";
  EXPECT_EQ(groups["wlan0"].entries, 1) << "one host over two transports";
  EXPECT_EQ(groups["wlan0"].bad.size(), 2u);
  EXPECT_FALSE(groups["eth0"].whole);
  EXPECT_FALSE(groupBadLegs(all, {all[0], all[1]}, {})["wlan0"].whole) << "leg 4 is neither bad nor exempt";

  // The own check is enough alone. Without it all three other conditions must hold, and each of
  // the last three rows breaks just one.
  struct Case {
    bool own, whole;
    int entries;
    bool other;
    bool fault;
    std::string reason;
  } cases[] = {
      {true, false, 1, false, true, "its own internet ping is down or lagging"},
      {false, true, 2, true, true, "every leg on it failed, through 2 entry servers, while another internet delivers"},
      {false, true, 1, true, false, ""},
      {false, false, 3, true, false, ""},
      {false, true, 3, false, false, ""},
  };
  for (const auto& c : cases) {
    auto [fault, reason] = internetAtFault(c.own, c.whole, c.entries, c.other);
    EXPECT_EQ(fault, c.fault) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
  // Leg 9 has no interface name and is left out; eth0 comes up twice but is listed once.
  EXPECT_EQ(faultIfaces({all[4], all[0], all[5], Path(9, "", "198.51.100.1:1")}),
            (std::vector<std::string>{"eth0", "wlan0"}));
}

// Missed and got add up to total. The division rounds down: 95% of 49 packets gives 46 missed and
// 3 got.
std::map<uint64_t, legLinkStats> Losses(const std::map<uint64_t, int>& lossPercent, uint32_t total = 100) {
  std::map<uint64_t, legLinkStats> out;
  for (const auto& [id, loss] : lossPercent) {
    legLinkStats s;
    s.Missed = uint32_t(total * uint32_t(loss) / 100);
    s.Got = total - s.Missed;
    out[id] = s;
  }
  return out;
}

TEST(DegradedLegs, ThirtyJudgementsWhileAnotherLegDelivers) {
  const std::vector<relayPath> legs = {Path(1, "eth0", "198.51.100.7:443"), Path(2, "wlan0", "198.51.100.8:443"),
                                       Path(3, "usb0", "198.51.100.9:443")};
  std::map<uint64_t, int> strikes;
  const auto stats = Losses({{1, 95}, {2, 40}, {3, 3}});
  for (int j = 1; j <= 30; j++) {
    auto v = degradedLegs(legs, stats, strikes);
    EXPECT_FALSE(v.allBad);
    if (j < 30) {
      ASSERT_TRUE(v.legs.empty()) << "judgement " << j;
      // Leg 2's 40% loss earns no strike, and leg 3 at 3% is the good leg that lets leg 1 be
      // blamed.
      EXPECT_EQ(strikes, (std::map<uint64_t, int>{{1, j}}));
      continue;
    }
    ASSERT_EQ(v.legs.size(), 1u);
    EXPECT_EQ(v.legs[0].id, 1u);
    EXPECT_EQ(v.reasons[1], "losing 95% of packets other legs deliver");
    EXPECT_TRUE(strikes.empty()) << "the strikes start again";
  }

  // Without a good leg nobody is blamed, and every judged leg is bad.
  strikes = {{1, 29}};
  // Leg 1 is one strike short of the 30 that would name it, so a judgement that still counted here
  // would show up in the verdict.
  auto v = degradedLegs({legs[0], legs[1]}, Losses({{1, 95}, {2, 40}}), strikes);
  EXPECT_TRUE(v.legs.empty());
  EXPECT_TRUE(v.allBad);
  EXPECT_TRUE(strikes.empty());
}

TEST(DegradedLegs, WhoIsJudged) {
  std::vector<relayPath> legs = {Path(1, "eth0", "198.51.100.7:443"), Path(2, "wlan0", "198.51.100.8:443"),
                                 Path(3, "wlan0", "198.51.100.9:443", false, true)};
  auto stats = Losses({{1, 95}, {2, 0}, {3, 100}});
  std::map<uint64_t, int> strikes = {{1, 5}, {3, 7}, {99, 4}};
  (void)degradedLegs(legs, stats, strikes);
  EXPECT_EQ(strikes, (std::map<uint64_t, int>{{1, 6}, {3, 7}})) << "standbys are not judged; gone legs are dropped";
  // Fewer than 50 settled packets: not judged, strikes kept.
  auto few = Losses({{1, 95}, {2, 0}}, 49);
  (void)degradedLegs(legs, few, strikes);
  // 46 of 49 missed is still over 90%, so only the low packet count keeps this from becoming 7.
  EXPECT_EQ(strikes[1], 6);
  // One judgement below 90% resets.
  (void)degradedLegs(legs, Losses({{1, 89}, {2, 0}}), strikes);
  EXPECT_FALSE(strikes.contains(1));
  (void)degradedLegs(legs, stats, strikes);
  EXPECT_EQ(strikes[1], 1);
  // Every measurable leg lightly lossy: no verdict and no all-bad flag.
  auto v = degradedLegs(legs, Losses({{1, 20}, {2, 10}}), strikes);
  // Losses of 20% and 10% do not raise the flag that 95% and 40% raised in the test above.
  EXPECT_FALSE(v.allBad);
  EXPECT_TRUE(v.legs.empty());
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
