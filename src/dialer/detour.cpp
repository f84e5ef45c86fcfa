/*
 * Picks and builds the dialer that connections leave through. NewWithOptions chooses a base,
 * either a DetourDialer for a tag or the default dialer, then works out from the setup whether to
 * wrap it in a resolving dialer and with which query settings. A DetourDialer keeps the manager
 * and the tag but no outbound, so it can be built before the tag names anything. InitializeDetour
 * is the later check, which looks under the wrappers for a detour and returns its lookup error.
 */
#include "dialer/detour.h"

#include "adapter/router.h"
#include "dialer/default.h"
#include "dialer/resolve.h"
#include "common/exceptions/exceptions.h"
#include "service/registry.h"

namespace velkor::dialer {

DetourDialer::DetourDialer(std::shared_ptr<adapter::OutboundManager> manager, std::string detour,
                           bool legacy_dns_dialer)
    : manager_(std::move(manager)), detour_(std::move(detour)), legacy_dns_dialer_(legacy_dns_dialer) {}

Result<std::shared_ptr<adapter::Outbound>> DetourDialer::Dialer() const {
  std::shared_ptr<adapter::Outbound> outbound = manager_->Outbound(detour_);
  if (!outbound) return common::exceptions::New("outbound detour not found: ", detour_);
  // The check runs on each lookup because the tag may come to name a different outbound. Outbounds
  // that do not implement DirectDialer give a null cast and pass.
  if (!legacy_dns_dialer_) {
    auto* direct = dynamic_cast<DirectDialer*>(outbound.get());
    if (direct && direct->IsEmpty()) return common::exceptions::New("detour to an empty direct outbound makes no sense");
  }
  return outbound;
}

// Both failures of Dialer(), no such tag and a refused empty direct outbound, become null here.
// InitializeDetour calls Dialer() itself and so keeps the error text.
std::shared_ptr<common::network::Dialer> DetourDialer::Upstream() const {
  auto outbound = Dialer();
  return outbound.Ok() ? *outbound : nullptr;
}

Result<std::shared_ptr<common::network::Conn>> DetourDialer::DialContext(const runtime::Context& ctx, std::string_view network,
                                                                 const common::metadata::Socksaddr& destination) {
  auto outbound = Dialer();
  if (!outbound.Ok()) return outbound.Err();
  return (*outbound)->DialContext(ctx, network, destination);
}

Result<std::shared_ptr<common::network::DatagramConn>> DetourDialer::ListenPacket(const runtime::Context& ctx,
                                                                          const common::metadata::Socksaddr& destination) {
  auto outbound = Dialer();
  if (!outbound.Ok()) return outbound.Err();
  return (*outbound)->ListenPacket(ctx, destination);
}

Error InitializeDetour(common::network::Dialer* dialer) {
  // Walk the wrappers one level at a time, down to a detour if there is one.
  std::shared_ptr<common::network::Dialer> hold;
  // The bound ends the walk even if wrappers form a ring; reaching it counts as no error.
  for (int depth = 0; dialer != nullptr && depth < 16; depth++) {
    if (auto* detour = dynamic_cast<DetourDialer*>(dialer)) {
      auto outbound = detour->Dialer();
      return outbound.Ok() ? Error() : outbound.Err();
    }
    auto* wrapper = dynamic_cast<DialerWithUpstream*>(dialer);
    if (wrapper == nullptr) return {};
    // hold keeps the object behind the raw pointer alive, and the previous level is released only
    // after its Upstream() has returned.
    hold = wrapper->Upstream();
    dialer = hold.get();
  }
  return {};
}

Result<std::shared_ptr<common::network::Dialer>> NewWithOptions(const DialerSetup& setup) {
  const option::DialerOptions& options = setup.Options;
  std::shared_ptr<common::network::Dialer> dialer;
  if (!options.Detour.empty()) {
    auto manager = service::FromContext<adapter::OutboundManager>(setup.Context);
    if (!manager) return common::exceptions::New("missing outbound manager");
    dialer = std::make_shared<DetourDialer>(manager, options.Detour, setup.LegacyDNSDetour);
  } else {
    auto d = NewDefault(setup.Context, options);
    if (!d.Ok()) return d.Err();
    if (setup.DirectOutboundDialer) (*d)->GuardLoopback();
    dialer = *d;
  }
  if (!setup.ResolveDestination) return dialer;
  bool names_server = options.DomainResolver && !options.DomainResolver->Server.empty();
  // Over a detour, names are passed on unresolved unless the setup asks otherwise: detour "x"
  // alone returns the bare DetourDialer, while ResolveThroughDetour or a named server leads to
  // wrapping.
  if (!options.Detour.empty() && !setup.ResolveThroughDetour && !names_server) return dialer;

  auto network_manager = service::FromContext<adapter::NetworkManager>(setup.Context);
  auto transports = service::FromContext<adapter::DNSTransportManager>(setup.Context);
  adapter::NetworkOptions defaults = network_manager ? network_manager->DefaultOptions() : adapter::NetworkOptions{};
  adapter::DNSQueryOptions query;
  std::string server;
  runtime::Duration fallback_delay{};
  if (names_server) {
    const option::DomainResolveOptions& resolver = *options.DomainResolver;
    // A DNS transport may name one that does not exist yet, so the tag is not looked up here and
    // travels on in server.
    if (!setup.ForDNSTransport) {
      std::shared_ptr<adapter::DNSTransport> transport = transports ? transports->Transport(resolver.Server) : nullptr;
      if (!transport) return common::exceptions::New("domain resolver not found: ", resolver.Server);
      query.Transport = transport;
    }
    query.Strategy = resolver.Strategy.value;
    query.DisableCache = resolver.DisableCache;
    query.RewriteTTL = resolver.RewriteTTL;
    if (resolver.ClientSubnet) query.ClientSubnet = resolver.ClientSubnet->prefix;
    server = resolver.Server;
    fallback_delay = options.FallbackDelay.Build();
  } else if (setup.ForDNSTransport) {
    return common::exceptions::New("missing domain resolver for domain server address");
  } else if (!defaults.DomainResolver.empty()) {
    // This copy replaces the whole query, so Transport has to be set after it.
    query = defaults.DomainResolveOptions;
    std::shared_ptr<adapter::DNSTransport> transport =
        transports ? transports->Transport(defaults.DomainResolver) : nullptr;
    if (!transport) return common::exceptions::New("default domain resolver not found: ", defaults.DomainResolver);
    query.Transport = transport;
    fallback_delay = options.FallbackDelay.Build();
  } else {
    size_t count = transports ? transports->Transports().size() : 0;
    // With fewer than two transports there is nothing to choose between. With more, the query
    // keeps a null transport unless RequireResolver turns that into an error.
    if (count < 2) {
      if (transports) query.Transport = transports->Default();
    } else if (setup.RequireResolver) {
      return common::exceptions::New("missing domain resolver for domain server address");
    }
  }
  bool parallel = options.Detour.empty() && !options.TCPFastOpen;
  return std::shared_ptr<common::network::Dialer>(
      NewResolveDialer(setup.Context, dialer, parallel, server, query, fallback_delay));
}

}  // namespace velkor::dialer
