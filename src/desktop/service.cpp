/*
 * Runs the engine and the local proxy beside it, and moves the proxy between an engine's DNS
 * router and a bootstrap mode without one. ReloadService stops the old run, builds a new one with
 * its own context and registry, publishes it in engine_, hands the kept settings to the
 * coordinator and starts the proxy on discovered upstreams. StopService takes the run down again
 * and, unless quitting_ is set, brings the proxy back in bootstrap mode. Engine fields, settings
 * and proxy have separate locks, and callers work on a copy of the engine fields from snapshot().
 */
#include "desktop/service.h"

#include <chrono>
#include <cstdio>

#include "common/exceptions/exceptions.h"
#include "coordinator/engine.h"
#include "data/coordinator.pb.h"
#include "desktop/config.h"
#include "desktop/version.h"
#include "device/device.h"
#include "engine/engine.h"
#include "include/base_context.h"
#include "coordinator/coordhost/coordhost.h"
#include "include/components.h"
#include "include/coordinator_start.h"
#include "include/version.h"
#include "include/registries.h"
#include "service/registry.h"

namespace velkor::desktop {

namespace ex = common::exceptions;

namespace {

// How long a stopped engine's coordinator tasks get to end before the stop
// lets go of what they may still use.
constexpr auto kCoordinatorTasksEnd = std::chrono::seconds(30);

// The closed engine's coordinator tasks reach into it and the run's
// registry, both let go of next: their end first, as the command line's
// run waits.
void AwaitCoordinatorTasks(const std::shared_ptr<engine::Velkor>& velkor,
                           const std::shared_ptr<adapter::Coordinator>& coordinator) {
  // With no engine or no coordinator there is nothing to wait for. Running out of time only logs
  // the count in left; the stop goes on either way.
  if (int left = 0; velkor && coordinator && !coordinator->AwaitClosedTasks(kCoordinatorTasksEnd, &left)) {
    velkor->Logger()->NewLogger("coordinator")->Warn("coordinator tasks still running at stop: " +
                                                    std::to_string(left));
  }
}

// One engine run's services. Components keep the run context, whose
// registry keeps them: dropping the registry at the stop breaks that cycle.
// Lookups of what the run did not register (the type registries) go to the
// base context's registry.
class RunRegistry final : public service::Registry {
 public:
  explicit RunRegistry(std::shared_ptr<service::Registry> base) : base_(std::move(base)) {}
  std::any Get(service::Key key) override {
    {
      std::lock_guard lock(mu_);
      auto it = own_.find(key);
      // The run's own entry wins over one with the same key in the base registry.
      if (it != own_.end()) return it->second;
    }
    // The base is asked after mu_ is released, so its locking does not nest inside this one.
    return base_ ? base_->Get(key) : std::any();
  }
  // Stores in the run's own map only and leaves the base alone. The result is the value replaced,
  // or an empty any for a new key, since operator[] creates an empty entry first.
  std::any Register(service::Key key, std::any value) override {
    std::lock_guard lock(mu_);
    std::any old = std::move(own_[key]);
    own_[key] = std::move(value);
    return old;
  }
  void Clear() {
    // Declared outside the locked block so that the values are destroyed after mu_ is released. A
    // component's destructor that calls back into this registry would otherwise block on the mutex
    // its own thread holds.
    std::unordered_map<service::Key, std::any> drop;
    {
      std::lock_guard lock(mu_);
      drop.swap(own_);
    }
  }

