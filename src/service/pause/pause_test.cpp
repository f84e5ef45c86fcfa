/*
 * Exercises the pause manager through its public interface: which calls count as a change, who is
 * told, and who is released from waiting. Each test makes its own managers, so no switch state
 * carries over between tests. Blocking waits run on a separate task that raises a shared flag on
 * return, while the test thread flips the switches and polls that flag. The short sleeps give such
 * a task time to enter its wait before the next step.
 */
#include "service/pause/pause.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/task.h"
#include "service/registry.h"

namespace velkor::service::pause {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Manager> NewManager(const runtime::Context& ctx = runtime::Background()) {
  return FromContext<Manager>(WithDefaultManager(ctx));
}

// Starts WaitActive on a task; the returned flag turns true when it returns.
struct Waiting {
  // Declared before task because members are initialised in declaration order and the
  // constructor's lambda copies this pointer. The task holds its own reference, so the flag does
  // not depend on this object staying alive.
  std::shared_ptr<std::atomic<bool>> returned = std::make_shared<std::atomic<bool>>(false);
  runtime::Task task;
  explicit Waiting(std::shared_ptr<Manager> m)
      : task(runtime::Task::Spawn([m, r = returned] {
          m->WaitActive();
          r->store(true);
        })) {}
  // Returning takes a wake-up across threads; 5 s bounds a broken release.
  bool ReturnsSoon() {
    for (int i = 0; i < 500 && !returned->load(); i++) std::this_thread::sleep_for(10ms);
    return returned->load();
  }
};

TEST(PauseManager, FreshManagerIsActive) {
  auto m = NewManager();
  EXPECT_FALSE(m->IsPaused());
  EXPECT_FALSE(m->IsDevicePaused());
  EXPECT_FALSE(m->IsNetworkPaused());
  m->WaitActive();  // returns at once
}

// Eight transition calls yield four events, since a call that finds its switch already in the
// requested state emits nothing.
TEST(PauseManager, TransitionsEmitOncePerChange) {
  auto m = NewManager();
  std::vector<int> events;
  // The returned handle is dropped, yet the callback must stay registered until it is removed
  // explicitly.
  m->RegisterCallback([&](int e) { events.push_back(e); });
  m->DeviceWake();  // already active
  m->DevicePause();
  m->DevicePause();
  EXPECT_TRUE(m->IsPaused());
  EXPECT_TRUE(m->IsDevicePaused());
  m->DeviceWake();
  m->NetworkPause();
  EXPECT_TRUE(m->IsPaused());
  EXPECT_FALSE(m->IsDevicePaused());
  EXPECT_TRUE(m->IsNetworkPaused());
  m->NetworkPause();
  m->NetworkWake();
  m->NetworkWake();
  EXPECT_EQ(events, (std::vector<int>{kEventDevicePaused, kEventDeviceWake, kEventNetworkPaused,
                                      kEventNetworkWake}));
  EXPECT_FALSE(m->IsPaused());
}

TEST(PauseManager, CallbacksInOrderAndUnregister) {
  auto m = NewManager();
  auto other = NewManager();
  std::vector<int> calls;
  auto a = m->RegisterCallback([&](int) { calls.push_back(1); });
  auto b = m->RegisterCallback([&](int) { calls.push_back(2); });
  auto c = m->RegisterCallback([&](int) { calls.push_back(3); });
  auto foreign = other->RegisterCallback([&](int) { calls.push_back(9); });
  m->DevicePause();
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
  m->UnregisterCallback(b);
  m->UnregisterCallback(b);        // twice: ignored
  m->UnregisterCallback(foreign);  // another manager's handle: ignored
  m->UnregisterCallback(nullptr);
  calls.clear();
  m->DeviceWake();
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
  calls.clear();
  // The foreign handle was refused by m, so its callback must still be registered with its own
  // manager.
  other->DevicePause();
  EXPECT_EQ(calls, (std::vector<int>{9}));
}

TEST(PauseManager, CallbackSeesNewState) {
  auto m = NewManager();
  std::vector<bool> seen;
  // Queries have to work from inside a transition and already show the new flag. Capturing m by
  // reference keeps the manager from owning a callback that in turn owns the manager.
  m->RegisterCallback([&](int) { seen.push_back(m->IsDevicePaused()); });
  m->DevicePause();
  m->DeviceWake();
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST(PauseManager, NetworkPauseBlocksUntilWake) {
  auto m = NewManager();
  m->NetworkPause();
  Waiting w(m);
  std::this_thread::sleep_for(20ms);
  // Catches a wait that returns too early; a task that has not started yet passes here as well.
  EXPECT_FALSE(w.returned->load());
  m->NetworkWake();
  EXPECT_TRUE(w.ReturnsSoon());
}

TEST(PauseManager, WakeReleasesWaiterOfItsPeriodEvenIfPausedAgain) {
  auto m = NewManager();
  m->DevicePause();
  Waiting first(m);
  // The first task must be waiting before the wake below. Were it to start later, it would belong
  // to the second pause and stay blocked.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(first.returned->load());
  m->DeviceWake();
  m->DevicePause();
  EXPECT_TRUE(first.ReturnsSoon());
  Waiting second(m);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second.returned->load());
  m->DeviceWake();
  EXPECT_TRUE(second.ReturnsSoon());
}

TEST(PauseManager, ContextEndReleasesWaitersAndSwitchesKeepWorking) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto m = NewManager(ctx);
  m->DevicePause();
  m->NetworkPause();
  Waiting w(m);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(w.returned->load());
  cancel();
  EXPECT_TRUE(w.ReturnsSoon());
  m->WaitActive();  // after the end: at once
  m->DeviceWake();
  EXPECT_FALSE(m->IsDevicePaused());
  // Ending the context releases waiters without touching the flags, and only the device was woken
  // since.
  EXPECT_TRUE(m->IsNetworkPaused());
}

TEST(PauseManager, WithDefaultManagerKeepsTheFirst) {
  runtime::Context ctx = WithDefaultManager(runtime::Background());
  auto first = FromContext<Manager>(ctx);
  ASSERT_NE(first, nullptr);
  runtime::Context again = WithDefaultManager(ctx);
  EXPECT_TRUE(again.SameAs(ctx));
  EXPECT_EQ(FromContext<Manager>(again), first);
}

TEST(PauseManager, ConcurrentTransitionsKeepFlagsAndSignalsInStep) {
  auto m = NewManager();
  std::atomic<int> pauses{0}, wakes{0};
  m->RegisterCallback([&](int e) { (e == kEventDevicePaused ? pauses : wakes)++; });
  std::vector<runtime::Task> tasks;
  for (int t = 0; t < 4; t++) {
    tasks.push_back(runtime::Task::Spawn([&, t] {
      for (int i = 0; i < 500; i++) {
        // Tasks 0 and 2 pause on even i while 1 and 3 wake, and the roles swap on odd i, so
        // opposite calls keep competing.
        if ((i + t) % 2 == 0) m->DevicePause(); else m->DeviceWake();
        (void)m->IsPaused();
      }
    }));
  }
  // The counts compared below are final only once all four tasks have ended.
  tasks.clear();
  // Closes a pause left open by the last call; if the device is already awake no event is sent, so
  // the counts match either way.
  m->DeviceWake();
  EXPECT_FALSE(m->IsPaused());
  // Every pause was followed by exactly one wake.
  EXPECT_EQ(pauses.load(), wakes.load());
  m->WaitActive();
}

}  // namespace
}  // namespace velkor::service::pause
