#include "common/winpowrprof/power_sys.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/sysbus/sysbus.h"
#include "common/winerror/winerror.h"

namespace velkor::common::winpowrprof {

namespace {

struct Registration {
  DeviceNotifySubscribeParameters recipient;
};

// Deliveries hold the lock shared while callbacks run, so unregistering
// waits for a callback in flight.
struct Table {
  std::shared_mutex mu;
  std::vector<std::unique_ptr<Registration>> regs;
};

Table& Registrations() {
  static Table* t = new Table;  // outlives every static destructor
  return *t;
}

// The sleep watch lives while anything is registered. It is dropped outside
// the table's lock: its thread may be delivering, which takes that lock.
struct Watcher {
  std::mutex mu;
  int users = 0;
  std::unique_ptr<sysbus::SleepWatch> watch;
  Error err;
};

Watcher& SleepWatcher() {
  static Watcher* w = new Watcher;
  return *w;
}

void AddWatchUser() {
  Watcher& w = SleepWatcher();
  std::lock_guard lock(w.mu);
  if (w.users++ > 0) return;
  // Linux tells no user-driven resume apart: a resume is the automatic one.
  auto watch = sysbus::WatchSleep(
      [](bool sleeping) { SysDeliverPowerEvent(sleeping ? kPbtApmSuspend : kPbtApmResumeAutomatic); });
  if (watch.Ok()) {
    w.watch = std::move(watch).Value();
    w.err = {};
  } else {
    w.err = watch.Err();
  }
}

void DropWatchUser() {
  std::unique_ptr<sysbus::SleepWatch> drop;
  Watcher& w = SleepWatcher();
  {
    std::lock_guard lock(w.mu);
    if (--w.users > 0) return;
    drop = std::move(w.watch);
    w.err = {};
  }
}

}  // namespace

uint32_t SysPowerRegisterSuspendResumeNotification(uint32_t flags, const DeviceNotifySubscribeParameters* recipient,
                                                   void** handle) {
  if (flags != kDeviceNotifyCallback || recipient == nullptr || recipient->Callback == nullptr || handle == nullptr) {
    return winerror::kErrorInvalidParameter;
  }
  auto reg = std::make_unique<Registration>(Registration{*recipient});
  Table& t = Registrations();
  {
    std::unique_lock lock(t.mu);
    *handle = reg.get();
    t.regs.push_back(std::move(reg));
  }
  AddWatchUser();
  return winerror::kErrorSuccess;
}

uint32_t SysPowerUnregisterSuspendResumeNotification(void* handle) {
  Table& t = Registrations();
  {
    std::unique_lock lock(t.mu);
    auto it = t.regs.begin();
    while (it != t.regs.end() && it->get() != handle) ++it;
    if (it == t.regs.end()) return winerror::kErrorInvalidHandle;
    t.regs.erase(it);
  }
  DropWatchUser();
  return winerror::kErrorSuccess;
}

Error SysPowerWatchError() {
  Watcher& w = SleepWatcher();
  std::lock_guard lock(w.mu);
  return w.err;
}

void SysDeliverPowerEvent(uint32_t type) {
  Table& t = Registrations();
  std::shared_lock lock(t.mu);
  for (const auto& reg : t.regs) reg->recipient.Callback(reg->recipient.Context, type, nullptr);
}

}  // namespace velkor::common::winpowrprof