 private:
  std::shared_ptr<service::Registry> base_;
  std::mutex mu_;
  std::unordered_map<service::Key, std::any> own_;  // guarded by mu_
};

// The timed steps of one reload, printed on every return.
class StepClock {
 public:
  StepClock() : start_(runtime::SystemClock().Now()), last_(start_) {}
  // Records the time since the previous mark, not since the start: marks at 40 ms and 100 ms print
  // as 40ms and 60ms.
  void Mark(const std::string& name) {
    auto now = runtime::SystemClock().Now();
    steps_.push_back(name + " " + std::to_string(Ms(now - last_)) + "ms");
    last_ = now;
  }
  ~StepClock() {
    std::string joined;
    for (size_t i = 0; i < steps_.size(); i++) joined += (i ? ", " : "") + steps_[i];
    // The total runs up to this destructor, so it can exceed the sum of the steps by whatever came
    // after the last mark.
    std::printf("startup: connecting %lldms: %s\n",
                static_cast<long long>(Ms(runtime::SystemClock().Now() - start_)), joined.c_str());
    std::fflush(stdout);
  }
  static int64_t Ms(runtime::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

 private:
  runtime::MonoTime start_, last_;
  std::vector<std::string> steps_;
};

// Two entries a and b give "[a b]"; an empty list gives "[]".
std::string Joined(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); i++) out += (i ? " " : "") + list[i];
  return out + "]";
}

}  // namespace

// The object must be owned by a shared_ptr, because startLocalProxy takes weak_from_this() for the
// proxy's callback.
std::shared_ptr<Service> Service::New(const runtime::Context& ctx, std::shared_ptr<App> app, ServiceOptions options) {
  return std::shared_ptr<Service>(new Service(ctx, std::move(app), std::move(options)));
}

Service::Service(const runtime::Context& ctx, std::shared_ptr<App> app, ServiceOptions options)
    : app_(std::move(app)), options_(std::move(options)) {
  // The type registries, the router's host services and the DNS transports'
  // dialers (remote-velkor's detour through "vrn").
  ctx_ = include::BaseContext(ctx);
  components_ = include::EngineComponents();
  additions_.packet_filter = include::OpenPacketFilter;
  // The TUN capture counts the captured programs' traffic as the packet
  // filter does.
  additions_.accounting = include::AppAccounting();
  // A maker given in the options replaces the one built here.
  additions_.coordinator = options_.new_coordinator ? options_.new_coordinator : coordinatorMaker();
  driver_ = std::make_unique<DriverInstaller>(options_.driver);
  // Capture by default is the one that works here: the packet filter needs
  // adapters to attach to, the TUN adapter does not.
  virtual_adapter_.store(DefaultVirtualAdapter());
}

Service::~Service() {
  // Set before the stop, so that stopEngine returns without starting a bootstrap proxy during
  // destruction.
  quitting_.store(true);
  (void)StopService();
  (void)StopLocalProxy();
}

// The returned maker captures copies of the settings and the endpoint, not this, so later calls do
// not depend on the Service being alive.
engine::CoordinatorMaker Service::coordinatorMaker() const {
  coordinator::EngineSettings settings;
  settings.core_version = include::CoreVersion();
  settings.client_version = SemVer(options_.version);
  settings.roots = options_.roots;
  settings.internet_checks = options_.internet_checks;
  settings.hardware_adapters = options_.hardware_adapters;
  settings.offline_cache_path = options_.offline_cache_path;
  // The endpoint the user gave is theirs, not discovered: a local one is
  // what they asked for.
  if (!options_.endpoint.empty()) {
    auto given = coordinator::coordhost::Normalize({options_.endpoint});
    // Normalize can leave nothing of the given text, so the list is checked before its first entry
    // is read.
    settings.allow_local_endpoints = !given.empty() && coordinator::coordhost::Local(given[0]);
  }
  return [settings, endpoint = options_.endpoint](const runtime::Context& ctx,
                                                  std::shared_ptr<log::ObservableFactory> factory) {
    auto co = coordinator::NewForEngine(ctx, std::move(factory), settings);
    // The given endpoint is added as soon as the coordinator exists, ahead of those
    // discoverAndStartLocalProxy finds later.
    if (co && !endpoint.empty()) co->ServerLink().AppendDiscoveredEndpoints({endpoint});
    return co;
  };
}

