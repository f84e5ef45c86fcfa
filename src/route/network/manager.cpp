// Construction, the start stages and close, and the reactions to the
// default interface and to power events.
#include "route/network/manager.h"

#include "common/exceptions/exceptions.h"
#include "common/taskmonitor/monitor.h"
#include "common/upstream.h"
#include "service/registry.h"

namespace velkor::route::network {

namespace exceptions = common::exceptions;
namespace winpowrprof = common::winpowrprof;

namespace {

// Both limits apply to a single step, not to the whole start or close: three closes of four
// seconds each stay under the five-second limit.
constexpr runtime::Duration kStartStepLimit = std::chrono::seconds(10);
constexpr runtime::Duration kCloseStepLimit = std::chrono::seconds(5);

// Options that are not set leave the matching fields at their defaults. The caller has already
// refused a non-zero DefaultMark, so RoutingMark comes out as zero.
adapter::NetworkOptions BuildDefaultOptions(const option::RouteOptions& o) {
  adapter::NetworkOptions n;
  n.BindInterface = o.DefaultInterface;
  n.RoutingMark = o.DefaultMark.value;
  if (o.DefaultDomainResolver) {
    const auto& r = *o.DefaultDomainResolver;
    n.DomainResolver = r.Server;
    n.DomainResolveOptions.Strategy = r.Strategy.value;
    n.DomainResolveOptions.DisableCache = r.DisableCache;
    n.DomainResolveOptions.RewriteTTL = r.RewriteTTL;
    if (r.ClientSubnet) n.DomainResolveOptions.ClientSubnet = r.ClientSubnet->prefix;
  }
  if (o.DefaultNetworkStrategy) n.NetworkStrategy = o.DefaultNetworkStrategy->value;
  for (const auto& t : o.DefaultNetworkType.Values()) n.NetworkType.push_back(t.Build());
  for (const auto& t : o.DefaultFallbackNetworkType.Values()) n.FallbackNetworkType.push_back(t.Build());
  n.FallbackDelay = o.DefaultFallbackDelay.Build();
  return n;
}

// Runs one watched step: a warning when it runs past the limit, never an abort.
template <class F>
Error Watched(common::taskmonitor::Monitor& m, const char* name, F step) {
  m.Start(name);
  Error err = step();
  // Reached on success and failure alike, so the next step can call Start on the same monitor.
  m.Finish();
  return err;
}

}  // namespace

Result<std::shared_ptr<Manager>> NewNetworkManager(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                   const option::RouteOptions& options, Parts parts) {
  if (options.OverrideAndroidVPN) return exceptions::New("`override_android_vpn` is only supported on Android");
  if (options.DefaultMark.value != 0) return exceptions::New("`default_mark` is only supported on linux");

  // The constructor is private, so make_shared cannot be used. The manager must be owned by a
  // shared_ptr because Start and the socket-control functions call weak_from_this.
  auto m = std::shared_ptr<Manager>(new Manager());
  m->logger_ = logger ? std::move(logger) : common::logger::NOP();
  // A plain pointer to the context's clock: the clock has to outlive the manager.
  m->clock_ = &runtime::ClockFrom(ctx);
  // Any of these five services may be missing from the context; the pointer is then null, and
  // later code tests it before each use.
  m->tracker_ = service::FromContext<common::conntrack::Tracker>(ctx);
  m->pause_ = service::FromContext<service::pause::Manager>(ctx);
  m->endpoint_ = service::FromContext<adapter::EndpointManager>(ctx);
  m->inbound_ = service::FromContext<adapter::InboundManager>(ctx);
  m->outbound_ = service::FromContext<adapter::OutboundManager>(ctx);
  m->finder_ = std::make_shared<control::DefaultInterfaceFinder>();
  m->auto_detect_interface_ = options.AutoDetectInterface;
  m->default_options_ = BuildDefaultOptions(options);
  m->power_calls_ = parts.PowerCalls;

  // A strategy needs auto-detection and excludes a fixed interface. With DefaultInterface set, the
  // first check fails even if AutoDetectInterface is on.
  if (options.DefaultNetworkStrategy) {
    if (!options.DefaultInterface.empty()) {
      return exceptions::New("`default_network_strategy` is conflict with `default_interface`");
    }
    if (!options.AutoDetectInterface) {
      return exceptions::New("`auto_detect_interface` is required by `default_network_strategy`");
    }
  }

  // Built first because the interface monitor below takes it as an argument.
  m->network_monitor_ =
      parts.NewNetworkMonitor ? parts.NewNetworkMonitor(m->logger_) : monitor::NewNetworkUpdateMonitor(m->logger_);
  monitor::DefaultInterfaceMonitorOptions monitor_options{
      .InterfaceFinder = m->finder_,
      .OverrideAndroidVPN = options.OverrideAndroidVPN,
      .UnderNetworkExtension = false,
      .Clock = m->clock_,
  };
  m->interface_monitor_ =
      parts.NewInterfaceMonitor
          ? parts.NewInterfaceMonitor(m->network_monitor_, m->logger_, std::move(monitor_options))
          : monitor::NewDefaultInterfaceMonitor(m->network_monitor_, m->logger_, std::move(monitor_options));
  // The monitor outlives nothing of ours: it holds the manager weakly.
  std::weak_ptr<Manager> weak = m;
  // The manager owns the monitor and the monitor keeps this callback, so capturing a shared_ptr
  // would form a cycle that is never freed. Registering before Start means the first interface
  // report is not missed.
  m->interface_monitor_->RegisterCallback([weak](std::shared_ptr<const control::Interface> iface, int) {
    if (auto self = weak.lock()) self->OnDefaultInterface(std::move(iface));
  });
  return m;
}

Result<std::shared_ptr<adapter::NetworkManager>> NewForEngine(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                              const option::RouteOptions& options) {
  auto m = NewNetworkManager(ctx, std::move(logger), options);
  if (!m.Ok()) return m.Err();
  return std::shared_ptr<adapter::NetworkManager>(std::move(m).Value());
}

// Called once per stage: the monitors start at Initialize, the power listener at Start, and
// PostStart only opens the way for resets. Other stages do nothing.
Error Manager::Start(adapter::StartStage stage) {
  std::lock_guard lock(lifecycle_);
  common::taskmonitor::Monitor watch(logger_, kStartStepLimit, clock_);
  if (stage == adapter::StartStateInitialize) {
    if (network_monitor_) {
      if (Error err = Watched(watch, "initialize network monitor", [&] { return network_monitor_->Start(); })) {
        return err;
      }
    }
    if (interface_monitor_) {
      // A failure here returns with the network monitor already running; Close is what stops it.
      if (Error err = Watched(watch, "initialize interface monitor", [&] { return interface_monitor_->Start(); })) {
        return err;
      }
    }
  } else if (stage == adapter::StartStateStart) {
    std::weak_ptr<Manager> weak = weak_from_this();
    auto listener = winpowrprof::NewEventListener(
        [weak](int event) {
          if (auto self = weak.lock()) self->OnPowerEvent(event);
        },
        power_calls_);
    // The engine can run without power events, so failing to create the listener is only a
    // warning. power_listener_ then stays null and Close skips it.
    if (!listener.Ok()) {
      logger_->Warn("initialize power listener: ", listener.Err());
      return {};
    }
    // Stored before it is started, so Close also reaches a listener whose start failed.
    power_listener_ = std::move(listener).Value();
    if (Error err = Watched(watch, "start power listener", [&] { return power_listener_->Start(); })) {
      return exceptions::Cause(err, "start power listener");
    }
    if (Error err = winpowrprof::SysPowerWatchError()) logger_->Warn("power listener: no sleep notices: ", err);
  } else if (stage == adapter::StartStatePostStart) {
    // Until this is set, OnDefaultInterface does not reset the network, so interface reports
    // during startup leave endpoints, inbounds and outbounds alone.
    started_.store(true);
  }
  return {};
}

// Each step runs even if an earlier one failed, and the errors are returned together. The event
// handlers do not take lifecycle_, which matters here: a close that waits for a running handler
// would otherwise deadlock.
Error Manager::Close() {
  std::lock_guard lock(lifecycle_);
  common::taskmonitor::Monitor watch(logger_, kCloseStepLimit, clock_);
  std::vector<Error> errors;
  auto step = [&](const char* name, const std::function<Error()>& close) {
    if (Error err = Watched(watch, name, close)) errors.push_back(exceptions::Cause(err, name));
  };
  // No package manager on this platform: nothing to close before the listener.
  if (power_listener_) step("close power listener", [&] { return power_listener_->Close(); });
  // The reverse of the start order: the interface monitor uses the network monitor, so it goes
  // first.
  if (interface_monitor_) step("close interface monitor", [&] { return interface_monitor_->Close(); });
  if (network_monitor_) step("close network monitor", [&] { return network_monitor_->Close(); });
  return exceptions::Errors(errors);
}

std::optional<adapter::NetworkInterface> Manager::DefaultNetworkInterface() {
  if (!interface_monitor_) return std::nullopt;
  auto iface = interface_monitor_->DefaultInterface();
  if (!iface) return std::nullopt;
  // Matched by index, so a known entry is returned with its full details. Without one, a record is
  // built from what the monitor reports.
  for (const auto& known : network_interfaces_.Load()) {
    if (known.Index == iface->Index) return known;
  }
  adapter::NetworkInterface out;
  // Assigns only the base part; the fields NetworkInterface adds keep their defaults, apart from
  // the type set next.
  static_cast<control::Interface&>(out) = *iface;
  out.Type = constant::InterfaceTypeWIFI;
  return out;
}

std::vector<adapter::NetworkInterface> Manager::NetworkInterfaces() { return network_interfaces_.Load(); }

Error Manager::RegisterAutoRedirectOutputMark(uint32_t mark) {
  std::lock_guard lock(mark_access_);
  // Zero means that no mark is registered. After registering 7, a call with 8 fails and 7 stays.
  if (auto_redirect_output_mark_ != 0) return exceptions::New("only one auto-redirect can be configured");
  auto_redirect_output_mark_ = mark;
  return {};
}

uint32_t Manager::AutoRedirectOutputMark() {
  std::lock_guard lock(mark_access_);
  return auto_redirect_output_mark_;
}

bool Manager::SetDefaultInterfaceOverride(std::string name) {
  // Swap stores the new name and returns the old in one step, so concurrent callers each compare
  // with the value they replaced. name is copied, not moved, because the comparison still needs
  // it. Dials read the override when they run, so no reset is needed.
  std::string old = default_override_.Swap(name);
  return old != name;
}

std::string Manager::DefaultInterfaceOverride() const { return default_override_.Load(); }

void Manager::OnPackagesUpdated(int packages, int shared_users) {
  logger_->Info("updated packages list: ", packages, " packages, ", shared_users, " shared users");
}

void Manager::OnDefaultInterface(std::shared_ptr<const control::Interface> iface) {
  // Null means there is no default interface. The network is paused but not reset; the reset comes
  // when an interface is reported again.
  if (!iface) {
    if (pause_) pause_->NetworkPause();
    logger_->Error("missing default interface");
    return;
  }
  if (pause_) pause_->NetworkWake();
  logger_->Info("updated default interface ", iface->Name, ", index ", iface->Index);
  if (started_.load()) ResetNetwork();
}

void Manager::OnPowerEvent(int event) {
  switch (event) {
    case winpowrprof::kEventSuspend:
      if (pause_) pause_->DevicePause();
      ResetNetwork();
      break;
    case winpowrprof::kEventResumeSuspend:
      // Windows sends the automatic resume on every wake and this one in addition when a user is
      // present. If the automatic one has already woken the device, the check fails and a second
      // reset is avoided.
      if (pause_ && pause_->IsDevicePaused()) {
        pause_->DeviceWake();
        ResetNetwork();
      }
      break;
    case winpowrprof::kEventResumeAutomatic:
      if (pause_) pause_->DeviceWake();
      ResetNetwork();
      break;
    default:
      break;
  }
}

void Manager::ResetNetwork() {
  // Tracked connections are closed before the listeners are told; in the other order, a connection
  // reopened by InterfaceUpdated could be closed along with the old ones.
  if (tracker_) tracker_->Close();
  if (endpoint_) {
    for (const auto& e : endpoint_->Endpoints()) {
      // Cast gives null for an endpoint that does not implement the listener, and it is skipped.
      // Inbounds and outbounds are treated the same way.
      if (auto* l = common::Cast<adapter::InterfaceUpdateListener>(e)) l->InterfaceUpdated();
    }
  }
  if (inbound_) {
    for (const auto& i : inbound_->Inbounds()) {
      if (auto* l = common::Cast<adapter::InterfaceUpdateListener>(i)) l->InterfaceUpdated();
    }
  }
  if (outbound_) {
    for (const auto& o : outbound_->Outbounds()) {
      if (auto* l = common::Cast<adapter::InterfaceUpdateListener>(o)) l->InterfaceUpdated();
    }
  }
}

}  // namespace velkor::route::network
