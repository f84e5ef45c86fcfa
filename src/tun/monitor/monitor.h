// The default-interface and network-update monitors. The network-update
// monitor turns route and IP-interface change notifications into plain
// callbacks; the default-interface monitor waits until changes have settled
// for a second, picks the interface of the best default IPv4 route and tells
// its listeners when that interface changes or disappears.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/control/finder.h"
#include "common/logger/logger.h"
#include "common/x/list/list.h"
#include "runtime/clock.h"
#include "runtime/timer.h"

namespace velkor::tun::internal::winipcfg {
struct InterfaceChangeCallback;
struct RouteChangeCallback;
}  // namespace velkor::tun::internal::winipcfg

namespace velkor::tun::monitor {

namespace control = common::control;
namespace list = common::x::list;

// "no route to internet": no usable default route.
const Error& ErrNoInternetRoute();

using NetworkUpdateCallback = std::function<void()>;
using DefaultInterfaceUpdateCallback = std::function<void(std::shared_ptr<const control::Interface>, int flags)>;

class NetworkUpdateMonitor {
 public:
  virtual ~NetworkUpdateMonitor() = default;
  virtual Error Close() = 0;
  virtual list::ElementRef<NetworkUpdateCallback> RegisterCallback(NetworkUpdateCallback cb) = 0;
  virtual Error Start() = 0;
  virtual void UnregisterCallback(const list::ElementRef<NetworkUpdateCallback>& element) = 0;
};

class DefaultInterfaceMonitor {
 public:
  virtual ~DefaultInterfaceMonitor() = default;
  virtual bool AndroidVPNEnabled() = 0;
  virtual Error Close() = 0;
  virtual std::shared_ptr<const control::Interface> DefaultInterface() = 0;
  virtual std::string MyInterface() = 0;
  virtual bool OverrideAndroidVPN() = 0;
  virtual list::ElementRef<DefaultInterfaceUpdateCallback> RegisterCallback(DefaultInterfaceUpdateCallback cb) = 0;
  virtual void RegisterMyInterface(std::string name) = 0;
  virtual Error Start() = 0;
  virtual void UnregisterCallback(const list::ElementRef<DefaultInterfaceUpdateCallback>& element) = 0;
};

std::shared_ptr<NetworkUpdateMonitor> NewNetworkUpdateMonitor(std::shared_ptr<common::logger::Logger> logger);

struct DefaultInterfaceMonitorOptions {
  std::shared_ptr<control::InterfaceFinder> InterfaceFinder;
  bool OverrideAndroidVPN = false;
  bool UnderNetworkExtension = false;
  runtime::Clock* Clock = nullptr;  // the system clock when null
};

std::shared_ptr<DefaultInterfaceMonitor> NewDefaultInterfaceMonitor(std::shared_ptr<NetworkUpdateMonitor> networkMonitor,
                                                                    std::shared_ptr<common::logger::Logger> logger,
                                                                    DefaultInterfaceMonitorOptions options);

// The debounce of the default-interface monitor.
inline constexpr runtime::Duration kCheckUpdateDelay = std::chrono::seconds(1);

}  // namespace velkor::tun::monitor
