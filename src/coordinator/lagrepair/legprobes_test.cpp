/*
 * Exercises slot building, leg freshness, the badness baseline, the demotion rules and the
 * learner's lookups. Times are passed in as fixed values, so decay and expiry are tested without
 * waiting. Most learner tests feed every batch at the same instant, which switches decay off and
 * makes sample counts exact. The last test runs observers and askers on several threads and checks
 * the results after they have joined.
 */
#include "coordinator/lagrepair/legprobes.h"

#include <gtest/gtest.h>

#include <thread>

#include "coordinator/optimize/probing.h"

namespace velkor::coordinator::lagrepair {
namespace {

using namespace std::chrono_literals;

// Must not be the default MonoTime, which add() takes to mean that no sample came before and so
// skips the decay.
const MonoTime kT0 = MonoTime(1h);

adapter::LegQuality Leg(std::string iface, std::string network, std::string path, uint32_t ok, uint32_t lost,
                        float sum = 0, float min = 0, float max = 0) {
  adapter::LegQuality l;
  l.Iface = std::move(iface);
  l.Network = std::move(network);
  l.PathKey = std::move(path);
  // The fields run sum, min, max, answered, lost, whereas the helper takes the two counts first.
  l.Probe = {sum, min, max, ok, lost};
  return l;
}

ProbedRouteSlot Slot(std::string iface, std::string network, std::string path, float latency, float loss) {
  ProbedRouteSlot s;
  s.Iface = std::move(iface);
  s.Network = std::move(network);
  s.PathKey = std::move(path);
  s.Latency = latency;
  s.PacketLoss = loss;
  return s;
}

TEST(LegProbeSlots, ReportLegsBecomeNumberedSlots) {
  adapter::LinkQuality q;
  // The second leg drops out for its empty path and the third for having no pings. The fourth had
  // pings, all lost, so it stays and becomes slot 1.
  q.Legs = {Leg("eth0", " TCP ", "a->r", 3, 1, 90, 25, 35), Leg("eth0", "udp", "", 3, 0, 30, 10, 10),
            Leg("wlan0", "udp", "b->r", 0, 0), Leg("wlan0", "quic", "b->r", 0, 4)};
  auto slots = legProbeSlots(q);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].Slot, 0);
  EXPECT_EQ(slots[0].Network, "tcp");
  EXPECT_EQ(slots[0].PathKey, "a->r");
  // 90 ms over 3 replies is 30; 1 lost of 4 is 25 percent; half of 35 - 25 is 5.
  EXPECT_FLOAT_EQ(slots[0].Latency, 30);
  EXPECT_FLOAT_EQ(slots[0].PacketLoss, 25);
  EXPECT_FLOAT_EQ(slots[0].Jitter, 5);
  EXPECT_EQ(slots[0].Score, scoreFromMetrics(30, 25, 35, 5, 25));
  EXPECT_FALSE(slots[0].Alt);
  // All lost: loss 100, nothing else; any other transport name is "udp".
  EXPECT_EQ(slots[1].Slot, 1);
  EXPECT_EQ(slots[1].Network, "udp");
  EXPECT_FLOAT_EQ(slots[1].PacketLoss, 100);
  EXPECT_EQ(slots[1].Latency, 0);
  EXPECT_EQ(slots[1].Score, 0);
}

TEST(ProtocolProbes, FreshForThreeSecondsAndExpiredWhenNoting) {
  ProtocolProbes p;
  const int64_t t = 1'700'000'000'000;
  p.note("r1-ipv4-udp", {Slot("eth0", "udp", "a->r", 10, 0)}, t);
  EXPECT_TRUE(p.fresh("r1-ipv4-udp", "eth0", "udp", "a->r", t + 2900));
  EXPECT_TRUE(p.fresh("r1-ipv4-udp", "eth0", "udp", "a->r", t + 3000));
  EXPECT_FALSE(p.fresh("r1-ipv4-udp", "eth0", "udp", "a->r", t + 3100));
  EXPECT_TRUE(p.fresh("r1-ipv4-udp", "eth0", "udp", "a->r", t - 5000));  // a stamp in the future
  // Transport and route key are both part of the record, so changing either finds nothing.
  EXPECT_FALSE(p.fresh("r1-ipv4-udp", "eth0", "tcp", "a->r", t));
  EXPECT_FALSE(p.fresh("r2-ipv4-udp", "eth0", "udp", "a->r", t));
  p.note("r1-ipv4-udp", {Slot("eth0", "udp", "b->r", 10, 0)}, t + 30000);
  EXPECT_EQ(p.Size(), 2u);  // exactly 30 s old stays
  // One millisecond later the record for a->r passes the keep time and is erased, while b->r is
  // stamped again.
  p.note("r1-ipv4-udp", {Slot("eth0", "udp", "b->r", 10, 0)}, t + 30001);
  EXPECT_EQ(p.Size(), 1u);
}

