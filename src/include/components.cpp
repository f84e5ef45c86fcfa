/*
 * Binds the engine's abstract factories to this build's implementations. BuildComponents
 * constructs the routing and DNS parts; BuildAccounting makes the traffic meter and the NAT table,
 * each wrapped in a loop component that registers the object in the run context and runs it. The
 * DNS transport manager, DNS router and router come up in two steps: a New call constructs them,
 * and the matching Initialize call completes them with the fallback or the rules. EveryAddition
 * bundles the optional parts for the engine.
 */
#include "include/components.h"

#include "adapter/filterapi/packet_filter.h"
#include "appnat/table.h"
#include "apptraffic/meter.h"
#include "common/conntrack/tracker.h"
#include "common/exceptions/exceptions.h"
#include "coordinator/engine.h"
#include "dns/router.h"
#include "dns/transport/local/local.h"
#include "dns/transport_manager.h"
#include "protocol/direct/outbound.h"
#include "route/connection/manager.h"
#include "route/network/manager.h"
#include "route/router.h"
#include "route/rule/rule.h"
#include "service/registry.h"

namespace velkor::include {

namespace ex = common::exceptions;

namespace {

// The traffic meter: registered as apptraffic::Meter, ticking until the run
// context ends.
class MeterLoop : public engine::LoopComponent {
 public:
  // The loop and the registry share one meter, so what other services find through the context is
  // the object that Run drives.
  explicit MeterLoop(std::shared_ptr<apptraffic::Meter> meter) : meter_(std::move(meter)) {}
  void RegisterIn(const runtime::Context& ctx) override { service::MustRegister<apptraffic::Meter>(ctx, meter_); }
  void Run(const runtime::Context& ctx) override { meter_->Run(ctx); }

 private:
  std::shared_ptr<apptraffic::Meter> meter_;
};

// The application NAT table: registered as appnat::Table, sweeping until the
// run context ends.
class NATTableLoop : public engine::LoopComponent {
 public:
  explicit NATTableLoop(std::shared_ptr<appnat::Table> table) : table_(std::move(table)) {}
  void RegisterIn(const runtime::Context& ctx) override { service::MustRegister<appnat::Table>(ctx, table_); }
  void Run(const runtime::Context& ctx) override { table_->Run(ctx); }

