#include "common/winpowrprof/winpowrprof.h"

#include <gtest/gtest.h>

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
  for (uint32_t type : {kPbtApmSuspend, kPbtApmPowerStatusChange, kPbtApmResumeSuspend, kPbtApmResumeAutomatic}) {
    SysDeliverPowerEvent(type);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE((*l)->Close());
  SysDeliverPowerEvent(kPbtApmSuspend);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_FALSE((*l)->Close());  // twice: none
}

int g_unregister_calls = 0;
uint32_t g_unregister_result = 0;
uint32_t CountingUnregister(void* handle) {
  g_unregister_calls++;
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
  EXPECT_EQ(SysPowerUnregisterSuspendResumeNotification(&handle), 6u);
  // Closing while events arrive on another thread never calls a freed handler.
  std::atomic<bool> stop{false};
  std::thread system([&] {
    while (!stop) SysDeliverPowerEvent(kPbtApmResumeAutomatic);
  });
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

}  // namespace
}  // namespace velkor::common::winpowrprof