TEST(TransportLearner, BadnessAgainstTheBaseline) {
  TransportBase base;
  // A lost slot is fully bad but leaves the reply count at 0.
  EXPECT_EQ(transportBadness(Slot("e", "udp", "p", 0, 100), base), 1);
  EXPECT_EQ(base.replies, 0);
  // Five replies are what the spike check needs before it may fire; until then only loss counts.
  for (int i = 0; i < 5; i++) EXPECT_DOUBLE_EQ(transportBadness(Slot("e", "udp", "p", 50, 0), base), 0);
  EXPECT_FLOAT_EQ(base.ms, 50);
  // Copies, so that both cases start from the same 50 ms baseline.
  TransportBase spike = base, mild = base;
  EXPECT_EQ(transportBadness(Slot("e", "udp", "p", 80, 10), spike), 1);  // 1.3 x 50 and 30 ms above
  // The sixth reply weighs a tenth: 50 + 0.1 x 30 = 53.
  EXPECT_FLOAT_EQ(spike.ms, 53);
  // 70 ms is 1.4 times the baseline but misses the 25 ms margin, leaving the 10 percent loss.
  EXPECT_DOUBLE_EQ(transportBadness(Slot("e", "udp", "p", 70, 10), mild), 0.1);  // only 20 ms above
}

TEST(TransportLearner, PairsTeachOnlyWithBothTransports) {
  TransportLearner l;
  // One transport of the pair: nothing learned, however often.
  for (int i = 0; i < 60; i++) EXPECT_TRUE(l.observe({Slot("eth0", "udp", "a->r", 0, 100)}, kT0).empty());
  EXPECT_EQ(l.lagging("eth0"), "");
  std::vector<std::string> changed;
  // The verdict comes with the 40th full pair, when the rates are 41/42 and 1/42; the 60 lone
  // batches before it count for nothing. The slots with no interface or with "quic" are ignored.
  for (int i = 0; i < 60 && changed.empty(); i++) {
    changed = l.observe({Slot("eth0", "UDP", "a->r", 0, 100), Slot("eth0", "tcp", "a->r", 20, 0),
                         Slot("", "udp", "a->r", 0, 100), Slot("eth0", "quic", "a->r", 0, 100)},
                        kT0);
  }
  EXPECT_EQ(changed, std::vector<std::string>{"eth0"});
  EXPECT_EQ(l.lagging("eth0"), "udp");
  EXPECT_EQ(l.lagging("wlan0"), "");
  // The gap of 40/42 would give about 190, cut to the cap of 30.
  EXPECT_EQ(l.penalty("eth0", "a", "udp"), 30);
  EXPECT_EQ(l.penalty("eth0", "a", "tcp"), 0);
  EXPECT_EQ(l.penalty("eth0", "a", "quic"), 0);
  EXPECT_EQ(l.penalty("", "a", "udp"), 0);
}

TEST(TransportStats, DecayAndHysteresis) {
  TransportStats st;
  st.at = kT0;
  st.n = {80, 80};
  st.bad = {8, 8};
  // One half-life halves 80 to 40 and 8 to 4; the new sample then adds 1 to the counts and nothing
  // to the badness.
  st.add(kT0 + 180s, 0, 0);
  EXPECT_DOUBLE_EQ(st.n[0], 41);
  EXPECT_DOUBLE_EQ(st.bad[0], 4);

  // Totals after the sample: n = 98 on each side, so rate = (bad + 1) / 100.
  auto at = [](int demoted, double udp_bad, double tcp_bad) {
    TransportStats s;
    s.at = kT0;
    s.n = {97, 97};
    s.bad = {udp_bad, tcp_bad};
    s.demoted = demoted;
    // The same instant as the last sample, so the factor is 1 and the totals stay round.
    bool changed = s.add(kT0, 0, 0);
    return std::pair{s.demoted, changed};
  };
  EXPECT_EQ(at(-1, 24, 9), (std::pair{0, true}));     // gap 0.15 demotes UDP
  EXPECT_EQ(at(-1, 23.9, 9), (std::pair{-1, false}));  // 0.149
  EXPECT_EQ(at(0, 17, 9), (std::pair{0, false}));     // 0.08 keeps it
  EXPECT_EQ(at(0, 15.9, 9), (std::pair{-1, true}));   // 0.069 clears it
  EXPECT_EQ(at(0, 9, 25), (std::pair{1, true}));      // TCP worse by 0.16: at once

  // 39.9 decayed samples: no verdict, the demotion is gone.
  TransportStats few;
  few.at = kT0;
  // Halved and increased by one, these become 39.9 and 61. UDP is far worse at 31 bad of 39.9, so
  // only the sample minimum removes the demotion.
  few.n = {77.8, 120};
  few.bad = {60, 0};
  few.demoted = 0;
  // Losing a demotion counts as a change, just as gaining one does.
  EXPECT_TRUE(few.add(kT0 + 180s, 1, 0));
  EXPECT_NEAR(few.n[0], 39.9, 1e-9);
  EXPECT_EQ(few.demoted, -1);
  EXPECT_EQ(few.gap(), (std::pair{-1, -1.0}));
}

