// Any route or IP-interface notification counts as a network change. Each
// notification already runs on a task of its own, so emit may run on several
// tasks at once; callbacks run outside the lock.
#include "common/exceptions/exceptions.h"
#include "tun/internal/winipcfg/winipcfg.h"
#include "tun/monitor/monitor.h"

namespace velkor::tun::monitor {

namespace winipcfg = internal::winipcfg;

// The error is a function-local static, built on the first call and the same object on every later
// one, so the returned reference can be kept and compared.
const Error& ErrNoInternetRoute() {
  static const Error e = common::exceptions::New("no route to internet");
  return e;
}

namespace {

class networkUpdateMonitor final : public NetworkUpdateMonitor {
 public:
  explicit networkUpdateMonitor(std::shared_ptr<common::logger::Logger> logger) : logger_(std::move(logger)) {}

  // Registers for both kinds of change or for none. The members are set only once both
  // registrations hold, so Close after a failed Start finds nothing to undo.
  Error Start() override {
    auto route = winipcfg::RegisterRouteChangeCallback(
        [this](winipcfg::MibNotificationType, const winipcfg::MibIPforwardRow2&) { emit(); });
    if (!route.Ok()) return route.Err();
    auto iface = winipcfg::RegisterInterfaceChangeCallback(
        [this](winipcfg::MibNotificationType, const winipcfg::MibIPInterfaceRow&) { emit(); });
    // The route callback captures this and is not yet in routeListener_, so it has to be
    // unregistered here; Close would not know of it.
    if (!iface.Ok()) {
      (void)winipcfg::Unregister(*route);
      return iface.Err();
    }
    routeListener_ = *route;
    interfaceListener_ = *iface;
    return {};
  }

  // Each listener is reset after it is unregistered, which lets the destructor call Close again
  // after an explicit one.
  Error Close() override {
    if (routeListener_) {
      (void)winipcfg::Unregister(routeListener_);
      routeListener_.reset();
    }
    if (interfaceListener_) {
      (void)winipcfg::Unregister(interfaceListener_);
      interfaceListener_.reset();
    }
    return {};
  }

  list::ElementRef<NetworkUpdateCallback> RegisterCallback(NetworkUpdateCallback cb) override {
    std::lock_guard lock(access_);
    return callbacks_.PushBack(std::move(cb));
  }

  void UnregisterCallback(const list::ElementRef<NetworkUpdateCallback>& element) override {
    std::lock_guard lock(access_);
    // An element of another list is ignored, as is an empty reference.
    if (element && element->GetList() == &callbacks_) callbacks_.Remove(element.get());
  }

  ~networkUpdateMonitor() override { (void)Close(); }

 private:
  // The copy lets a callback register or unregister without locking access_ twice. In return, a
  // callback removed while emit runs may still be called once from the copy.
  void emit() {
    std::vector<NetworkUpdateCallback> copy;
    {
      std::lock_guard lock(access_);
      copy = callbacks_.Array();
    }
    for (const auto& cb : copy) cb();
  }

  std::shared_ptr<winipcfg::RouteChangeCallback> routeListener_;
  std::shared_ptr<winipcfg::InterfaceChangeCallback> interfaceListener_;
  std::mutex access_;
  list::List<NetworkUpdateCallback> callbacks_;  // guarded by access_
  std::shared_ptr<common::logger::Logger> logger_;
};

}  // namespace

std::shared_ptr<NetworkUpdateMonitor> NewNetworkUpdateMonitor(std::shared_ptr<common::logger::Logger> logger) {
  return std::make_shared<networkUpdateMonitor>(std::move(logger));
}

}  // namespace velkor::tun::monitor
