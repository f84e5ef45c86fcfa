// The seam between the engine and the components it builds itself (the
// router, the DNS router and transports, the network and connection
// managers, the packet path, the coordinator, the fallback outbound and DNS
// transport). Their packages register their constructors here once at
// program start, before the first engine is built; the engine only calls
// what is registered, so a component drops in without touching the engine.
// A constructor the engine needs but nobody registered fails New with
// "<name> is not included in this build".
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
  // with no address).
  std::function<bool(std::string_view process_path)> Routed;
  std::string UsagePath;  // "app-usage.json" under the configuration folder; empty when there is none
};

struct NATTableConfig {
  std::function<void(std::string message)> Log;  // at info level, logger "app-internet"
  std::function<int64_t()> NowUnixNanos;
};

using adapter::LoggerPtr;


struct Constructors {
  // Opens the packet filter driver's control device.
  std::function<Result<std::shared_ptr<adapter::PacketFilter>>(const runtime::Context&)> NewPacketFilter;
  std::function<std::shared_ptr<LoopComponent>(const runtime::Context&, MeterConfig)> NewMeter;
  std::function<std::shared_ptr<LoopComponent>(const runtime::Context&, NATTableConfig)> NewNATTable;

  // The context with a connection tracker: an existing one is kept.
  std::function<runtime::Context(const runtime::Context&, bool oom_killer, uint64_t memory_limit)> ContextWithDefaultTracker;

  std::function<std::shared_ptr<adapter::DNSTransportManager>(
      LoggerPtr, std::shared_ptr<adapter::DNSTransportRegistry>, std::shared_ptr<adapter::OutboundManager>,
      std::string default_tag)>
      NewTransportManager;
  // Sets the transport the manager falls back to.
  std::function<void(adapter::DNSTransportManager&, std::shared_ptr<adapter::DNSTransport>)>
      InitializeTransportManager;
  std::function<std::shared_ptr<adapter::DNSRouter>(const runtime::Context&, std::shared_ptr<log::Factory>,
                                                    const option::DNSOptions&)>
      NewDNSRouter;
  std::function<Error(adapter::DNSRouter&, const std::vector<option::DNSRule>&)> InitializeDNSRouter;

  std::function<Result<std::shared_ptr<adapter::NetworkManager>>(const runtime::Context&, LoggerPtr,
                                                                 const option::RouteOptions&)>
      NewNetworkManager;
  std::function<std::shared_ptr<adapter::ConnectionManager>(LoggerPtr)> NewConnectionManager;
  std::function<std::shared_ptr<adapter::Router>(const runtime::Context&, std::shared_ptr<log::Factory>,
                                                 const option::RouteOptions&, const option::DNSOptions&)>
      NewRouter;
  std::function<Error(adapter::Router&, const std::vector<option::Rule>&)> InitializeRouter;

  std::function<std::shared_ptr<adapter::Coordinator>(const runtime::Context&, std::shared_ptr<log::ObservableFactory>)>
      NewCoordinator;

  // The fallback outbound "direct" and DNS transport "local".
  std::function<Result<std::shared_ptr<adapter::Outbound>>(const runtime::Context&, std::shared_ptr<adapter::Router>,
                                                           LoggerPtr, std::string tag,
                                                           option::DirectOutboundOptions)>
      NewDirectOutbound;
  std::function<Result<std::shared_ptr<adapter::DNSTransport>>(const runtime::Context&, LoggerPtr, std::string tag,
                                                               option::LocalDNSServerOptions)>
      NewLocalTransport;
};

// Process-wide. Set before any engine is built; a later call replaces all.
void RegisterConstructors(Constructors constructors);
Constructors RegisteredConstructors();

}  // namespace velkor::engine