TEST(TransportStats, PenaltyTable) {
  auto with_gap = [](double udp_rate, int demoted) {
    TransportStats s;
    s.n = {98, 98};
    // Inverts the smoothed rate (bad + 1) / (n + 2) with n = 98, so the wanted rate comes out
    // directly.
    s.bad = {udp_rate * 100 - 1, 0};  // TCP rate 0.01
    s.demoted = demoted;
    return s;
  };
  EXPECT_EQ(penaltyOf(with_gap(0.16, 0), 0), 30);  // 0.15 -> 30
  EXPECT_EQ(penaltyOf(with_gap(0.08, 0), 0), 14);  // 0.07 -> 14
  EXPECT_EQ(penaltyOf(with_gap(0.05, 0), 0), 10);  // 8 raised to 10
  // A gap of 0.49 would give 98 and is capped.
  EXPECT_EQ(penaltyOf(with_gap(0.50, 0), 0), 30);
  EXPECT_EQ(penaltyOf(with_gap(0.16, 0), 1), 0);
  EXPECT_EQ(penaltyOf(with_gap(0.16, -1), 0), 0);
}

// Batches of one path pair on eth0 through an entry: one transport lost.
void Feed(TransportLearner& l, const std::string& entry, const std::string& lost, int n) {
  // All batches share one instant, so n batches are exactly n samples.
  for (int i = 0; i < n; i++) {
    l.observe({Slot("eth0", "udp", entry + "->r", lost == "udp" ? 0 : 20, lost == "udp" ? 100 : 0),
               Slot("eth0", "tcp", entry + "->r", lost == "tcp" ? 0 : 20, lost == "tcp" ? 100 : 0)},
              kT0);
  }
}

TEST(TransportLearner, EntryVerdictBeforeTheInterfaceWide) {
  TransportLearner l;
  // The interface record ends with 100 UDP and 50 TCP losses in 150 samples, a gap of 50/152 or
  // about 0.33, so UDP stays demoted there.
  Feed(l, "a", "udp", 100);
  Feed(l, "b", "tcp", 50);
  // Interface-wide UDP is demoted; entry b's own record demotes TCP.
  EXPECT_EQ(l.penalty("eth0", "a", "udp"), 30);
  // Entry c has no record, so the interface verdict answers.
  EXPECT_EQ(l.penalty("eth0", "c", "udp"), 30);
  // Entry b's 50 samples suffice for a verdict of its own, which hides the interface's UDP
  // demotion.
  EXPECT_EQ(l.penalty("eth0", "b", "udp"), 0);
  EXPECT_EQ(l.penalty("eth0", "b", "tcp"), 30);
  EXPECT_EQ(l.lagging("eth0"), "udp");
}

TEST(TransportLearner, LaggingFromAnEntryRecord) {
  TransportLearner l;
  // Alternating keeps the interface's loss totals within one of each other, so its gap stays tiny
  // while both entry records grow.
  for (int i = 0; i < 39; i++) {
    Feed(l, "a", "tcp", 1);
    Feed(l, "b", "udp", 1);
  }
  Feed(l, "a", "tcp", 6);
  // Interface-wide gap 6/86 < 0.15: no verdict; a demotes TCP; b has 39 samples.
  EXPECT_EQ(l.lagging("eth0"), "tcp");
  // One sample short, b falls back to the interface record, which demotes nothing.
  EXPECT_EQ(l.penalty("eth0", "b", "udp"), 0);
  EXPECT_EQ(l.penalty("eth0", "a", "tcp"), 30);
}

// The tick, exploration and leg-choice tasks use the learner and the leg
// records at once.
TEST(TransportLearner, ConcurrentObserversAndAskers) {
  TransportLearner l;
  ProtocolProbes p;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      // Threads 0 and 1 write entries e0 and e1 while threads 2 and 3 ask about the same two, so
      // readers and writers meet on the same records.
      std::string entry = "e" + std::to_string(t % 2);
      for (int i = 0; i < 200; i++) {
        if (t < 2) {
          Feed(l, entry, "udp", 1);
          // Stamps span only 1000 to 1199 ms, so whichever order the threads run in, neither
          // entry's record expires and two remain at the end.
          p.note("r1-ipv4-udp", {Slot("eth0", "udp", entry + "->r", 10, 0)}, 1000 + i);
        } else {
          (void)l.penalty("eth0", entry, "udp");
          (void)l.lagging("eth0");
          (void)p.fresh("r1-ipv4-udp", "eth0", "udp", entry + "->r", 1000 + i);
        }
      }
    });
  }
  // Answers during the run depend on scheduling, so they are discarded and only the final state is
  // checked.
  for (auto& th : threads) th.join();
  EXPECT_EQ(l.penalty("eth0", "e0", "udp"), 30);
  EXPECT_EQ(p.Size(), 2u);
}

}  // namespace
}  // namespace velkor::coordinator::lagrepair