// The copy shares ownership of the engine's parts, so a caller can go on using them after a
// concurrent stop has emptied engine_. It may therefore hold an engine that is already closed.
Service::Engine Service::snapshot() {
  std::lock_guard lock(state_mu_);
  return engine_;
}

void Service::emit(std::string_view event, std::any value) {
  if (app_) app_->Emit(event, std::move(value));
}

option::EngineOptions Service::generateConfig() {
  // The DNS switch is the value last stored from a coordinator's client settings, so a change read
  // in one run shapes the configuration of the next build.
  auto o = GenerateConfig(proxy_dns_requests_.load(), options_.deployment);
  // The packet filter opens the driver at every build: only when the driver
  // has adapters to attach to, or a fresh machine would need the driver for
  // a capture that cannot run (the TUN adapter captures then).
  if (o.Switches && !options_.driver.HasAdapters()) o.Switches->EnableNdis = false;
  if (!options_.debug_listen.empty() && o.Switches) {
    o.Switches->Debug = std::make_shared<option::DebugOptions>();
    o.Switches->Debug->Listen = options_.debug_listen;
  }
  return o;
}

bool Service::IsRunning() { return snapshot().velkor != nullptr; }
// ReloadService publishes the coordinator before the engine pointer, so this can be true while
// IsRunning() is still false.
bool Service::IsReady() { return snapshot().coordinator != nullptr; }
std::shared_ptr<adapter::Coordinator> Service::coordinator() { return snapshot().coordinator; }
std::shared_ptr<adapter::DNSRouter> Service::dnsRouter() { return snapshot().dns_router; }
runtime::Context Service::runtimeContext() { return snapshot().ctx; }
std::shared_ptr<log::ObservableFactory> Service::logFactory() { return snapshot().log_factory; }

