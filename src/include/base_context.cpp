/*
 * Assembles the context an engine run starts from and supplies the dialers its DNS transports use.
 * BaseContext first makes sure of a service registry and adds the type registries, then fills in
 * host services and a dialer factory only where the parent brought none. Later the factory picks
 * one of two dialers for a DNS server: one that looks its detour up again at each dial, or the one
 * dialer::NewWithOptions builds.
 */
#include "include/base_context.h"

#include "adapter/adapter.h"
#include "dialer/detour.h"
#include "common/exceptions/exceptions.h"
#include "dns/transport_adapter.h"
#include "engine/engine.h"
#include "include/registries.h"
#include "route/router.h"
#include "service/registry.h"

namespace velkor::include {

namespace ex = common::exceptions;

namespace {

// A detour that finds its outbound at each dial and holds its manager only
// weakly: the manager's outbounds reach the DNS transports through the
// router, so a strong reference would keep the whole engine alive after it
// closed.
class WeakDetourDialer final : public common::network::Dialer {
 public:
  WeakDetourDialer(std::weak_ptr<adapter::OutboundManager> manager, std::string detour)
      : manager_(std::move(manager)), detour_(std::move(detour)) {}
  Result<std::shared_ptr<common::network::Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                                             const common::metadata::Socksaddr& destination) override {
    auto out = Outbound();
    if (!out.Ok()) return out.Err();
    return out.Value()->DialContext(ctx, network, destination);
  }
  Result<std::shared_ptr<common::network::DatagramConn>> ListenPacket(
      const runtime::Context& ctx, const common::metadata::Socksaddr& destination) override {
    auto out = Outbound();
    if (!out.Ok()) return out.Err();
    return out.Value()->ListenPacket(ctx, destination);
  }

 private:
  Result<std::shared_ptr<adapter::Outbound>> Outbound() const {
    // The manager is locked only for this lookup, and the returned shared pointer keeps the
    // outbound alive through the dial. A manager that is gone and an unknown tag give the same
    // error.
    auto manager = manager_.lock();
    auto out = manager ? manager->Outbound(detour_) : nullptr;
    if (!out) return ex::New("outbound detour not found: ", detour_);
    return out;
  }
  std::weak_ptr<adapter::OutboundManager> manager_;
  std::string detour_;
};

// The DNS transports' dialers, detours included: the dialing package's
// selection over the run context.
class DNSDialerFactory final : public dns::DialerFactory {
 public:
  Result<std::shared_ptr<common::network::Dialer>> NewWithOptions(const runtime::Context& ctx,
                                                                  const option::DialerOptions& options,
                                                                  bool server_is_domain,
                                                                  bool dns_server_mode) override {
    // A detour alone is enough when the server is given by address. A server named by domain also
    // needs its destination resolved, so it takes the path below even with a detour set.
    if (!options.Detour.empty() && !server_is_domain) {
      auto manager = service::FromContext<adapter::OutboundManager>(ctx);
      // Only the manager's presence is checked here; a wrong detour tag shows up at the first
      // dial.
      if (!manager) return ex::New("missing outbound manager");
      return std::shared_ptr<common::network::Dialer>(std::make_shared<WeakDetourDialer>(manager, options.Detour));
    }
    dialer::DialerSetup setup;
    setup.Context = ctx;
    setup.Options = options;
    setup.ResolveDestination = server_is_domain;
    setup.ForDNSTransport = dns_server_mode;
    return dialer::NewWithOptions(setup);
  }
};

}  // namespace

runtime::Context BaseContext(const runtime::Context& parent) {
  // The registry has to be there first, since the services that follow are looked up and stored
  // through it.
  auto ctx = engine::Context(service::ContextWithDefaultRegistry(parent), InboundRegistry(), OutboundRegistry(),
                             EndpointRegistry(), DNSTransportRegistry(), ServiceRegistry());
  if (!service::FromContext<route::HostServices>(ctx))
    ctx = service::ContextWith<route::HostServices>(ctx, route::NewHostServices());
  if (!service::FromContext<dns::DialerFactory>(ctx))
    ctx = service::ContextWith<dns::DialerFactory>(ctx, std::make_shared<DNSDialerFactory>());
  return ctx;
}

}  // namespace velkor::include
