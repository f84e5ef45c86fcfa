// Our stand-in for the suspend/resume notification registration, in its
// Windows shape: a callback and a context registered with flag 2, an opaque
// handle back, codes as results. Registrations live in a process-wide table;
// while there is one, a watch on the login manager's sleep notices (logind's
// PrepareForSleep on the system bus) hands suspend and automatic resume to
// SysDeliverPowerEvent.
#pragma once

#include <cstdint>

#include "common/exceptions/error.h"

namespace velkor::common::winpowrprof {

inline constexpr uint32_t kDeviceNotifyCallback = 2;
inline constexpr uint32_t kPbtApmSuspend = 4;
inline constexpr uint32_t kPbtApmResumeSuspend = 7;
inline constexpr uint32_t kPbtApmPowerStatusChange = 10;
inline constexpr uint32_t kPbtApmResumeAutomatic = 18;

using DeviceNotifyCallbackRoutine = uint32_t (*)(void* context, uint32_t type, void* setting);

struct DeviceNotifySubscribeParameters {
  DeviceNotifyCallbackRoutine Callback;
  void* Context;
};

uint32_t SysPowerRegisterSuspendResumeNotification(uint32_t flags, const DeviceNotifySubscribeParameters* recipient,
                                                   void** handle);
// Once this returns, no callback of that registration runs or will run.
uint32_t SysPowerUnregisterSuspendResumeNotification(void* handle);
// Calls every registered callback with the event, on the calling thread.
void SysDeliverPowerEvent(uint32_t type);
// Why the host's sleep notices are not watched while registrations exist
// (no system bus, say); none when they are or nothing is registered.
Error SysPowerWatchError();

}  // namespace velkor::common::winpowrprof
