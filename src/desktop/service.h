// The desktop program's one service object: the front end calls its methods,
// and everything that touches the engine goes through it. ReloadService
// builds and starts an engine from GenerateConfig and connects its
// coordinator to the front end; StopService tears it down. Capture
// (capture.cpp), monitoring and logs (monitor.cpp) and the driver
// (driver.cpp) work on the running engine.
//
// Locking: reload_mu_ serialises ReloadService (two at once would race on
// the engine fields), stop_mu_ serialises StopService; the engine fields are
// read and written under state_mu_ and handed out as snapshots, so the
// monitor and log tasks never see a half-changed set; the shell's settings
// sit under settings_mu_ or are atomic. No foreign call runs under
// state_mu_ or settings_mu_.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator.h"
#include "adapter/router.h"
#include "desktop/deployment.h"
#include "desktop/driver.h"
#include "engine/components.h"
#include "localproxy/localproxy.h"
#include "log/factory.h"
#include "option/engine.h"
#include "runtime/context.h"

namespace velkor::engine {
class Velkor;
}

namespace velkor::desktop {

// The desktop framework's application: named events to the front end. The
// framework turns the value into JSON; an empty value is an event without one.
class App {
 public:
  virtual ~App() = default;
  virtual void Emit(std::string_view event, std::any value) = 0;
};

// One log entry for the front end.
struct Log {
  std::string Time;  // RFC 3339 with up to nine fraction digits and the zone offset
  std::string Type;  // level name
  std::string Payload;
};

struct ServiceOptions {
  // The program's version text as built ("v0.1.3-beta.15"): the server gets
  // its semantic form (SemVer), the local proxy's upstreams both.
  std::string version = "0.0.0-dev";
  Deployment deployment;
  localproxy::DiscoveryOptions discovery;
  std::string proxy_listen;  // empty: the default local address
  // Origins of the front end's pages beside the application's own, which
  // the local proxy allows (a headless host's page).
  std::vector<std::string> proxy_origins;
  DriverOptions driver;
  // Authorities (PEM) the coordinator and the proxy trust in place of the
  // system roots (a test server's, a private deployment's).
  std::vector<std::string> roots;
  // The coordination server's endpoint (HOST[:PORT]), asked before the
  // discovered ones; empty: discovery only. Being the user's own, a local
  // one (a test server) is allowed.
  std::string endpoint;
  // Makes each engine's coordinator in place of this build's (the tests of
  // the service alone record the shell's calls with it); empty: this
  // build's, with the settings here.
  engine::CoordinatorMaker new_coordinator;
  // Where the offline cache lives; empty: the configuration folder's.
  std::string offline_cache_path;
  // The engine's debug listener (the profiling routes); empty: none.
  std::string debug_listen;
  // The coordinator's interface probe, internet ping loop and takeover
  // watch (the program turns them on; tests leave them off).
  bool internet_checks = false;
  // Adapters the coordinator takes for the machine's own (a test
  // namespace's veth uplinks, which the system reports as virtual).
  std::vector<std::string> hardware_adapters;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // ctx may carry type registries of its own (tests); the missing kinds are
  // this build's. Every engine is built from this build's components with
  // the accounting of captured programs, packet capture (used when the
  // driver has adapters to attach to) and the coordinator.
  static std::shared_ptr<Service> New(const runtime::Context& ctx, std::shared_ptr<App> app,
                                      ServiceOptions options = {});
  ~Service();

  Error ReloadService();
  Error StopService();
  bool IsRunning();
  bool IsReady();

  Error StartBootstrapLocalProxy();
  bool IsLocalProxyRunning();
  Error StopLocalProxy();

  option::EngineOptions generateConfig();

  // Shell settings handed to every new coordinator.
  void SetGamingPriority(bool on);
  void SetLoadBalanceWeights(std::map<std::string, uint32_t> weights);
  void SetLoadBalancePool(std::vector<std::string> interfaces);
  void SetMeteredInterfaces(std::vector<std::string> interfaces);

  // Capture (capture.cpp).
  Error StartProxy();
  Error StopProxy();
  bool IsProxyRunning();
  Error SetVirtualAdapter(bool enabled);
  // The capture mode when none is chosen: the TUN adapter unless the
  // packet filter's driver has adapters to attach to.
  bool DefaultVirtualAdapter() const { return !options_.driver.HasAdapters(); }
  // The capture mode now: the TUN adapter's (true) or the packet filter's.
  bool VirtualAdapter() const { return virtual_adapter_.load(); }
  bool GetProxyDNSRequests() { return proxy_dns_requests_.load(); }
  // The DNS-proxy part of the routing settings.
  void SetProxyDNSRequests(bool on);
  Error applyProxyDNSConfig();

