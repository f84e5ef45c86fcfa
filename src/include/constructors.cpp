#include "include/constructors.h"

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

namespace velkor::include {

namespace ex = common::exceptions;


engine::Constructors EngineConstructors() {
  engine::Constructors c;
  c.ContextWithDefaultTracker = common::conntrack::ContextWithDefaultTracker;

  c.NewTransportManager = [](adapter::LoggerPtr logger, std::shared_ptr<adapter::DNSTransportRegistry> registry,
                             std::shared_ptr<adapter::OutboundManager>, std::string default_tag) {
    return std::shared_ptr<adapter::DNSTransportManager>(
        std::make_shared<dns::TransportManager>(std::move(logger), std::move(registry), std::move(default_tag)));
  };
  c.InitializeTransportManager = [](adapter::DNSTransportManager& manager,
                                    std::shared_ptr<adapter::DNSTransport> fallback) {
    dynamic_cast<dns::TransportManager&>(manager).Initialize(std::move(fallback));
  };
  c.NewDNSRouter = [](const runtime::Context& ctx, std::shared_ptr<log::Factory> factory,
                      const option::DNSOptions& options) {
    auto builder = [](const runtime::Context& rule_ctx, adapter::LoggerPtr logger, const option::DNSRule& rule,
                      bool check_server) {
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
    return std::shared_ptr<adapter::Router>(std::make_shared<route::Router>(ctx, std::move(factory), route, &dns));
  };
  c.InitializeRouter = [](adapter::Router& router, const std::vector<option::Rule>& rules) {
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
