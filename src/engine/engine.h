// The engine: one running proxy core built from an options record. New
// builds and registers every component in a fixed order in the service
// registry of the run context, where the components find each other; Start
// runs them through the four start stages; Close takes them down in a fixed
// order. The desktop shell builds a new engine for every reload.
#pragma once

#include <memory>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/router.h"
#include "engine/components.h"
#include "log/factory.h"
#include "option/engine.h"
#include "runtime/clock.h"

namespace velkor::adapter::outbound {
class Manager;
}

namespace velkor::engine {

class Velkor {
 public:
  // The options are taken by value; the caller's record is not changed.
  // The components are the program's (used during New only); the additions
  // are what this program has beside them.
  // The end of the run context stops the build between components.
  // On failure the components made so far stay registered (the caller
  // cancels the run context), but an opened packet filter and the log
  // factory are closed.
  static Result<std::shared_ptr<Velkor>> New(option::EngineOptions options, Components& components,
                                             const Additions& additions = {});

  ~Velkor();
  Velkor(const Velkor&) = delete;
  Velkor& operator=(const Velkor&) = delete;

  // The shared start steps only ("velkor pre-started (...s)").
  Error PreStart();
  // All four stages ("velkor started (...s)"). A failure closes the engine,
  // and so does the end of the run context: a stop asked for during start-up
  // takes effect at the next stage.
  Error Start();
  // Closes every component once, whatever failed before.
  Error Close();

  std::shared_ptr<adapter::NetworkManager> Network() const { return network_; }
  std::shared_ptr<adapter::Router> Router() const { return router_; }
  std::shared_ptr<adapter::InboundManager> Inbound() const { return inbound_; }
  std::shared_ptr<adapter::OutboundManager> Outbound() const;
  std::shared_ptr<log::ObservableFactory> Logger() const { return log_factory_; }

 private:
  enum Part { kNetwork, kDNSTransport, kDNSRouter, kConnection, kRouter, kOutbound, kInbound, kEndpoint, kService };

  Velkor() = default;
  Error Build(option::EngineOptions options, Components& c, const Additions& additions);
  void BuildAccounting(const runtime::Context& ctx, Accounting& accounting);
  Error PreStartSteps();
  Error StartSteps();
  Error StartOver(adapter::StartStage stage, std::initializer_list<Part> order);
  std::shared_ptr<adapter::Lifecycle> Component(Part part) const;

  runtime::Context ctx_;  // the run context: its end stops the build and the start
  runtime::Clock* clock_ = nullptr;
  runtime::MonoTime created_at_{};
  std::shared_ptr<log::ObservableFactory> log_factory_;
  std::shared_ptr<common::logger::ContextLogger> logger_;
  std::shared_ptr<adapter::NetworkManager> network_;
  std::shared_ptr<adapter::EndpointManager> endpoint_;
  std::shared_ptr<adapter::InboundManager> inbound_;
  std::shared_ptr<adapter::outbound::Manager> outbound_;
  std::shared_ptr<adapter::ServiceManager> service_;
  std::shared_ptr<adapter::DNSTransportManager> dns_transport_;
  std::shared_ptr<adapter::DNSRouter> dns_router_;
  std::shared_ptr<adapter::ConnectionManager> connection_;
  std::shared_ptr<adapter::Router> router_;
  std::vector<std::shared_ptr<adapter::LifecycleService>> internal_services_;
  // Kept so that Close releases the driver handle and its watcher.
  std::shared_ptr<adapter::PacketFilter> packet_filter_;
};

// Puts the five type registries into the context's service registry, each
// under its type-registry contract and, when it offers one, its
// options-registry contract. A kind already present is left as it is.
runtime::Context Context(const runtime::Context& ctx, std::shared_ptr<adapter::InboundRegistry> inbound,
                         std::shared_ptr<adapter::OutboundRegistry> outbound,
                         std::shared_ptr<adapter::EndpointRegistry> endpoint,
                         std::shared_ptr<adapter::DNSTransportRegistry> dns_transport,
                         std::shared_ptr<adapter::ServiceRegistry> service);

}  // namespace velkor::engine