Error Service::ReloadService() {
  // Two reloads at once would race on the engine fields.
  std::lock_guard reload(reload_mu_);
  StepClock steps;
  if (IsRunning()) {
    (void)StopProxy();
    (void)StopService();
  }
  auto registry = std::make_shared<RunRegistry>(service::RegistryFromContext(ctx_));
  // The run's context is a child of ctx_: cancelling it ends this run and leaves ctx_ usable for
  // the next one and for the local proxy.
  auto [run_ctx, cancel] = runtime::WithCancel(service::ContextWithRegistry(ctx_, registry));
  steps.Mark("stop old");

  auto options = generateConfig();
  options.RunContext = run_ctx;
  auto made = engine::Velkor::New(std::move(options), *components_, additions_);
  if (!made.Ok()) {
    cancel();
    // Needed on the failure paths as well: components already registered hold the context and its
    // registry holds them, so without this they would not be freed.
    registry->Clear();
    return ex::Cause(made.Err(), "create service");
  }
  auto velkor = made.Value();
  steps.Mark("create");
  if (Error err = velkor->Start()) {
    cancel();
    (void)velkor->Close();
    // engine_ has not been filled yet, so the coordinator is fetched from the run's context. That
    // has to happen before Clear() empties the registry.
    AwaitCoordinatorTasks(velkor, service::FromContext<adapter::Coordinator>(run_ctx));
    registry->Clear();
    emit("service-stopped");
    // Returns at once if a proxy without an engine router is already running, as it may be after
    // the stop at the top of this method.
    if (Error boot = StartBootstrapLocalProxy()) std::printf("localproxy bootstrap after stop: %s\n", boot.Text().c_str());
    return ex::Cause(err, "start service");
  }
  steps.Mark("start");
  device::WarmDeviceHash();

  Engine e;
  e.ctx = run_ctx;
  e.running = true;
  e.dns_router = service::FromContext<adapter::DNSRouter>(run_ctx);
  e.coordinator = service::FromContext<adapter::Coordinator>(run_ctx);
  if (e.coordinator) {
    // The listener holds the App weakly, so the coordinator does not keep it alive; events that
    // arrive after it is gone are dropped.
    std::weak_ptr<App> app = app_;
    e.coordinator->Messages().Listen([app](std::string_view event, const std::any& value) {
      if (auto a = app.lock()) a->Emit(event, value);
    });
  }
  {
    std::lock_guard lock(state_mu_);
    // Published without velkor for now: coordinator() works from here on, while IsRunning() stays
    // false until the settings are handed over.
    engine_ = e;
    cancel_ = cancel;
    clear_registry_ = [registry] { registry->Clear(); };
  }
  if (e.coordinator) {
    include::ShellSettings settings;
    settings.ui_background = updateUIBackground();
    {
      // Values set before this point are picked up here, including those set while no engine ran.
      // A setter called later finds the coordinator already published and calls it directly.
      std::lock_guard lock(settings_mu_);
      settings.gaming_priority = gaming_priority_;
      settings.load_balance_weights = load_balance_weights_;
      settings.load_balance_pool = load_balance_pool_;
      settings.metered_interfaces = metered_interfaces_;
    }
    include::HandSettings(*e.coordinator, std::move(settings));
    if (auto settings = e.coordinator->ClientSettings().GetClientSettings(); settings && settings->has_proxy_dns_requests())
      proxy_dns_requests_.store(settings->proxy_dns_requests());
  }
  e.velkor = velkor;
  {
    std::lock_guard lock(state_mu_);
    // Must come before the proxy starts: if that fails, StopService runs, and without this pointer
    // it would only cancel the context and not close the engine.
    engine_.velkor = velkor;
  }
  steps.Mark("setup");

  if (Error err = discoverAndStartLocalProxy()) {
    (void)StopService();
    return ex::Cause(err, "discover and start local proxy");
  }
  steps.Mark("find servers");
  emit("service-started");
  startMonitoring(e);
  e.log_factory = velkor->Logger();
  {
    std::lock_guard lock(state_mu_);
    engine_.log_factory = e.log_factory;
  }
  // A failure here is printed and does not fail the reload; the engine keeps running.
  if (Error err = applyProxyDNSConfig()) std::printf("proxy dns config: %s\n", err.Text().c_str());
  startLogging(e);
  std::fflush(stdout);
  return {};
}

Error Service::discoverAndStartLocalProxy() {
  Engine e = snapshot();
  // Through the engine's router the lookups belong to the engine's run.
  runtime::Context discovery_ctx = e.running ? e.ctx : ctx_;
  if (e.coordinator) {
    auto began = runtime::SystemClock().Now();
    auto hosts = localproxy::DiscoverCoordinatorHosts(discovery_ctx, e.dns_router, options_.version, options_.discovery);
    std::printf("startup: coordinator hosts (DNS) %lldms\n",
                static_cast<long long>(StepClock::Ms(runtime::SystemClock().Now() - began)));
    // A list and an error can come together: the list then holds the channel's fallbacks, which
    // are still used. Only an empty list skips the coordinator's endpoints.
    if (!hosts.list.empty()) {
      e.coordinator->ServerLink().AppendDiscoveredEndpoints(hosts.list);
      if (hosts.err)
        std::printf("coordinator: using channel fallbacks %s (TXT: %s)\n", Joined(hosts.list).c_str(),
                    hosts.err.Text().c_str());
      else
        std::printf("coordinator: endpoints from discovery: %s\n", Joined(hosts.list).c_str());
    } else if (hosts.err) {
      std::printf("coordinator: endpoint discovery skipped: %s\n", hosts.err.Text().c_str());
    }
  }
  std::vector<std::string> extra;
  if (!options_.endpoint.empty()) extra.push_back(options_.endpoint);
  if (e.coordinator) {
    // Read after the append above, so freshly discovered hosts become proxy candidates too, behind
    // the endpoint given in the options.
    auto known = e.coordinator->ServerLink().Endpoints();
    extra.insert(extra.end(), known.begin(), known.end());
  }
  auto up = localproxy::DiscoverUpstream(discovery_ctx, e.dns_router, options_.version, extra, options_.discovery);
  // An error here is only a note; the proxy is started with whatever the list holds.
  if (up.err) {
    std::printf("localproxy: upstream discovery note: %s (using %s)\n", up.err.Text().c_str(), Joined(up.list).c_str());
  } else {
    auto names = localproxy::channelDomains(options_.version, options_.discovery.domains);
    std::printf("localproxy: upstreams %s (%s channel)\n", Joined(up.list).c_str(),
                names.empty() ? "" : names.front().c_str());
  }
  return startLocalProxy(std::move(up.list), e.dns_router);
}

