// The engine's view of the host network: the interface finder, the two
// monitors (network changes, default route interface), the default dial
// options, the socket-control functions that bind the engine's own sockets
// to an interface, and the reactions to a lost or changed default interface
// and to suspend and resume (pause or wake, then reset the network).
//
// The default-interface handler runs on the monitor's task and the power
// handler on the notifier's thread; both may reset the network at the same
// time as each other and as any dial. The reset holds no lock of its own:
// the tracker and the managers lock themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/router.h"
#include "common/conntrack/tracker.h"
#include "common/control/finder.h"
#include "dialer/default.h"
#include "common/typed.h"
#include "common/winpowrprof/winpowrprof.h"
#include "option/engine.h"
#include "runtime/clock.h"
#include "service/pause/pause.h"
#include "tun/monitor/monitor.h"

namespace velkor::route::network {

namespace control = common::control;
namespace monitor = tun::monitor;

// What the manager builds its parts with. Empty members take the real ones;
// tests put fakes here.
struct Parts {
  std::function<std::shared_ptr<monitor::NetworkUpdateMonitor>(std::shared_ptr<common::logger::Logger>)>
      NewNetworkMonitor;
  std::function<std::shared_ptr<monitor::DefaultInterfaceMonitor>(std::shared_ptr<monitor::NetworkUpdateMonitor>,
                                                                   std::shared_ptr<common::logger::Logger>,
                                                                   monitor::DefaultInterfaceMonitorOptions)>
      NewInterfaceMonitor;
  common::winpowrprof::PowerCalls PowerCalls;
};

class Manager final : public adapter::NetworkManager,
                      public dialer::InterfaceOverrider,
                      public std::enable_shared_from_this<Manager> {
 public:
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  std::shared_ptr<control::InterfaceFinder> InterfaceFinder() override { return finder_; }
  Error UpdateInterfaces() override { return finder_->Update(); }
  std::optional<adapter::NetworkInterface> DefaultNetworkInterface() override;
  std::vector<adapter::NetworkInterface> NetworkInterfaces() override;
  bool AutoDetectInterface() override { return auto_detect_interface_; }
  control::Func AutoDetectInterfaceFunc() override;
  control::Func ProtectFunc() override { return nullptr; }
  adapter::NetworkOptions DefaultOptions() override { return default_options_; }
  Error RegisterAutoRedirectOutputMark(uint32_t mark) override;
  uint32_t AutoRedirectOutputMark() override;
  control::Func AutoRedirectOutputMarkFunc() override;
  std::shared_ptr<monitor::DefaultInterfaceMonitor> InterfaceMonitor() override { return interface_monitor_; }
  std::shared_ptr<monitor::NetworkUpdateMonitor> NetworkMonitor() override { return network_monitor_; }
  std::shared_ptr<process::PackageManager> PackageManager() override { return nullptr; }
  adapter::WIFIState WIFIState() override { return {}; }
  void ResetNetwork() override;

  // Set while the TUN adapter captures the system's traffic: the engine's
  // own sockets then leave through the default interface.
  void SetTunCapture(bool on) { tun_capture_.store(on); }
  bool TunCapture() const { return tun_capture_.load(); }
  // False when the name is already the override.
  bool SetDefaultInterfaceOverride(std::string name);
  std::string DefaultInterfaceOverride() const;
  control::Func OverrideInterfaceFunc() override;
  void OnPackagesUpdated(int packages, int shared_users);

  // The event handlers, called by the monitor and the power listener.
  void OnDefaultInterface(std::shared_ptr<const control::Interface> iface);
  void OnPowerEvent(int event);

 private:
  friend Result<std::shared_ptr<Manager>> NewNetworkManager(const runtime::Context&, adapter::LoggerPtr,
                                                            const option::RouteOptions&, Parts);
  Manager() = default;

  adapter::LoggerPtr logger_;
  runtime::Clock* clock_ = nullptr;
  std::shared_ptr<common::conntrack::Tracker> tracker_;
  std::shared_ptr<control::DefaultInterfaceFinder> finder_;
  common::TypedValue<std::vector<adapter::NetworkInterface>> network_interfaces_;
  bool auto_detect_interface_ = false;
  adapter::NetworkOptions default_options_;
  std::shared_ptr<monitor::NetworkUpdateMonitor> network_monitor_;
  std::shared_ptr<monitor::DefaultInterfaceMonitor> interface_monitor_;
  common::winpowrprof::PowerCalls power_calls_;
  std::shared_ptr<service::pause::Manager> pause_;
  std::shared_ptr<adapter::EndpointManager> endpoint_;
  std::shared_ptr<adapter::InboundManager> inbound_;
  std::shared_ptr<adapter::OutboundManager> outbound_;
  std::atomic<bool> started_{false};
  std::atomic<bool> tun_capture_{false};
  common::TypedValue<std::string> default_override_;

  // Start and Close run one at a time; the power listener lives between them.
  std::mutex lifecycle_;
  std::unique_ptr<common::winpowrprof::EventListener> power_listener_;  // guarded by lifecycle_
  std::mutex mark_access_;
  uint32_t auto_redirect_output_mark_ = 0;  // guarded by mark_access_
};

// Errors with the option conflicts; nothing is started.
Result<std::shared_ptr<Manager>> NewNetworkManager(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                   const option::RouteOptions& options, Parts parts = {});

// The same, in the shape the engine's constructor table takes.
Result<std::shared_ptr<adapter::NetworkManager>> NewForEngine(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                              const option::RouteOptions& options);

// Whether a destination stays off the interface override: loopback,
// link-local unicast, multicast, unspecified, the limited broadcast
// 255.255.255.255, or the broadcast address of an IPv4 subnet of one of the
// interfaces. A mapped IPv6 address is judged as IPv4.
bool IsLocalDestination(const common::netip::Addr& addr, const std::vector<control::Interface>& interfaces);

}  // namespace velkor::route::network
