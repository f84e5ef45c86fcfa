/*
 * Runs the listener against the real registration table, mostly by calling SysDeliverPowerEvent by
 * hand, so the callbacks have finished when that call returns. Two tests replace only
 * unregister_fn and script its result through globals. The last two let the sleep watch open, one
 * on a fake bus and one on an address that leads nowhere. The table and the watch are
 * process-wide, so a test that starts a listener also closes it.
 */
#include "common/winpowrprof/winpowrprof.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "common/sysbus/sysbus_testing.h"

#include <atomic>
#include <thread>
#include <vector>

#include "common/winerror/winerror.h"

namespace velkor::common::winpowrprof {
namespace {

TEST(PowerListener, DeliversOnlySuspendAndResumeEvents) {
  std::vector<int> got;
  auto l = NewEventListener([&](int e) { got.push_back(e); });
  ASSERT_TRUE(l.Ok());
  SysDeliverPowerEvent(kPbtApmSuspend);  // before Start: nobody registered
  EXPECT_TRUE(got.empty());
  ASSERT_FALSE((*l)->Start());
  // Four deliveries give three codes: 4 becomes 0, 10 has no case in Callback and is dropped, 7
  // becomes 1, 18 becomes 2.
  for (uint32_t type : {kPbtApmSuspend, kPbtApmPowerStatusChange, kPbtApmResumeSuspend, kPbtApmResumeAutomatic}) {
    SysDeliverPowerEvent(type);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE((*l)->Close());
  SysDeliverPowerEvent(kPbtApmSuspend);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_FALSE((*l)->Close());  // twice: none
}

// PowerCalls holds plain function pointers, which cannot carry captures, so the count and the
// scripted result are globals.
int g_unregister_calls = 0;
uint32_t g_unregister_result = 0;
uint32_t CountingUnregister(void* handle) {
  g_unregister_calls++;
  // Returning before the real call leaves the table entry in place, so events still reach the
  // handler.
  if (g_unregister_result) return g_unregister_result;
  return SysPowerUnregisterSuspendResumeNotification(handle);
}

TEST(PowerListener, CloseBeforeStartCallsNothing) {
  g_unregister_calls = 0;
  auto l = NewEventListener([](int) {}, PowerCalls{.unregister_fn = CountingUnregister});
  ASSERT_TRUE(l.Ok());
  EXPECT_FALSE((*l)->Close());
  EXPECT_EQ(g_unregister_calls, 0);
}

TEST(PowerListener, FailedUnregisterKeepsTheHandlerAlive) {
  std::atomic<int> got{0};
  g_unregister_calls = 0;
  g_unregister_result = winerror::kErrorInvalidHandle;
  auto l = NewEventListener([&](int) { got++; }, PowerCalls{.unregister_fn = CountingUnregister});
  ASSERT_TRUE(l.Ok());
  ASSERT_FALSE((*l)->Start());
  Error err = (*l)->Close();
  EXPECT_EQ(winerror::WinErrorCode(err), 6u);
  // Still registered: the system may call it, and the handler must be there.
  SysDeliverPowerEvent(kPbtApmSuspend);
  EXPECT_EQ(got.load(), 1);
  // Left at 6, this would make the next Close fail too, and the registration would outlive got,
  // which the handler refers to.
  g_unregister_result = 0;
  EXPECT_FALSE((*l)->Close());
  EXPECT_EQ(g_unregister_calls, 2);
  SysDeliverPowerEvent(kPbtApmSuspend);
  EXPECT_EQ(got.load(), 1);
}

TEST(PowerListener, RegistrationRefusalsAndConcurrentDelivery) {
  void* handle = nullptr;
  DeviceNotifySubscribeParameters p{[](void*, uint32_t, void*) -> uint32_t { return 0; }, nullptr};
  EXPECT_EQ(SysPowerRegisterSuspendResumeNotification(1, &p, &handle), 87u);
  // The address of the local matches no table entry, so the search ends with 6.
  EXPECT_EQ(SysPowerUnregisterSuspendResumeNotification(&handle), 6u);
  // Closing while events arrive on another thread never calls a freed handler.
  std::atomic<bool> stop{false};
  std::thread system([&] {
    while (!stop) SysDeliverPowerEvent(kPbtApmResumeAutomatic);
  });
  // Each round's handler refers to a local n. Close needs the table lock exclusively, so it waits
  // for a running delivery before n goes away.
  for (int i = 0; i < 200; i++) {
    std::atomic<int> n{0};
    auto l = NewEventListener([&n](int) { n++; });
    ASSERT_TRUE(l.Ok());
    ASSERT_FALSE((*l)->Start());
    ASSERT_FALSE((*l)->Close());
  }
  stop = true;
  system.join();
}

TEST(PowerListener, LoginManagerSleepNoticesArrive) {
  sysbus::testing::FakeHostBus bus;
  ASSERT_TRUE(bus.Ready());
  std::mutex mu;
  std::vector<int> seen;
  auto l = NewEventListener([&](int e) {
    std::lock_guard lock(mu);
    seen.push_back(e);
  });
  ASSERT_TRUE(l.Ok());
  ASSERT_FALSE((*l)->Start());
  EXPECT_FALSE(SysPowerWatchError());
  ASSERT_TRUE(bus.EmitSleep(true));
  ASSERT_TRUE(bus.EmitSleep(false));
  (void)sysbus::testing::WaitUnder(mu, [&] { return seen.size() >= 2; });
  // Close comes before mu is taken: it waits for a callback in flight, and that callback may
  // itself be waiting for mu.
  ASSERT_FALSE((*l)->Close());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<int>{kEventSuspend, kEventResumeAutomatic}));
}

TEST(PowerListener, NoSystemBusIsReportedWhileRegistered) {
  // Set before Start, because the first registration opens the watch and records its error.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velkor-bus", 1);
  auto l = NewEventListener([](int) {});
  ASSERT_TRUE(l.Ok());
  ASSERT_FALSE((*l)->Start());  // registering still works: events may come by hand
  EXPECT_TRUE(SysPowerWatchError());
  ASSERT_FALSE((*l)->Close());
  EXPECT_FALSE(SysPowerWatchError());
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace velkor::common::winpowrprof
