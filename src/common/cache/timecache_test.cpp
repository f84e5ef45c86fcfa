#include "common/cache/timecache.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::common::cache {
namespace {

using runtime::FakeClock;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TimeCache, AliveUntilExactlyItsEnd) {
  FakeClock clock;
  TimeCache<std::string, int> c(seconds(10), clock);
  c.Store("a", 1);
  auto r = c.Load("a");
  EXPECT_TRUE(r.alive);
  EXPECT_EQ(r.value, 1);
  clock.Advance(milliseconds(4999));
  clock.StepWall(seconds(3600));  // wall-clock steps do not matter
  EXPECT_TRUE(c.Load("a").alive);
  c.Store("a", 2);  // restarts the lifetime: ends at 14.999 s
  clock.Advance(milliseconds(1));
  c.WaitSweeps(1);  // the 5 s sweep keeps it
  clock.Advance(seconds(5));
  c.WaitSweeps(2);  // 10 s
  clock.Advance(milliseconds(4999));
  r = c.Load("a");
  EXPECT_TRUE(r.alive);  // exactly at its end
  EXPECT_EQ(r.value, 2);
  clock.Advance(milliseconds(1));  // 15 s: expired, and this sweep removes it
  c.WaitSweeps(3);
  r = c.Load("a");
  EXPECT_FALSE(r.alive);
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(c.Load("never").value, 0);
}

TEST(TimeCache, ExpiredEntryIsHeldUntilTheSweep) {
  FakeClock clock;
  TimeCache<std::string, int> c(seconds(10), clock);
  clock.Advance(seconds(1));
  c.Store("a", 7);  // ends at 11 s
  clock.Advance(seconds(4));
  c.WaitSweeps(1);  // 5 s
  clock.Advance(seconds(5));
  c.WaitSweeps(2);  // 10 s
  clock.Advance(seconds(2));  // 12 s: expired, not yet swept
  auto r = c.Load("a");
  EXPECT_FALSE(r.alive);
  EXPECT_EQ(r.value, 7);
  clock.Advance(seconds(3));  // 15 s sweep
  c.WaitSweeps(3);
  EXPECT_EQ(c.Load("a").value, 0);
}

TEST(TimeCache, DeleteClearAndClose) {
  FakeClock clock;
  auto c = std::make_unique<TimeCache<int, std::string>>(milliseconds(100), clock);
  c->Store(1, "one");
  c->Store(2, "two");
  c->Delete(3);
  EXPECT_TRUE(c->Load(1).alive);
  c->Delete(1);
  EXPECT_FALSE(c->Load(1).alive);
  EXPECT_TRUE(c->Load(2).alive);
  c->Clear();
  EXPECT_FALSE(c->Load(2).alive);

  c->Close();
  c->Close();
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the sweep's ticker is gone
  c->Store(4, "four");  // still usable after Close
  EXPECT_EQ(c->Load(4).value, "four");
  c.reset();

  // Destroying a cache ends its sweep task too.
  { TimeCache<int, int> d(seconds(1), clock); }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_THROW((TimeCache<int, int>(runtime::Duration(1), clock)), PanicException);
}

}  // namespace
}  // namespace velkor::common::cache