Error Service::startLocalProxy(std::vector<std::string> targets, std::shared_ptr<adapter::DNSRouter> router) {
  localproxy::Config c;
  c.Listen = options_.proxy_listen;
  c.Targets = std::move(targets);
  // The service's context, not the run's, so that cancelling an engine run does not cancel the
  // proxy's context with it.
  c.Context = ctx_;
  c.DNS = std::move(router);
  // Weak because the Service owns the proxy and the proxy keeps this callback: a strong pointer
  // would form a cycle and neither would be freed.
  std::weak_ptr<Service> self = weak_from_this();
  c.BindIface = [self]() -> std::string {
    auto s = self.lock();
    // The coordinator is looked up at each call, so the answer follows reloads. With no Service or
    // no coordinator the interface name is empty.
    auto c = s ? s->coordinator() : nullptr;
    return c ? localproxy::BindInterface(&c->Interfaces()) : std::string();
  };
  c.ClientVersion = options_.version;
  c.SemVer = SemVer(options_.version);
  c.CoreVersion = include::CoreVersion();
  c.DeviceHash = [] { return device::DeviceHash(); };
  c.IsVirtualMachine = [] { return device::IsVirtualMachine(); };
  c.Roots = options_.roots;
  c.Origins = options_.proxy_origins;
  std::lock_guard lock(proxy_mu_);
  if (!local_proxy_) local_proxy_ = std::make_unique<localproxy::Proxy>();
  // Remembers whether the proxy resolves through an engine's router; StartBootstrapLocalProxy
  // reads it to decide whether a running proxy can stay.
  proxy_engine_bound_ = c.DNS != nullptr;
  return local_proxy_->Start(std::move(c));
}

Error Service::StartBootstrapLocalProxy() {
  // A proxy still bound to a stopped engine's DNS router would resolve
  // through a closed router: it starts again without one.
  {
    // Held for this check only: discovery below can take a while, and startLocalProxy takes
    // proxy_mu_ itself.
    std::lock_guard lock(proxy_mu_);
    if (local_proxy_ && local_proxy_->Running() && !proxy_engine_bound_) return {};
  }
  // The endpoint the program was given is asked first, before any name the
  // channel falls back to.
  std::vector<std::string> given;
  if (!options_.endpoint.empty()) given.push_back(options_.endpoint);
  auto up = localproxy::DiscoverUpstream(ctx_, nullptr, options_.version, given, options_.discovery);
  if (up.err)
    std::printf("localproxy bootstrap upstream: %s (using %s)\n", up.err.Text().c_str(), Joined(up.list).c_str());
  return startLocalProxy(std::move(up.list), nullptr);
}

bool Service::IsLocalProxyRunning() {
  std::lock_guard lock(proxy_mu_);
  return local_proxy_ && local_proxy_->Running();
}

Error Service::StopLocalProxy() {
  std::lock_guard lock(proxy_mu_);
  return local_proxy_ ? local_proxy_->Stop() : Error();
}

