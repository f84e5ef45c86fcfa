/*
 * Drives instances on a fake clock to check when an idle context ends and with which cause. Each
 * test moves time by hand and counts from wherever earlier tests left the shared clock. An expiry
 * cancels on the waiting task, so tests that reach one wait on Done instead of checking at once.
 */
#include "common/canceler/instance.h"

#include <gtest/gtest.h>

#include "common/exceptions/exceptions.h"

namespace velkor::common::canceler {
namespace {

using runtime::FakeClock;
using runtime::milliseconds;

// The waiting task may still stop its timer just after the context ended, so
// the clock outlives every test.
FakeClock& TestClock() {
  static FakeClock* clock = new FakeClock;
  return *clock;
}

struct Fixture {
  FakeClock& clock = TestClock();
  runtime::Context ctx;
  std::shared_ptr<Instance> inst;
  explicit Fixture(runtime::Duration timeout) {
    auto [c, cancel] = runtime::WithCancelCause(runtime::WithClock(runtime::Background(), clock));
    ctx = c;
    inst = Instance::New(ctx, cancel, timeout);
  }
};

TEST(Instance, UpdatesKeepItAliveAndIdleTimeOutEndsTheContext) {
  Fixture f(milliseconds(100));
  // Ten updates 50 ms apart carry the context to 500 ms, five times its time-out. The last one
  // puts the end at 600 ms, so it still runs at 599 ms.
  for (int i = 0; i < 10; i++) {
    f.clock.Advance(milliseconds(50));
    EXPECT_TRUE(f.inst->Update()) << i;
  }
  f.clock.Advance(milliseconds(99));
  EXPECT_FALSE(f.ctx.Done().Fired());
  f.clock.Advance(milliseconds(1));
  f.ctx.Done().Wait();
  EXPECT_TRUE(runtime::Cause(f.ctx).SameAs(exceptions::ErrIOTimeout()));
  // Too late: nothing is re-armed and the context stays ended.
  EXPECT_FALSE(f.inst->Update());
}

TEST(Instance, CloseCancelsWithTheClosedCauseAndNoFiringFollows) {
  Fixture f(milliseconds(100));
  EXPECT_FALSE(f.inst->Close());
  f.ctx.Done().Wait();
  EXPECT_TRUE(runtime::Cause(f.ctx).SameAs(exceptions::ErrNetClosed()));
  EXPECT_FALSE(f.inst->Update());
  f.clock.Advance(milliseconds(500));
  EXPECT_TRUE(runtime::Cause(f.ctx).SameAs(exceptions::ErrNetClosed()));
}

TEST(Instance, SetTimeoutReArmsWithTheNewValue) {
  Fixture f(milliseconds(100));
  f.clock.Advance(milliseconds(60));
  // The new time-out counts from this call: set at 60 ms, it moves the end to 360 ms.
  EXPECT_TRUE(f.inst->SetTimeout(milliseconds(300)));
  EXPECT_EQ(f.inst->Timeout(), milliseconds(300));
  f.clock.Advance(milliseconds(299));
  EXPECT_FALSE(f.ctx.Done().Fired());
  f.clock.Advance(milliseconds(1));
  f.ctx.Done().Wait();
  EXPECT_FALSE(f.inst->SetTimeout(milliseconds(10)));
}

TEST(Instance, ParentCancelKeepsItsCause) {
  FakeClock& clock = TestClock();
  auto [parent, cancel_parent] = runtime::WithCancelCause(runtime::WithClock(runtime::Background(), clock));
  auto [child, cancel] = runtime::WithCancelCause(parent);
  auto inst = Instance::New(child, cancel, milliseconds(100));
  // The waiting task wakes on this too and cancels with the time-out error, but the child already
  // has its cause.
  cancel_parent(exceptions::ErrEOF());
  child.Done().Wait();
  EXPECT_TRUE(runtime::Cause(child).SameAs(exceptions::ErrEOF()));
}

TEST(Instance, ConcurrentUpdatesOnARunningTimerNeverReviveAnEndedOne) {
  Fixture f(milliseconds(100));
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      // The result is dropped because an update that finds the timer stopped by another thread's
      // update returns false. The clock stands still meanwhile, so nothing can expire.
      for (int j = 0; j < 200; j++) (void)f.inst->Update();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(f.ctx.Done().Fired());
  f.clock.Advance(milliseconds(100));
  f.ctx.Done().Wait();
}

}  // namespace
}  // namespace velkor::common::canceler
