#include "common/winpowrprof/power_sys.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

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

}  // namespace

uint32_t SysPowerRegisterSuspendResumeNotification(uint32_t flags, const DeviceNotifySubscribeParameters* recipient,
                                                   void** handle) {
  if (flags != kDeviceNotifyCallback || recipient == nullptr || recipient->Callback == nullptr || handle == nullptr) {
    return winerror::kErrorInvalidParameter;
  }
  auto reg = std::make_unique<Registration>(Registration{*recipient});
  Table& t = Registrations();
  std::unique_lock lock(t.mu);
  *handle = reg.get();
  t.regs.push_back(std::move(reg));
  return winerror::kErrorSuccess;
}

uint32_t SysPowerUnregisterSuspendResumeNotification(void* handle) {
  Table& t = Registrations();
  std::unique_lock lock(t.mu);
  for (auto it = t.regs.begin(); it != t.regs.end(); ++it) {
    if (it->get() == handle) {
      t.regs.erase(it);
      return winerror::kErrorSuccess;
    }
  }
  return winerror::kErrorInvalidHandle;
}

void SysDeliverPowerEvent(uint32_t type) {
  Table& t = Registrations();
  std::shared_lock lock(t.mu);
  for (const auto& reg : t.regs) reg->recipient.Callback(reg->recipient.Context, type, nullptr);
}

}  // namespace velkor::common::winpowrprof
