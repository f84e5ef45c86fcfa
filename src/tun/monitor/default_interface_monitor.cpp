// The default interface: the interface of the IPv4 default route with the
// lowest route-plus-interface metric, among interfaces that are up,
// connected, and neither loopback nor virtual (TUN). Checks run one at a
// time under checkMu_; access_ guards the callbacks, the name and the
// debounce timer; the interface itself is published atomically.
#include "common/exceptions/exceptions.h"
#include "runtime/task.h"
#include "tun/internal/winipcfg/winipcfg.h"
#include "tun/monitor/monitor.h"

namespace velkor::tun::monitor {

namespace winipcfg = internal::winipcfg;
namespace exceptions = common::exceptions;

namespace {

// Publishes the current default interface and tells listeners when it changes. The first check
// runs inside Start; later ones go from a network notification through the debounce timer to a
// task. A check that finds a route looks up its interface, publishes it and only then calls the
// listeners, so a listener that asks for the default interface gets the new one. The network
// monitor and the timer hold weak references, so neither keeps this object alive, and it must be
// owned by a shared_ptr.
class defaultInterfaceMonitor final : public DefaultInterfaceMonitor,
                                      public std::enable_shared_from_this<defaultInterfaceMonitor> {
 public:
  // A null logger is replaced; the network monitor and the finder are used unchecked and must not
  // be null.
  defaultInterfaceMonitor(std::shared_ptr<NetworkUpdateMonitor> networkMonitor,
                          std::shared_ptr<common::logger::Logger> logger, DefaultInterfaceMonitorOptions options)
      : interfaceFinder_(std::move(options.InterfaceFinder)),
        overrideAndroidVPN_(options.OverrideAndroidVPN),
        underNetworkExtension_(options.UnderNetworkExtension),
        networkMonitor_(std::move(networkMonitor)),
        logger_(logger ? std::move(logger) : common::logger::NOP()),
        clock_(options.Clock != nullptr ? *options.Clock : runtime::SystemClock()) {}

  Error Start() override {
    // Runs on the caller's thread, so callbacks registered before Start have heard the first
    // result when it returns.
    postCheckUpdate();
    std::weak_ptr<defaultInterfaceMonitor> weak = weak_from_this();
    auto element = networkMonitor_->RegisterCallback([weak] {
      if (auto self = weak.lock()) self->delayCheckUpdate();
    });
    std::lock_guard lock(access_);
    element_ = element;
    return {};
  }

  Error Close() override {
    list::ElementRef<NetworkUpdateCallback> element;
    {
      std::lock_guard lock(access_);
      element = std::move(element_);
    }
    if (element) networkMonitor_->UnregisterCallback(element);
    return {};
  }

  std::shared_ptr<const control::Interface> DefaultInterface() override { return defaultInterface_.load(); }
  bool OverrideAndroidVPN() override { return overrideAndroidVPN_; }
  bool AndroidVPNEnabled() override { return androidVPNEnabled_; }

  void RegisterMyInterface(std::string name) override {
    std::lock_guard lock(access_);
    myInterface_ = std::move(name);
  }
  std::string MyInterface() override {
    std::lock_guard lock(access_);
    return myInterface_;
  }

  list::ElementRef<DefaultInterfaceUpdateCallback> RegisterCallback(DefaultInterfaceUpdateCallback cb) override {
    std::lock_guard lock(access_);
    return callbacks_.PushBack(std::move(cb));
  }
  void UnregisterCallback(const list::ElementRef<DefaultInterfaceUpdateCallback>& element) override {
    std::lock_guard lock(access_);
    if (element && element->GetList() == &callbacks_) callbacks_.Remove(element.get());
  }

 private:
  // A burst of notifications leads to one check, a second after the last.
  void delayCheckUpdate() {
    std::lock_guard lock(access_);
    if (!checkUpdateTimer_) {
      std::weak_ptr<defaultInterfaceMonitor> weak = weak_from_this();
      // The check reads the system; it runs on a task, not the clock's thread.
      checkUpdateTimer_ = runtime::Timer::AfterFunc(clock_, kCheckUpdateDelay, [weak] {
        // The task holds a strong reference, so the monitor outlives the check it runs.
        if (auto self = weak.lock()) runtime::Go([self] { self->postCheckUpdate(); });
      });
    } else {
      // Each notice moves the deadline a full delay on: notices at 0, 0.4 and 0.9 s give one check
      // at 1.9 s. A timer that has fired is armed again here.
      checkUpdateTimer_->Reset(kCheckUpdateDelay);
    }
  }

  void postCheckUpdate() {
    // Held until the callbacks have returned, so listeners hear results in the order of the
    // checks.
    std::lock_guard check(checkMu_);
    // checkUpdate looks the chosen index up in the finder, so the refresh comes first. On failure
    // the published interface and noRoute_ stay as they were.
    if (Error err = interfaceFinder_->Update()) {
      logger_->Error("update interface: ", err);
      return;
    }
    Error err = checkUpdate();
    if (err) {
      if (exceptions::Is(err, ErrNoInternetRoute())) {
        // A lasting lack of routes is reported once. The flag starts false, so a first check
        // without a route is reported too, although the published interface is already null.
        if (noRoute_) return;
        noRoute_ = true;
        defaultInterface_.store(nullptr);
        emit(nullptr, 0);
      } else {
        logger_->Error("check interface: ", err);
      }
      return;
    }
    // Reached even when the interface is unchanged, so the next loss of the route is reported
    // again.
    noRoute_ = false;
  }

  Error checkUpdate() {
    auto rows = winipcfg::GetIPForwardTable2(winipcfg::AFInet);
    if (!rows.Ok()) return rows.Err();
    uint32_t lowest = UINT32_MAX;
    bool found = false;
    std::string alias;
    uint32_t index = 0;
    for (const auto& row : *rows) {
      if (row.DestinationPrefix.PrefixLength != 0) continue;
      auto ifrow = row.InterfaceLUID.Interface();
      if (!ifrow.Ok() || ifrow->OperStatus != winipcfg::IfOperStatusUp) continue;
      if (ifrow->Type == winipcfg::IfTypePropVirtual || ifrow->Type == winipcfg::IfTypeSoftwareLoopback) continue;
      auto ipif = row.InterfaceLUID.IPInterface(winipcfg::AFInet);
      if (!ipif.Ok() || !ipif->Connected) continue;
      uint32_t metric = row.Metric + ipif->Metric;  // 32-bit sum, as the system adds them
      // Strictly less, so of two equal sums the earlier row in the table wins. Sums wrap:
      // 0xFFFFFFF0 + 0x20 gives 16, which beats 25.
      if (metric < lowest) {
        lowest = metric;
        found = true;
        alias = ifrow->Alias();
        index = ifrow->InterfaceIndex;
      }
    }
    if (!found) return ErrNoInternetRoute();
    // A failed lookup returns before the exchange, so the last published interface stays.
    auto iface = interfaceFinder_->ByIndex(static_cast<int>(index));
    if (!iface.Ok()) return exceptions::Cause(iface.Err(), "find updated interface: ", alias);
    auto next = std::make_shared<const control::Interface>(std::move(*iface));
    auto old = defaultInterface_.exchange(next);
    // Readers already have the new object; equal contents only spare the listeners a call. After a
    // no-route report old is null, so the same interface coming back is reported.
    if (old && old->Equals(*next)) return {};
    emit(next, 0);
    return {};
  }

  void emit(const std::shared_ptr<const control::Interface>& iface, int flags) {
    std::vector<DefaultInterfaceUpdateCallback> copy;
    {
      // Callbacks run from a copy, without access_, so they may register, unregister or ask for
      // MyInterface. One removed meanwhile can still get this call.
      std::lock_guard lock(access_);
      copy = callbacks_.Array();
    }
    for (const auto& cb : copy) cb(iface, flags);
  }

  std::shared_ptr<control::InterfaceFinder> interfaceFinder_;
  const bool overrideAndroidVPN_;
  const bool underNetworkExtension_;
  std::atomic<std::shared_ptr<const control::Interface>> defaultInterface_;
  const bool androidVPNEnabled_ = false;
  bool noRoute_ = false;  // guarded by checkMu_
  std::shared_ptr<NetworkUpdateMonitor> networkMonitor_;
  std::shared_ptr<common::logger::Logger> logger_;
  // A reference: a clock passed in the options must outlive the monitor.
  runtime::Clock& clock_;
  std::mutex checkMu_;
  std::mutex access_;
  std::shared_ptr<runtime::Timer> checkUpdateTimer_;           // guarded by access_
  list::ElementRef<NetworkUpdateCallback> element_;            // guarded by access_
  list::List<DefaultInterfaceUpdateCallback> callbacks_;       // guarded by access_
  std::string myInterface_;                                    // guarded by access_
};

}  // namespace

std::shared_ptr<DefaultInterfaceMonitor> NewDefaultInterfaceMonitor(std::shared_ptr<NetworkUpdateMonitor> networkMonitor,
                                                                    std::shared_ptr<common::logger::Logger> logger,
                                                                    DefaultInterfaceMonitorOptions options) {
  return std::make_shared<defaultInterfaceMonitor>(std::move(networkMonitor), std::move(logger), std::move(options));
}

}  // namespace velkor::tun::monitor