Error Service::StopService() {
  // Stops run one after another. A second caller waits, then finds engine_ emptied and takes the
  // short path below.
  std::lock_guard stop(stop_mu_);
  Engine e = snapshot();
  if (!e.velkor) {
    // A reload whose start failed leaves a context behind: cancel it too.
    runtime::CancelFunc cancel;
    {
      std::lock_guard lock(state_mu_);
      // Taking and clearing the function in one step under the lock means one caller gets it, and
      // it is then called with the lock released.
      cancel = std::exchange(cancel_, nullptr);
    }
    if (cancel) cancel();
    return {};
  }
  if (e.coordinator) {
    // Connections and the server link are closed while the engine is still up; stopEngine cancels
    // the context only afterwards.
    e.coordinator->Stats().CloseAllConnections();
    e.coordinator->ServerLink().Disconnect();
  }
  if (e.running) {
    // The filter is found through the run's registry, so this has to come before stopEngine clears
    // it. A run without a packet filter yields null and is skipped.
    if (auto pf = service::FromContext<adapter::PacketFilter>(e.ctx)) pf->SetProxyDNSRequests(false);
  }
  proxy_dns_applied_.store(false);
  (void)StopProxy();
  return stopEngine(e);
}

// The order matters: cancel the run, close the engine, wait for the coordinator's tasks, then
// clear the registry those tasks may still use. Taking the engine by value keeps its parts alive
// through all of it.
Error Service::stopEngine(Engine e) {
  runtime::CancelFunc cancel;
  std::function<void()> clear;
  {
    std::lock_guard lock(state_mu_);
    cancel = std::exchange(cancel_, nullptr);
    clear = std::exchange(clear_registry_, nullptr);
    // Emptied before the close, so new callers of coordinator() or dnsRouter() get null instead of
    // an engine that is shutting down.
    engine_ = Engine{};
  }
  if (cancel) cancel();
  Error closed = e.velkor ? e.velkor->Close() : Error();
  AwaitCoordinatorTasks(e.velkor, e.coordinator);
  if (clear) clear();
  emit("service-stopped");
  if (quitting_.load()) return closed;
  // A proxy started by the last run is still marked as bound to that engine's router, so this
  // starts it again without one. A failure is printed, and the method still returns the result of
  // Close().
  if (Error err = StartBootstrapLocalProxy())
    std::printf("localproxy bootstrap after stop: %s\n", err.Text().c_str());
  std::fflush(stdout);
  return closed;
}

// The value is kept for later runs and also given to the current coordinator, if there is one.
// That call is made after settings_mu_ is released, so the coordinator's work does not hold up
// other setters.
void Service::SetGamingPriority(bool on) {
  {
    std::lock_guard lock(settings_mu_);
    gaming_priority_ = on;
  }
  if (auto c = coordinator()) c->GameMode().SetGamingPriority(on);
}

void Service::SetLoadBalanceWeights(std::map<std::string, uint32_t> weights) {
  {
    std::lock_guard lock(settings_mu_);
    // Copied, not moved, because the same map is still handed to the coordinator below.
    load_balance_weights_ = weights;
  }
  if (auto c = coordinator()) c->Balancing().SetLoadBalanceWeights(std::move(weights));
}

// With no engine running the pool is just stored, and ReloadService passes it on at the next
// start.
void Service::SetLoadBalancePool(std::vector<std::string> interfaces) {
  {
    std::lock_guard lock(settings_mu_);
    load_balance_pool_ = interfaces;
  }
  if (auto c = coordinator()) c->Balancing().SetLoadBalancePool(std::move(interfaces));
}

void Service::SetMeteredInterfaces(std::vector<std::string> interfaces) {
  {
    std::lock_guard lock(settings_mu_);
    // Replaces the whole list, so an empty vector clears the interfaces set earlier.
    metered_interfaces_ = interfaces;
  }
  if (auto c = coordinator()) c->Balancing().SetMeteredInterfaces(std::move(interfaces));
}

}  // namespace velkor::desktop
