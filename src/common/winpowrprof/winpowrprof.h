// System suspend and resume notices. The handler receives 0 (about to
// sleep), 1 (resumed by the user) or 2 (resumed automatically), on a system
// thread, concurrently with everything else.
#pragma once

#include <functional>
#include <memory>

#include "common/exceptions/error.h"
#include "common/winpowrprof/power_sys.h"

namespace velkor::common::winpowrprof {

inline constexpr int kEventSuspend = 0;
inline constexpr int kEventResumeSuspend = 1;
inline constexpr int kEventResumeAutomatic = 2;

class EventListener {
 public:
  virtual ~EventListener() = default;
  // Registers with the system; nothing is delivered before.
  virtual Error Start() = 0;
  // Unregisters; without a registration returns none and calls nothing.
  virtual Error Close() = 0;
};

struct PowerCalls {
  uint32_t (*register_fn)(uint32_t, const DeviceNotifySubscribeParameters*, void**) =
      SysPowerRegisterSuspendResumeNotification;
  uint32_t (*unregister_fn)(void*) = SysPowerUnregisterSuspendResumeNotification;
};

Result<std::unique_ptr<EventListener>> NewEventListener(std::function<void(int event)> handler,
                                                        PowerCalls calls = {});

}  // namespace velkor::common::winpowrprof
