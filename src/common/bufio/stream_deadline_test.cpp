#include "common/bufio/stream_deadline.h"

#include <gtest/gtest.h>

#include <atomic>

namespace velkor::common::bufio {
namespace {

using namespace std::chrono_literals;

struct Watched {
  runtime::FakeClock clock;
  std::atomic<int> expired{0};
  std::shared_ptr<StreamDeadline> d;
  explicit Watched(StreamTimeouts t) {
    d = StreamDeadline::Start(clock, t, [this] { expired++; });
  }
};

TEST(StreamDeadline, AnIdleStreamExpiresAndActivityPutsItOff) {
  Watched w({.idle = 30s, .half_close = 5s});
  w.clock.Advance(20s);
  w.d->Touch();
  w.clock.Advance(20s);  // 40 s in, 20 s after the last byte
  EXPECT_EQ(w.expired.load(), 0);
  w.d->Counter()(100);
  w.clock.Advance(29s);
  EXPECT_EQ(w.expired.load(), 0);
  w.clock.Advance(2s);
  EXPECT_EQ(w.expired.load(), 1);
  EXPECT_TRUE(w.d->Expired());
  w.clock.Advance(120s);
  EXPECT_EQ(w.expired.load(), 1) << "expires once";
}

// Once one direction ended, the other has the half-close time-out from that
// end on (the idle one when none is set); bytes still put it off.
TEST(StreamDeadline, AfterOneDirectionEndsTheOtherHasTheHalfCloseTime) {
  struct Case {
    const char* name;
    StreamTimeouts t;
    runtime::Duration survives, expires_by;
  };
  for (const auto& c : {Case{"both", {.idle = 300s, .half_close = 10s}, 9s, 11s},
                        Case{"half-close only", {.half_close = 10s}, 9s, 11s},
                        Case{"idle only", {.idle = 30s}, 29s, 31s}}) {
    Watched w(c.t);
    w.clock.Advance(5s);
    w.d->Touch();
    w.d->DirectionEnded();
    w.clock.Advance(c.survives);
    EXPECT_EQ(w.expired.load(), 0) << c.name;
    w.d->Touch();
    w.clock.Advance(c.survives);
    EXPECT_EQ(w.expired.load(), 0) << c.name << ": bytes after the end count";
    w.clock.Advance(c.expires_by - c.survives);
    EXPECT_EQ(w.expired.load(), 1) << c.name;
  }
}

// Both directions ended, or the owner stopped it: nothing expires, and what
// the expiry would have closed is let go at once.
TEST(StreamDeadline, AStoppedDeadlineNeverExpiresAndLetsItsCloseGo) {
  for (bool both_ended : {true, false}) {
    runtime::FakeClock clock;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    bool fired = false;
    auto d = StreamDeadline::Start(clock, {.idle = 10s, .half_close = 1s}, [&fired, held] { fired = true; });
    held.reset();
    if (both_ended) {
      d->DirectionEnded();
      d->DirectionEnded();
    } else {
      d->Stop();
    }
    EXPECT_TRUE(watch.expired()) << both_ended;
    clock.Advance(60s);
    EXPECT_FALSE(fired) << both_ended;
    EXPECT_EQ(clock.PendingTimers(), 0u) << both_ended;
  }
}

// No limit, no timer until a direction ends.
TEST(StreamDeadline, WithoutAnIdleLimitOnlyTheEndStartsTheTimer) {
  Watched w({.half_close = 2s});
  EXPECT_EQ(w.clock.PendingTimers(), 0u);
  w.clock.Advance(3600s);
  EXPECT_EQ(w.expired.load(), 0);
  w.d->DirectionEnded();
  w.clock.Advance(3s);
  EXPECT_EQ(w.expired.load(), 1);
}

}  // namespace
}  // namespace velkor::common::bufio