 private:
  std::shared_ptr<appnat::Table> table_;
};


// Holds no state: what a method needs comes in through its arguments, so one instance can serve
// several engines.
class BuildComponents final : public engine::Components {
 public:
  runtime::Context WithTracker(const runtime::Context& ctx, bool oom_killer, uint64_t memory_limit) override {
    return common::conntrack::ContextWithDefaultTracker(ctx, oom_killer, memory_limit);
  }
  // The outbound manager parameter stays unnamed because dns::TransportManager is built from only
  // the logger, the registry and the default tag.
  std::shared_ptr<adapter::DNSTransportManager> NewTransportManager(adapter::LoggerPtr logger,
                                                                    std::shared_ptr<adapter::DNSTransportRegistry> registry,
                                                                    std::shared_ptr<adapter::OutboundManager>,
                                                                    std::string default_tag) override {
    return std::make_shared<dns::TransportManager>(std::move(logger), std::move(registry), std::move(default_tag));
  }
  void InitializeTransportManager(adapter::DNSTransportManager& manager,
                                  std::shared_ptr<adapter::DNSTransport> fallback) override {
    // The cast to a reference throws std::bad_cast for a manager of another type, so this has to
    // be given what NewTransportManager made.
    dynamic_cast<dns::TransportManager&>(manager).Initialize(std::move(fallback));
  }
  std::shared_ptr<adapter::DNSRouter> NewDNSRouter(const runtime::Context& ctx, std::shared_ptr<log::Factory> factory,
                                                   const option::DNSOptions& options) override {
    // The DNS router gets rule construction passed in as a function. The last two arguments change
    // places on the way: check_server comes last here but before the rule in NewDNSRule. The
    // lambda captures nothing, so it can outlive this call.
    auto builder = [](const runtime::Context& rule_ctx, adapter::LoggerPtr logger, const option::DNSRule& rule,
                      bool check_server) {
      return route::rule::NewDNSRule(rule_ctx, std::move(logger), check_server, rule);
    };
    return dns::NewRouter(ctx, factory, options, builder);
  }
  // The rules arrive here, apart from the options given to NewDNSRouter; the router must be a
  // dns::Router, or the cast throws.
  Error InitializeDNSRouter(adapter::DNSRouter& router, const std::vector<option::DNSRule>& rules) override {
    return dynamic_cast<dns::Router&>(router).Initialize(rules);
  }
  Result<std::shared_ptr<adapter::NetworkManager>> NewNetworkManager(const runtime::Context& ctx,
                                                                     adapter::LoggerPtr logger,
                                                                     const option::RouteOptions& route) override {
    return route::network::NewForEngine(ctx, std::move(logger), route);
  }
  std::shared_ptr<adapter::ConnectionManager> NewConnectionManager(adapter::LoggerPtr logger) override {
    return route::connection::NewConnectionManager(std::move(logger));
  }
  std::shared_ptr<adapter::Router> NewRouter(const runtime::Context& ctx, std::shared_ptr<log::Factory> factory,
                                             const option::RouteOptions& route, const option::DNSOptions& dns) override {
    // This build's country tables and owner search: without them process
    // rules never match and the capture stack finds no program.
    if (!service::FromContext<route::HostServices>(ctx)) {
      // BaseContext may have put host services in ctx already, and those are kept. Otherwise they
      // are registered in the context's own registry before the router is constructed with that
      // ctx.
      service::MustRegister<route::HostServices>(ctx, route::NewHostServices());
    }
    return std::make_shared<route::Router>(ctx, std::move(factory), route, &dns);
  }
  Error InitializeRouter(adapter::Router& router, const std::vector<option::Rule>& rules) override {
    return dynamic_cast<route::Router&>(router).Initialize(rules);
  }
  Result<std::shared_ptr<adapter::Outbound>> NewDirectOutbound(const runtime::Context& ctx,
                                                               std::shared_ptr<adapter::Router> router,
                                                               adapter::LoggerPtr logger, std::string tag,
                                                               option::DirectOutboundOptions options) override {
    auto made = protocol::direct::Outbound::New(ctx, std::move(router), std::move(logger), std::move(tag),
                                                std::move(options));
    // Unwraps the Result of the concrete type and wraps it again as the interface; the new pointer
    // shares ownership of the same outbound.
    if (!made.Ok()) return made.Err();
    return std::shared_ptr<adapter::Outbound>(made.Value());
  }
  Result<std::shared_ptr<adapter::DNSTransport>> NewLocalTransport(const runtime::Context& ctx,
                                                                   adapter::LoggerPtr logger, std::string tag,
                                                                   option::LocalDNSServerOptions options) override {
    return dns::transport::local::NewTransport(ctx, std::move(logger), std::move(tag), std::move(options));
  }
};

class BuildAccounting final : public engine::Accounting {
 public:
  // The context is not needed yet: the loop receives it in RegisterIn and Run. Routed and
  // UsagePath are moved out of cfg, which is this call's own copy.
  std::shared_ptr<engine::LoopComponent> NewMeter(const runtime::Context&, engine::MeterConfig cfg) override {
    apptraffic::Config meter;
    meter.Owners = std::make_shared<apptraffic::SystemOwners>();
    meter.SelfPID = cfg.ProcessID;
    meter.Routed = std::move(cfg.Routed);
    meter.UsagePath = std::move(cfg.UsagePath);
    return std::make_shared<MeterLoop>(std::make_shared<apptraffic::Meter>(std::move(meter)));
  }
  std::shared_ptr<engine::LoopComponent> NewNATTable(const runtime::Context&, engine::NATTableConfig cfg) override {
    appnat::Config nat;
    // Without a log function Logf keeps its default. Wrapping an empty function anyway would make
    // Logf look set and fail at the first logged line.
    if (cfg.Log) nat.Logf = [log = std::move(cfg.Log)](const std::string& line) { log(line); };
    nat.Now = std::move(cfg.NowUnixNanos);
    return std::make_shared<NATTableLoop>(std::make_shared<appnat::Table>(std::move(nat)));
  }
};

}  // namespace

std::shared_ptr<engine::Components> EngineComponents() { return std::make_shared<BuildComponents>(); }

std::shared_ptr<engine::Accounting> AppAccounting() { return std::make_shared<BuildAccounting>(); }

Result<std::shared_ptr<adapter::PacketFilter>> OpenPacketFilter(const runtime::Context& ctx) {
  auto made = adapter::filterapi::PacketFilter::New(ctx);
  if (!made.Ok()) return made.Err();
  return std::shared_ptr<adapter::PacketFilter>(made.Value());
}

engine::Additions EveryAddition() {
  // The accounting object is made right here, while the packet filter and the coordinator are
  // passed as functions, so opening the driver or building the coordinator waits until one is
  // called. Designated initializers must follow the declaration order of engine::Additions.
  return {.packet_filter = OpenPacketFilter,
          .accounting = AppAccounting(),
          .coordinator = [](const runtime::Context& ctx, std::shared_ptr<log::ObservableFactory> factory) {
            return coordinator::NewForEngine(ctx, std::move(factory));
          }};
}

}  // namespace velkor::include
