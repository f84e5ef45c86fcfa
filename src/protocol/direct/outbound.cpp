/*
 * Opens outgoing TCP connections and UDP sockets on the host's own network for routed traffic. New
 * checks the options and builds the default dialer. The five dial and listen methods then take the
 * same path: Extend puts the tag and the destination into a copy of the connection's record,
 * BoundDialer looks there for an interface name, and the call goes to the dialer bound to it, or
 * else to dialer_. Calls share the bound dialers under bound_mu_; the rest of the state is const
 * and is read without a lock.
 */
#include "protocol/direct/outbound.h"

#include "common/exceptions/exceptions.h"
#include "constant/network.h"

namespace velkor::protocol::direct {

namespace ex = common::exceptions;
namespace dialer = dialer;

namespace {

// Both the default dialer and the interface-bound ones are made here with the same context, so
// they differ in their options alone.
Result<std::shared_ptr<network::Dialer>> NewDialer(const runtime::Context& ctx, const option::DirectOutboundOptions& o) {
  dialer::DialerSetup setup;
  setup.Context = ctx;
  setup.Options = o;
  setup.ResolveDestination = true;
  setup.DirectOutboundDialer = true;
  return dialer::NewWithOptions(setup);
}

}  // namespace

Result<std::shared_ptr<Outbound>> Outbound::New(const runtime::Context& ctx, std::shared_ptr<adapter::Router>,
                                                adapter::LoggerPtr logger, std::string tag,
                                                option::DirectOutboundOptions options) {
  // Set before the options are moved into options_, so the bound dialers that are made from
  // options_ later inherit it as well.
  options.UDPFragmentDefault = true;
  if (!options.Detour.empty()) return ex::New("`detour` is not supported in direct context");
  auto made = NewDialer(ctx, options);
  if (!made.Ok()) return made.Err();
  option::DirectOutboundOptions empty;
  // The blank options get the same default, or an untouched configuration would compare as
  // different and is_empty would be false. The casts limit the comparison to the dialer options.
  empty.UDPFragmentDefault = true;
  bool is_empty = static_cast<const option::DialerOptions&>(options) == static_cast<const option::DialerOptions&>(empty);
  runtime::Duration fallback_delay = options.FallbackDelay.Build();
  return std::shared_ptr<Outbound>(new Outbound(std::move(tag), std::move(logger), made.Value(), fallback_delay,
                                                is_empty, ctx, std::move(options)));
}

Outbound::Outbound(std::string tag, adapter::LoggerPtr logger, std::shared_ptr<network::Dialer> dialer,
                   runtime::Duration fallback_delay, bool is_empty, runtime::Context ctx,
                   option::DirectOutboundOptions options)
    : adapter::outbound::Adapter("direct", std::move(tag), {"tcp", "udp"}, std::vector<std::string>{}),
      logger_(std::move(logger)),
      dialer_(std::move(dialer)),
      fallback_delay_(fallback_delay),
      is_empty_(is_empty),
      ctx_(std::move(ctx)),
      options_(std::move(options)) {}

// Lookup and creation share one lock, so two connections that name the same new interface end up
// with one dialer; others that name an interface wait meanwhile. A failure is not stored: the next
// connection with that name tries again and logs again.
std::shared_ptr<network::Dialer> Outbound::BoundDialer(const runtime::Context& ctx) {
  auto metadata = adapter::ContextFrom(ctx);
  if (!metadata || metadata->BindInterface.empty()) return nullptr;
  const std::string& name = metadata->BindInterface;
  std::lock_guard lock(bound_mu_);
  if (auto it = bound_.find(name); it != bound_.end()) return it->second;
  // The route names the interface: it takes the place of any strategy.
  option::DirectOutboundOptions o = options_;
  // The name replaces a configured one, and the index goes back to 0 so that a configured index
  // can't compete with it.
  o.BindInterface = name;
  o.BindInterfaceIndex = 0;
  o.NetworkStrategy.reset();
  o.NetworkType = {};
  o.FallbackNetworkType = {};
  o.FallbackDelay = {};
  // Uses ctx_ from construction rather than the connection's ctx, because the dialer is kept for
  // later connections.
  auto made = NewDialer(ctx_, o);
  if (!made.Ok()) {
    if (logger_) logger_->ErrorContext(ctx, "dial by interface ", name, ": ", made.Err());
    return nullptr;
  }
  bound_.emplace(name, made.Value());
  return made.Value();
}

runtime::Context Outbound::Extend(const runtime::Context& ctx, const Socksaddr& destination) const {
  auto [out, metadata] = adapter::ExtendContext(ctx);
  metadata->Outbound = Tag();
  metadata->Destination = destination;
  return out;
}

// Compares prefixes, so "udp6" gives "udp"; a network that starts with none of the three comes
// back unchanged. For "ip" nothing is logged here.
std::string Outbound::BaseNetwork(const runtime::Context& ctx, std::string_view network,
                                  const Socksaddr& destination) const {
  std::string base(network);
  for (const char* kind : {"tcp", "udp", "ip"}) {
    if (network.starts_with(kind)) base = kind;
  }
  if (logger_) {
    if (base == "tcp") logger_->InfoContext(ctx, "outbound connection to ", destination.String());
    if (base == "udp") logger_->InfoContext(ctx, "outbound packet connection to ", destination.String());
  }
  return base;
}

Result<std::shared_ptr<network::Conn>> Outbound::DialContext(const runtime::Context& parent, std::string_view network,
                                                             const Socksaddr& destination) {
  runtime::Context ctx = Extend(parent, destination);
  std::string base = BaseNetwork(ctx, network, destination);
  if (auto bound = BoundDialer(ctx)) return bound->DialContext(ctx, base, destination);
  return dialer_->DialContext(ctx, base, destination);
}

Result<std::shared_ptr<network::DatagramConn>> Outbound::ListenPacket(const runtime::Context& parent,
                                                                      const Socksaddr& destination) {
  runtime::Context ctx = Extend(parent, destination);
  if (logger_) logger_->InfoContext(ctx, "outbound packet connection");
  if (auto bound = BoundDialer(ctx)) return bound->ListenPacket(ctx, destination);
  return dialer_->ListenPacket(ctx, destination);
}

Result<std::shared_ptr<network::Conn>> Outbound::DialParallel(const runtime::Context& parent,
                                                              std::string_view network, const Socksaddr& destination,
                                                              const std::vector<common::netip::Addr>& addresses) {
  runtime::Context ctx = Extend(parent, destination);
  std::string base = BaseNetwork(ctx, network, destination);
  bool prefer_ipv6 = !addresses.empty() && addresses.front().Is6();
  auto bound = BoundDialer(ctx);
  // The caller can't give a strategy or a delay through this method, so no strategy is passed and
  // the configured fallback_delay_ applies.
  return dialer::DialParallelNetwork(ctx, bound ? bound : dialer_, base, destination, addresses, prefer_ipv6,
                                     std::nullopt, {}, {}, fallback_delay_);
}

Result<std::shared_ptr<network::Conn>> Outbound::DialParallelNetwork(
    const runtime::Context& parent, std::string_view network, const Socksaddr& destination,
    const std::vector<common::netip::Addr>& addresses, dialer::Strategy strategy,
    const dialer::InterfaceTypes& network_type, const dialer::InterfaceTypes& fallback_network_type,
    runtime::Duration fallback_delay) {
  runtime::Context ctx = Extend(parent, destination);
  std::string base = BaseNetwork(ctx, network, destination);
  bool prefer_ipv6 = !addresses.empty() && addresses.front().Is6();
  // The record's interface overrides the caller's strategy: that and the network types are passed
  // empty, while the caller's fallback delay still counts.
  if (auto bound = BoundDialer(ctx)) {
    return dialer::DialParallelNetwork(ctx, bound, base, destination, addresses, prefer_ipv6, std::nullopt, {}, {},
                                       fallback_delay);
  }
  return dialer::DialParallelNetwork(ctx, dialer_, base, destination, addresses, prefer_ipv6, strategy, network_type,
                                     fallback_network_type, fallback_delay);
}

Result<network::ListenSerialResult> Outbound::ListenSerialNetworkPacket(
    const runtime::Context& parent, const Socksaddr& destination, const std::vector<common::netip::Addr>& addresses,
    dialer::Strategy strategy, const dialer::InterfaceTypes& network_type,
    const dialer::InterfaceTypes& fallback_network_type, runtime::Duration fallback_delay) {
  runtime::Context ctx = Extend(parent, destination);
  if (logger_) logger_->InfoContext(ctx, "outbound packet connection");
  // The same rule as in DialParallelNetwork: a bound dialer drops the strategy and the network
  // types but keeps the delay.
  if (auto bound = BoundDialer(ctx)) {
    return dialer::ListenSerialNetworkPacket(ctx, bound, destination, addresses, std::nullopt, {}, {},
                                             fallback_delay);
  }
  return dialer::ListenSerialNetworkPacket(ctx, dialer_, destination, addresses, strategy, network_type,
                                           fallback_network_type, fallback_delay);
}

}  // namespace velkor::protocol::direct
