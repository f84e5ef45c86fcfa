// Subscriptions to interface and route changes. Whatever the number of
// subscribers, the process holds at most one system registration per kind,
// made with the first subscriber and cancelled with the last. Lock order:
// the registration mutex before the set mutex; the system's entry point
// takes only the set mutex and runs each subscriber on a task of its own.
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "runtime/task.h"
#include "tun/internal/winipcfg/winipcfg.h"

namespace velkor::tun::internal::winipcfg {

namespace {

template <class Row>
struct Subscription {
  std::function<void(MibNotificationType, const Row&)> cb;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;  // guarded by mu

  void Started() {
    std::lock_guard lock(mu);
    running++;
  }
  void Done() {
    std::lock_guard lock(mu);
    if (--running == 0) cv.notify_all();
  }
  void WaitIdle() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 0; });
  }
};

template <class Row>
struct Kind {
  std::mutex registration;
  std::mutex setMu;
  std::unordered_set<std::shared_ptr<Subscription<Row>>> set;  // guarded by setMu
  NotificationHandle handle = 0;                               // guarded by registration

  // Called on the system's notification task.
  void Changed(const Row* row, MibNotificationType type) {
    auto copy = std::make_shared<const Row>(row != nullptr ? *row : Row{});
    std::lock_guard lock(setMu);
    for (const auto& sub : set) {
      sub->Started();
      runtime::Go([sub, copy, type] {
        sub->cb(type, *copy);
        sub->Done();
      });
    }
  }
};

Kind<MibIPInterfaceRow>& Interfaces() {
  static auto* k = new Kind<MibIPInterfaceRow>;
  return *k;
}
Kind<MibIPforwardRow2>& Routes() {
  static auto* k = new Kind<MibIPforwardRow2>;
  return *k;
}

void interfaceChanged(void*, const MibIPInterfaceRow* row, MibNotificationType type) { Interfaces().Changed(row, type); }
void routeChanged(void*, const MibIPforwardRow2* row, MibNotificationType type) { Routes().Changed(row, type); }

template <class Row, class Reg>
Result<std::shared_ptr<Subscription<Row>>> Register(Kind<Row>& kind, std::function<void(MibNotificationType, const Row&)> cb,
                                                    Reg registerWithSystem) {
  auto sub = std::make_shared<Subscription<Row>>();
  sub->cb = std::move(cb);
  std::lock_guard reg(kind.registration);
  std::lock_guard set(kind.setMu);
  kind.set.insert(sub);
  if (kind.handle == 0) {
    // A notification arriving meanwhile waits for the set mutex.
    uint32_t code = registerWithSystem(&kind.handle);
    if (code != 0) {
      kind.set.erase(sub);
      kind.handle = 0;
      return SysErr(code);
    }
  }
  return sub;
}

template <class Row>
Error UnregisterSub(Kind<Row>& kind, const std::shared_ptr<Subscription<Row>>& sub) {
  std::lock_guard reg(kind.registration);
  bool cancel;
  {
    std::lock_guard set(kind.setMu);
    kind.set.erase(sub);
    cancel = kind.set.empty() && kind.handle != 0;
  }
  sub->WaitIdle();
  if (cancel) {
    if (Error err = SysErr(Sys().CancelMibChangeNotify2(kind.handle))) return err;
    kind.handle = 0;
  }
  return {};
}

}  // namespace

struct InterfaceChangeCallback {
  std::shared_ptr<Subscription<MibIPInterfaceRow>> sub;
};
struct RouteChangeCallback {
  std::shared_ptr<Subscription<MibIPforwardRow2>> sub;
};

Result<std::shared_ptr<InterfaceChangeCallback>> RegisterInterfaceChangeCallback(InterfaceChangeFunc cb) {
  auto sub = Register(Interfaces(), std::move(cb), [](NotificationHandle* h) {
    return Sys().NotifyIpInterfaceChange(AFUnspec, interfaceChanged, nullptr, false, h);
  });
  if (!sub.Ok()) return sub.Err();
  return std::make_shared<InterfaceChangeCallback>(InterfaceChangeCallback{*sub});
}

Result<std::shared_ptr<RouteChangeCallback>> RegisterRouteChangeCallback(RouteChangeFunc cb) {
  auto sub = Register(Routes(), std::move(cb), [](NotificationHandle* h) {
    return Sys().NotifyRouteChange2(AFUnspec, routeChanged, nullptr, false, h);
  });
  if (!sub.Ok()) return sub.Err();
  return std::make_shared<RouteChangeCallback>(RouteChangeCallback{*sub});
}

Error Unregister(const std::shared_ptr<InterfaceChangeCallback>& cb) { return UnregisterSub(Interfaces(), cb->sub); }
Error Unregister(const std::shared_ptr<RouteChangeCallback>& cb) { return UnregisterSub(Routes(), cb->sub); }

}  // namespace velkor::tun::internal::winipcfg
