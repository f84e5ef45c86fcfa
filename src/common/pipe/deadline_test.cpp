/*
 * Takes the signal from Wait around calls to Set and checks both whether it fired and whether it
 * is still the same object. A FakeClock makes expiry exact, and one test uses the real clock to
 * race the timer.
 */
#include "common/pipe/deadline.h"

#include <gtest/gtest.h>

namespace velkor::common::pipe {
namespace {

using runtime::FakeClock;
using runtime::milliseconds;
using runtime::seconds;

TEST(Deadline, PastFiresAtOnceFutureWhenDueZeroClears) {
  FakeClock clock;
  Deadline d(clock);
  auto first = d.Wait();
  EXPECT_FALSE(first->Fired());

  d.Set(clock.Now() - milliseconds(1));
  EXPECT_TRUE(first->Fired());

  // Re-arming replaces the fired signal; the old holder stays fired.
  d.Set(clock.Now() + seconds(1));
  auto second = d.Wait();
  EXPECT_NE(first, second);
  EXPECT_FALSE(second->Fired());
  clock.Advance(milliseconds(999));
  EXPECT_FALSE(second->Fired());
  // 999 ms plus 1 ms is exactly the second that was set, so the signal fires at the due instant
  // and not after it.
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(second->Fired());

  d.Set(runtime::MonoTime{});
  auto third = d.Wait();
  EXPECT_FALSE(third->Fired());
  EXPECT_TRUE(second->Fired());
  clock.Advance(seconds(10));
  EXPECT_FALSE(third->Fired());
}

TEST(Deadline, MovingAnArmedDeadlineKeepsTheSignal) {
  FakeClock clock;
  Deadline d(clock);
  d.Set(clock.Now() + seconds(1));
  auto sig = d.Wait();
  d.Set(clock.Now() + seconds(10));
  // An unfired signal is reused, so those already waiting follow the new time. The 2 s step passes
  // the old mark at 1 s, and 2 + 8 reaches the new one at 10 s.
  EXPECT_EQ(sig, d.Wait());
  clock.Advance(seconds(2));
  EXPECT_FALSE(sig->Fired());
  clock.Advance(seconds(8));
  EXPECT_TRUE(sig->Fired());
  // Clearing before it fires leaves nothing pending.
  d.Set(clock.Now() + seconds(1));
  d.Set(runtime::MonoTime{});
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Deadline, SetRacingTheTimerNeverFiresAReplacedSignal) {
  // Real clock: the timer routine and Set run on different threads.
  Deadline d;
  for (int i = 0; i < 200; i++) {
    // Delays run from 0 to 60 µs, for instance 20 µs at i = 9, so the next Set can meet the timer
    // before, during or after its firing.
    d.Set(runtime::SystemClock().Now() + runtime::microseconds(i % 7 * 10));
    d.Set(runtime::SystemClock().Now() + seconds(60));
    EXPECT_FALSE(d.Wait()->Fired()) << i;
  }
  d.Set(runtime::MonoTime{});
}

}  // namespace
}  // namespace velkor::common::pipe
