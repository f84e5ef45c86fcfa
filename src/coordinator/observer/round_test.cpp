#include "coordinator/observer/round.h"

#include <gtest/gtest.h>

#include <thread>

#include "coordinator/observer/targets.h"
#include "coordinator/observer/testing.h"

namespace velkor::coordinator::observer {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Peer;
using testing::Script;
using testing::To;


struct RoundFixture {
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  runtime::FakeClock clock;
  std::shared_ptr<RouteProbePool> pool = std::make_shared<RouteProbePool>(testing::PeerPool(peer, &clock));
  RoundEnv env{runtime::Background(), &clock, std::make_shared<std::atomic<int>>(0), nullptr,
               std::make_shared<ProbeWorkers>("test-round")};
  std::mutex mu;
  std::vector<std::vector<ProbedRouteSlot>> late;
  std::atomic<int> lateCalls{0};
  // Probes still out hold the pool, whose close functions reach the peer.
  ~RoundFixture() {
    peer->ReleaseAll();
    clock.Advance(kRoundDeadline);
    Eventually([&] { return env.tasks->load() == 0; });
  }

  LateCallback Late() {
    return [this](std::vector<ProbedRouteSlot> s) {
      std::lock_guard lock(mu);
      late.push_back(std::move(s));
      lateCalls++;
    };
  }
  // The round on a task of its own, so the test can move the clock.
  ProbeRoundResult Run(std::vector<RouteProbeTarget> targets, runtime::Duration soft,
                       const std::function<void()>& while_running, int concurrency = 12) {
    ProbeRoundResult res;
    std::atomic<bool> finished{false};
    std::thread t([&] {
      res = probeRound(env, pool, "r1", std::move(targets), kRoundDeadline, 1, concurrency, soft, Late());
      finished = true;
    });
    while_running();
    t.join();
    return res;
  }
};

TEST(ProbeRound, AllAnswerWithinTheSoftWait) {
  RoundFixture f;
  f.peer->Set("10.0.0.1", Script{12ms});
  f.peer->Set("10.0.0.2", Script{30ms});
  auto res = f.Run({To("10.0.0.1", 0), To("10.0.0.2->10.0.0.9", 1), To("", 2)}, 450ms, [] {});
  ASSERT_EQ(res.done.size(), 3u);
  EXPECT_TRUE(res.pending.empty());
  EXPECT_EQ(res.done[0].Latency, 12);
  EXPECT_EQ(res.done[0].PacketLoss, 0);
  EXPECT_EQ(res.done[1].Latency, 30);
  EXPECT_GT(res.done[1].Score, 0);
  // A target without a path counts as lost.
  EXPECT_EQ(res.done[2].PacketLoss, 100);
  EXPECT_EQ(res.done[2].Latency, 0);
  EXPECT_EQ(f.lateCalls.load(), 0);
}

// The soft wait passes after the last answer was stored but before the
// round saw its workers finish: the late callback runs once, with nothing.
TEST(ProbeRound, SoftWaitJustAfterTheLastAnswer) {
  std::atomic<int> stored{0};  // outlives the fixture's last probes
  RoundFixture f;
  f.env.after_result = [&](const RouteProbeTarget&) {
    if (++stored == 2) {
      Eventually([&] { return f.clock.PendingTimers() >= 2; });
      f.clock.Advance(450ms);
    }
  };
  auto res = f.Run({To("10.0.0.1", 0), To("10.0.0.2", 1)}, 450ms, [] {}, 1);
  EXPECT_EQ(res.done.size(), 2u);
  EXPECT_TRUE(res.pending.empty());
  ASSERT_TRUE(Eventually([&] { return f.lateCalls.load() == 1; }));
  std::lock_guard lock(f.mu);
  EXPECT_TRUE(f.late[0].empty());
}

TEST(ProbeRound, LateAnswersAndTheSilentRule) {
  std::atomic<int> stored{0};  // outlives the fixture's last probes
  RoundFixture f;
  f.env.after_result = [&](const RouteProbeTarget&) { stored++; };
  f.peer->Set("10.0.0.2", Script{40ms, false, true});
  f.peer->Set("10.0.0.3", Script{40ms, true, true});
  ProbeRoundResult res = f.Run({To("10.0.0.1", 0), To("10.0.0.2", 1), To("10.0.0.3", 2)}, 450ms, [&] {
    ASSERT_TRUE(Eventually(
        [&] { return stored.load() == 1 && f.peer->Held() == 2 && f.clock.PendingTimers() >= 2; }));
    f.clock.Advance(450ms);
  });
  ASSERT_EQ(res.done.size(), 1u);
  ASSERT_EQ(res.pending.size(), 2u);
  EXPECT_EQ(res.pending[0].slot, 1);
  // Only the two held probes take threads: the late collector waits on none.
  ASSERT_TRUE(Eventually([&] { return f.env.workers->Threads() - f.env.workers->Idle() == 2; }));
  // The first held probe answers late; the second stays silent until the
  // deadline, when it counts as lost (it started 500 ms or more ago).
  f.peer->Release("10.0.0.2");
  ASSERT_TRUE(Eventually([&] { return stored.load() == 2; }));
  EXPECT_EQ(f.lateCalls.load(), 0);
  f.clock.Advance(kRoundDeadline - 450ms);
  ASSERT_TRUE(Eventually([&] { return f.lateCalls.load() == 1; }));
  f.peer->ReleaseAll();
  std::lock_guard lock(f.mu);
  ASSERT_EQ(f.late[0].size(), 2u);
  EXPECT_EQ(f.late[0][0].Latency, 40);
  EXPECT_EQ(f.late[0][1].PacketLoss, 100);
}

TEST(ProbeRound, TargetsWithoutAClientCountNothing) {
  RoundFixture f;
  auto res = f.Run({To("10.0.0.1", 0, "down"), To("10.0.0.2", 1, "down")}, 450ms, [] {});
  EXPECT_TRUE(res.done.empty());
  EXPECT_TRUE(res.pending.empty());
  EXPECT_EQ(f.peer->Probes(), 0);
}

TEST(ProbeRound, WorkersBoundTheProbesInFlight) {
  RoundFixture f;
  std::vector<RouteProbeTarget> targets;
  for (int i = 0; i < 20; i++) {
    std::string ip = "10.0.1." + std::to_string(i + 1);
    f.peer->Set(ip, Script{5ms, false, true});
    targets.push_back(To(ip, i));
  }
  auto res = f.Run(targets, 0ms, [&] {
    ASSERT_TRUE(Eventually([&] { return f.peer->Held() == 6; }));
    f.peer->ReleaseAll();
  }, 6);
  EXPECT_EQ(res.done.size(), 20u);
  EXPECT_EQ(f.peer->Peak(), 6);
}

TEST(ProbeRound, RoundsReuseTheSharedWorkers) {
  RoundFixture f;
  for (int round = 0; round < 5; round++) {
    auto res = f.Run({To("10.0.0.1", 0), To("10.0.0.2", 1), To("10.0.0.3", 2)}, 450ms, [] {});
    ASSERT_EQ(res.done.size(), 3u);
    ASSERT_TRUE(Eventually([&] { return f.env.workers->Idle() == f.env.workers->Threads(); }));
  }
  EXPECT_LE(f.env.workers->Peak(), 3u);  // never more than one round's runners
}

TEST(ProbeRound, LanesSkipStragglingOnes) {
  std::vector<RouteProbeTarget> targets = {To("10.0.0.1", 0), To("10.0.0.2", 1)};
  std::map<std::string, std::string> straggling;
  for (int round = 0; round < 9; round++) {
    auto laned = pickProbeLanes(targets, straggling);
    if (round < 8) {
      ASSERT_EQ(laned.size(), 2u);
      EXPECT_EQ(laned[0].lane, round);
      EXPECT_EQ(laned[1].lane, 0);
      straggling[probeLaneKey(laned[0])] = legKey("eth0", "UDP", "10.0.0.1");
    } else {
      // All eight lanes still out: the target is skipped.
      ASSERT_EQ(laned.size(), 1u);
      EXPECT_EQ(laned[0].pathKey, "10.0.0.2");
    }
  }
  EXPECT_EQ(straggling.begin()->second, "eth0|udp|10.0.0.1");
  EXPECT_EQ(probeLaneKey(To("10.0.0.1", 3)), "eth0|udp|3|10.0.0.1");
}

}  // namespace
}  // namespace velkor::coordinator::observer
