/*
 * Fills the engine's constructor seam: a struct of callables, each of which takes what the engine
 * has at hand, builds the concrete component and returns it behind its interface. Filling the
 * struct builds no component; that happens when the engine calls a member. The meter and the NAT
 * table are wrapped in small adapters, because the engine handles them only as components that
 * register themselves and run a loop. The Initialize members cast an interface back to the
 * concrete class, so each one belongs with the New member just before it.
 */
#include "include/constructors.h"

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
  explicit MeterLoop(std::shared_ptr<apptraffic::Meter> meter) : meter_(std::move(meter)) {}
  // The inner meter is registered, not this adapter, so a lookup of apptraffic::Meter finds the
  // same object that Run drives.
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
  // One table serves both sides: the registry is given this pointer and Run sweeps the object
  // behind it.
  std::shared_ptr<appnat::Table> table_;
};

}  // namespace


// The lambdas assigned here capture nothing, so the returned struct can be copied, stored and
// called at any later time.
engine::Constructors EngineConstructors() {
  engine::Constructors c;
  c.ContextWithDefaultTracker = common::conntrack::ContextWithDefaultTracker;
  c.NewPacketFilter = [](const runtime::Context& ctx) -> Result<std::shared_ptr<adapter::PacketFilter>> {
    auto made = adapter::filterapi::PacketFilter::New(ctx);
    // The Result around the concrete type is taken apart and made anew: an error passes through
    // unchanged, a value is converted to the interface pointer.
    if (!made.Ok()) return made.Err();
    return std::shared_ptr<adapter::PacketFilter>(made.Value());
  };

  // The context is not needed to build the meter; it arrives later, through RegisterIn and Run.
  c.NewMeter = [](const runtime::Context&, engine::MeterConfig cfg) -> std::shared_ptr<engine::LoopComponent> {
    apptraffic::Config meter;
    meter.Owners = std::make_shared<apptraffic::SystemOwners>();
    meter.SelfPID = cfg.ProcessID;
    // cfg was taken by value, so its callback and path can be moved on without touching the
    // engine's copy.
    meter.Routed = std::move(cfg.Routed);
    meter.UsagePath = std::move(cfg.UsagePath);
    return std::make_shared<MeterLoop>(std::make_shared<apptraffic::Meter>(std::move(meter)));
  };
  c.NewNATTable = [](const runtime::Context&, engine::NATTableConfig cfg) -> std::shared_ptr<engine::LoopComponent> {
    appnat::Config nat;
    // Logf is set only when the engine gave a Log. Wrapping an empty Log would produce a Logf that
    // looks set but calls nothing callable.
    if (cfg.Log) nat.Logf = [log = std::move(cfg.Log)](const std::string& line) { log(line); };
    nat.Now = std::move(cfg.NowUnixNanos);
    return std::make_shared<NATTableLoop>(std::make_shared<appnat::Table>(std::move(nat)));
  };

  // The outbound manager is part of the seam's signature, but this transport manager is built
  // without it.
  c.NewTransportManager = [](adapter::LoggerPtr logger, std::shared_ptr<adapter::DNSTransportRegistry> registry,
                             std::shared_ptr<adapter::OutboundManager>, std::string default_tag) {
    return std::shared_ptr<adapter::DNSTransportManager>(
        std::make_shared<dns::TransportManager>(std::move(logger), std::move(registry), std::move(default_tag)));
  };
  c.InitializeTransportManager = [](adapter::DNSTransportManager& manager,
                                    std::shared_ptr<adapter::DNSTransport> fallback) {
    // The cast to a reference throws std::bad_cast when the manager is of another class, so pass
    // only one that NewTransportManager made.
    dynamic_cast<dns::TransportManager&>(manager).Initialize(std::move(fallback));
  };
  c.NewDNSRouter = [](const runtime::Context& ctx, std::shared_ptr<log::Factory> factory,
                      const option::DNSOptions& options) {
    auto builder = [](const runtime::Context& rule_ctx, adapter::LoggerPtr logger, const option::DNSRule& rule,
                      bool check_server) {
      // The argument order changes here: the DNS router's builder gets check_server last,
      // NewDNSRule wants it before the rule.
      return route::rule::NewDNSRule(rule_ctx, std::move(logger), check_server, rule);
    };
    return std::shared_ptr<adapter::DNSRouter>(dns::NewRouter(ctx, factory, options, builder));
  };
  c.InitializeDNSRouter = [](adapter::DNSRouter& router, const std::vector<option::DNSRule>& rules) {
    return dynamic_cast<dns::Router&>(router).Initialize(rules);
  };

  c.NewNetworkManager = route::network::NewForEngine;
  c.NewConnectionManager = route::connection::NewConnectionManager;
  c.NewRouter = [](const runtime::Context& ctx, std::shared_ptr<log::Factory> factory,
                   const option::RouteOptions& route, const option::DNSOptions& dns) {
    // This build's country tables and owner search: without them process
    // rules never match and the capture stack finds no program.
    if (!service::FromContext<route::HostServices>(ctx)) {
      // This runs only when the context holds no host services, so ones registered earlier stay in
      // force and a second router on the same context shares them. It has to come before the
      // router is made, so that they can already be found while its constructor runs.
      service::MustRegister<route::HostServices>(ctx, route::NewHostServices());
    }
    // The DNS options go in by address, not as a copy: the pointer is good only while the caller's
    // object lives.
    return std::shared_ptr<adapter::Router>(std::make_shared<route::Router>(ctx, std::move(factory), route, &dns));
  };
  c.InitializeRouter = [](adapter::Router& router, const std::vector<option::Rule>& rules) {
    // As with the transport manager, a router of another class makes the cast throw; the outcome
    // of Initialize itself goes back to the engine.
    return dynamic_cast<route::Router&>(router).Initialize(rules);
  };

  c.NewDirectOutbound = [](const runtime::Context& ctx, std::shared_ptr<adapter::Router> router,
                           adapter::LoggerPtr logger, std::string tag,
                           option::DirectOutboundOptions options) -> Result<std::shared_ptr<adapter::Outbound>> {
    auto made = protocol::direct::Outbound::New(ctx, std::move(router), std::move(logger), std::move(tag),
                                                std::move(options));
    if (!made.Ok()) return made.Err();
    return std::shared_ptr<adapter::Outbound>(made.Value());
  };
  c.NewLocalTransport = dns::transport::local::NewTransport;
  c.NewCoordinator = [](const runtime::Context& ctx, std::shared_ptr<log::ObservableFactory> factory) {
    return coordinator::NewForEngine(ctx, std::move(factory));
  };
  return c;
}

}  // namespace velkor::include
