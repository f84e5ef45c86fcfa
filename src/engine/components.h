// What the engine builds in its fixed order but whose code lives above it
// (the router, the DNS router and transports, the network and connection
// managers, the connection tracker, the fallback outbound and DNS
// transport, and what a program may add: packet capture, per-application
// accounting, the coordinator). Each program's assembly hands them to New;
// nothing here is process-wide.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/coordinator.h"
#include "adapter/router.h"
#include "log/factory.h"
#include "option/dns_server.h"
#include "option/engine.h"
#include "option/outbound.h"

namespace velkor::engine {

using adapter::LoggerPtr;

// The components every engine is made of. Each one is required: a program
// that leaves one out does not compile.
class Components {
 public:
  virtual ~Components() = default;

  // The context with a connection tracker: an existing one is kept.
  virtual runtime::Context WithTracker(const runtime::Context& ctx, bool oom_killer, uint64_t memory_limit) = 0;

  virtual std::shared_ptr<adapter::DNSTransportManager> NewTransportManager(
      LoggerPtr logger, std::shared_ptr<adapter::DNSTransportRegistry> registry,
      std::shared_ptr<adapter::OutboundManager> outbounds, std::string default_tag) = 0;
  // Sets the transport the manager falls back to.
  virtual void InitializeTransportManager(adapter::DNSTransportManager& manager,
                                          std::shared_ptr<adapter::DNSTransport> fallback) = 0;
  virtual std::shared_ptr<adapter::DNSRouter> NewDNSRouter(const runtime::Context& ctx,
                                                           std::shared_ptr<log::Factory> factory,
                                                           const option::DNSOptions& options) = 0;
  virtual Error InitializeDNSRouter(adapter::DNSRouter& router, const std::vector<option::DNSRule>& rules) = 0;

  virtual Result<std::shared_ptr<adapter::NetworkManager>> NewNetworkManager(const runtime::Context& ctx,
                                                                             LoggerPtr logger,
                                                                             const option::RouteOptions& route) = 0;
  virtual std::shared_ptr<adapter::ConnectionManager> NewConnectionManager(LoggerPtr logger) = 0;
  virtual std::shared_ptr<adapter::Router> NewRouter(const runtime::Context& ctx, std::shared_ptr<log::Factory> factory,
                                                     const option::RouteOptions& route,
                                                     const option::DNSOptions& dns) = 0;
  virtual Error InitializeRouter(adapter::Router& router, const std::vector<option::Rule>& rules) = 0;

  // The fallback outbound "direct" and DNS transport "local".
  virtual Result<std::shared_ptr<adapter::Outbound>> NewDirectOutbound(const runtime::Context& ctx,
                                                                       std::shared_ptr<adapter::Router> router,
                                                                       LoggerPtr logger, std::string tag,
                                                                       option::DirectOutboundOptions options) = 0;
  virtual Result<std::shared_ptr<adapter::DNSTransport>> NewLocalTransport(const runtime::Context& ctx,
                                                                           LoggerPtr logger, std::string tag,
                                                                           option::LocalDNSServerOptions options) = 0;
};

// A packet-path component the engine knows by no contract of its own (the
// traffic meter, the application NAT table): it registers itself under its
// contract, and the engine runs its loop on a task until the run context ends.
class LoopComponent {
 public:
  virtual ~LoopComponent() = default;
  virtual void RegisterIn(const runtime::Context& ctx) = 0;
  virtual void Run(const runtime::Context& ctx) = 0;
};

struct MeterConfig {
  uint32_t ProcessID = 0;  // the program's own
  // Whether the profile rules route a program (the packet filter's Match
  // with no address; false while no packet filter is open).
  std::function<bool(std::string_view process_path)> Routed;
  std::string UsagePath;  // "app-usage.json" under the configuration folder; empty when there is none
};

struct NATTableConfig {
  std::function<void(std::string message)> Log;  // at info level, logger "app-internet"
  std::function<int64_t()> NowUnixNanos;
};

// Per-application accounting of captured traffic: the traffic meter and the
// application NAT table, which the capture inbounds find in the run's
// registry.
class Accounting {
 public:
  virtual ~Accounting() = default;
  virtual std::shared_ptr<LoopComponent> NewMeter(const runtime::Context& ctx, MeterConfig config) = 0;
  virtual std::shared_ptr<LoopComponent> NewNATTable(const runtime::Context& ctx, NATTableConfig config) = 0;
};

using PacketFilterOpener = std::function<Result<std::shared_ptr<adapter::PacketFilter>>(const runtime::Context&)>;
using CoordinatorMaker =
    std::function<std::shared_ptr<adapter::Coordinator>(const runtime::Context&, std::shared_ptr<log::ObservableFactory>)>;

// What only some programs add to the engine; each is empty unless the
// program's assembly sets it.
struct Additions {
  // Opens the packet filter driver's control device. Only a program that
  // captures by the packet filter has one (the relay never does): with the
  // EnableNdis switch on and none, New fails "packet capture is not included
  // in this build".
  PacketFilterOpener packet_filter;
  // The meter and the NAT table, built on every New that has them (and
  // required with EnableNdis, which feeds them). Only the programs that
  // capture applications' traffic count it; the relay has no applications.
  std::shared_ptr<Accounting> accounting;
  // The coordinator with the program's settings. Only the programs that
  // talk to the coordination server make one: with the Service switch on
  // and none, New fails "coordinator is not included in this build".
  CoordinatorMaker coordinator;
};

}  // namespace velkor::engine