  // Monitoring, logs, UI background and offline start (monitor.cpp).
  static std::vector<Log> GetRecentLogs();
  std::any GetConnections();
  std::any GetLatestRouteProbes();
  void SetWindowFocused(bool focused);
  void SetOverlayOpen(bool open);
  void applyUIBackground();
  int64_t OfflineDataSavedAt(const std::string& token);
  static int64_t OfflineDataMaxAgeMs() { return 86'400'000; }
  Result<std::string> LoadOfflineData();
  void SaveOfflineIdentity(std::string identity);
  void ClearOfflineData();
  bool RetryInterfaceCheck(std::string_view iface);

  // Driver (driver.cpp).
  bool IsDriverInstalled();
  Error InstallDriver();
  Error UninstallDriver();

  // For tests: the running engine's parts (null when none runs).
  std::shared_ptr<adapter::Coordinator> coordinator();
  std::shared_ptr<adapter::DNSRouter> dnsRouter();
  runtime::Context runtimeContext();
  std::shared_ptr<log::ObservableFactory> logFactory();

 private:
  struct Engine {
    std::shared_ptr<engine::Velkor> velkor;
    std::shared_ptr<adapter::Coordinator> coordinator;
    std::shared_ptr<adapter::DNSRouter> dns_router;
    std::shared_ptr<log::ObservableFactory> log_factory;
    runtime::Context ctx;
    bool running = false;  // ctx is set
  };

  Service(const runtime::Context& ctx, std::shared_ptr<App> app, ServiceOptions options);
  engine::CoordinatorMaker coordinatorMaker() const;
  bool updateUIBackground();
  Engine snapshot();
  void emit(std::string_view event, std::any value = {});
  Error discoverAndStartLocalProxy();
  Error startLocalProxy(std::vector<std::string> targets, std::shared_ptr<adapter::DNSRouter> router);
  Error stopEngine(Engine engine);
  Error startVirtualAdapter(const Engine& e);
  Error stopProxyLocked(const Engine& e);
  void startMonitoring(Engine e);
  void startLogging(Engine e);
  void sendMonitor(const Engine& e);

  runtime::Context ctx_;  // the base context: never cancelled
  std::shared_ptr<App> app_;
  ServiceOptions options_;
  // What every engine is built from, made once.
  std::shared_ptr<engine::Components> components_;
  engine::Additions additions_;

  std::mutex reload_mu_;
  std::mutex stop_mu_;

  std::mutex state_mu_;
  Engine engine_;                  // guarded by state_mu_
  runtime::CancelFunc cancel_;     // guarded by state_mu_
  std::function<void()> clear_registry_;  // guarded by state_mu_

  std::mutex proxy_mu_;
  std::unique_ptr<localproxy::Proxy> local_proxy_;  // guarded by proxy_mu_ (made once)
  bool proxy_engine_bound_ = false;                 // guarded by proxy_mu_: started with an engine's router

  std::atomic<bool> proxy_dns_requests_{true};
  std::atomic<bool> proxy_dns_applied_{false};
  std::atomic<bool> proxy_dns_applied_value_{false};
  std::atomic<bool> virtual_adapter_{false};
  std::mutex capture_mu_;  // serialises capture changes

  std::mutex settings_mu_;
  bool gaming_priority_ = true;                           // guarded by settings_mu_
  std::map<std::string, uint32_t> load_balance_weights_;  // guarded by settings_mu_
  std::vector<std::string> load_balance_pool_;            // guarded by settings_mu_
  std::vector<std::string> metered_interfaces_;           // guarded by settings_mu_

  std::atomic<bool> quitting_{false};  // no bootstrap proxy after the last stop
  std::atomic<bool> window_focused_{true};
  std::atomic<bool> overlay_open_{false};

  std::unique_ptr<DriverInstaller> driver_;
};

// The process-wide UI-in-background flag.
bool UIBackground();

// The level's name for the front end ("unknown" for others).
std::string LevelName(int level);
// Ring insertion, exposed for tests of the ring alone.
void rememberLog(Log entry);
void resetLogsForTesting();

}  // namespace velkor::desktop
