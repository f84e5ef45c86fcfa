// The system side of change notifications on Linux: one rtnetlink multicast
// socket per registration, read on a task of its own, which calls the
// registered function for every change.
#pragma once

#include "tun/internal/winipcfg/system.h"

namespace velkor::tun::internal::winipcfg::notify {

uint32_t StartInterfaces(AddressFamily family, InterfaceChangeFn fn, void* ctx, bool initial, NotificationHandle* handle);
uint32_t StartRoutes(AddressFamily family, RouteChangeFn fn, void* ctx, bool initial, NotificationHandle* handle);
// Stops the reading task and waits for it, so the function is not running
// when this returns. Not to be called from inside the function.
uint32_t Cancel(NotificationHandle handle);

}  // namespace velkor::tun::internal::winipcfg::notify
