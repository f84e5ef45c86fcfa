/*
 * Sends routed connections through an upstream SOCKS server. New turns the options into one shared
 * client and, if enabled, a UDP-over-stream client built on top of it. DialContext and
 * ListenPacket first record this outbound and the destination in a derived context, then pick a
 * path: UDP over the stream if that client exists, names resolved locally for plain SOCKS 4,
 * otherwise the destination unchanged to the client. The stream path is checked before the
 * resolving step, so its destinations are passed on as they came.
 */
#include "protocol/socks/outbound.h"

#include "dialer/detour.h"
#include "common/exceptions/exceptions.h"
#include "common/network/multi/multi.h"
#include "common/network/network.h"
#include "service/registry.h"

namespace velkor::protocol::socks {

namespace ex = common::exceptions;
namespace network = common::network;
using common::metadata::Socksaddr;
using common::socks::Version;

Result<std::shared_ptr<Outbound>> Outbound::New(const runtime::Context& ctx, std::shared_ptr<adapter::Router>,
                                                adapter::LoggerPtr logger, std::string tag,
                                                option::SOCKSOutboundOptions options) {
  // No version means SOCKS 5. A text that does not parse, such as "5x", ends construction before a
  // dialer is made.
  Version version = Version::kSocks5;
  if (!options.Version.empty()) {
    auto parsed = common::socks::ParseVersion(options.Version);
    if (!parsed.Ok()) return parsed.Err();
    version = *parsed;
  }
  dialer::DialerSetup setup;
  setup.Context = ctx;
  setup.Options = options;
  // This dialer connects to the SOCKS server, not to the routed target, so what counts is whether
  // the server is given by name.
  setup.ResolveDestination = options.ServerIsDomain();
  auto dialer = dialer::NewWithOptions(setup);
  if (!dialer.Ok()) return dialer.Err();
  std::vector<std::string> networks = options.Network.Build();
  auto client = common::socks::NewClient(dialer.Value(), options.Build(), version, options.Username, options.Password);
  std::optional<common::uot::Client> uot_client;
  if (options.UDPOverTCP && options.UDPOverTCP->Enabled) {
    uint8_t v = options.UDPOverTCP->Version;
    // 0 means unset and selects kVersion, as kVersion itself does; every other number selects
    // kLegacyVersion.
    uot_client = common::uot::Client{client, v == 0 || v == common::uot::kVersion ? common::uot::kVersion
                                                                                  : common::uot::kLegacyVersion};
  }
  // Only plain SOCKS 4 sets the resolve flag; 4a and 5 can carry names themselves. The constructor
  // is private, hence new instead of make_shared.
  return std::shared_ptr<Outbound>(new Outbound(std::move(tag), std::move(networks), options, std::move(logger),
                                                service::FromContext<adapter::DNSRouter>(ctx), std::move(client),
                                                version == Version::kSocks4, std::move(uot_client)));
}

Outbound::Outbound(std::string tag, std::vector<std::string> network, const option::DialerOptions& dialer,
                   adapter::LoggerPtr logger, std::shared_ptr<adapter::DNSRouter> dns_router,
                   std::shared_ptr<common::socks::Client> client, bool resolve,
                   std::optional<common::uot::Client> uot_client)
    : adapter::outbound::Adapter("socks", std::move(tag), std::move(network), dialer),
      logger_(std::move(logger)),
      dns_router_(std::move(dns_router)),
      client_(std::move(client)),
      resolve_(resolve),
      uot_client_(std::move(uot_client)) {}

// Runs first in both entry points, so log lines, lookups and dials below them see this outbound's
// tag and the requested destination.
runtime::Context Outbound::Extend(const runtime::Context& ctx, const Socksaddr& destination) const {
  auto [out, metadata] = adapter::ExtendContext(ctx);
  metadata->Outbound = Tag();
  metadata->Destination = destination;
  return out;
}

Result<std::vector<common::netip::Addr>> Outbound::Lookup(const runtime::Context& ctx, const std::string& domain) const {
  // A missing DNS router is an error only once a name needs it, so the outbound can still be built
  // and can reach plain addresses.
  if (!dns_router_) return ex::New("lookup ", domain, ": no DNS router");
  return dns_router_->Lookup(ctx, domain, adapter::DNSQueryOptions{});
}

Result<std::shared_ptr<network::Conn>> Outbound::DialContext(const runtime::Context& parent, std::string_view net,
                                                             const Socksaddr& destination) {
  runtime::Context ctx = Extend(parent, destination);
  // Drops the address family suffix for the comparison, while net itself is passed on in full.
  std::string_view base = network::NetworkName(net);
  if (base == "tcp") {
    if (logger_) logger_->InfoContext(ctx, "outbound connection to ", destination.String());
  } else if (base == "udp") {
    // Returns before the resolving step, so a name reaches the UDP-over-stream client unresolved.
    if (uot_client_) {
      if (logger_) logger_->InfoContext(ctx, "outbound UoT connect packet connection to ", destination.String());
      return uot_client_->DialContext(ctx, net, destination);
    }
    if (logger_) logger_->InfoContext(ctx, "outbound packet connection to ", destination.String());
  } else {
    // The error names the shortened network: "ip4" gives "unknown network: ip".
    return ex::Extend(network::ErrUnknownNetwork(), base);
  }
  if (resolve_ && destination.IsFqdn()) {
    auto addresses = Lookup(ctx, destination.Fqdn);
    if (!addresses.Ok()) return addresses.Err();
    return network::DialSerial(ctx, client_, net, destination, *addresses);
  }
  return client_->DialContext(ctx, net, destination);
}

Result<std::shared_ptr<network::DatagramConn>> Outbound::ListenPacket(const runtime::Context& parent,
                                                                      const Socksaddr& destination) {
  runtime::Context ctx = Extend(parent, destination);
  if (uot_client_) {
    if (logger_) logger_->InfoContext(ctx, "outbound UoT packet connection to ", destination.String());
    auto conn = uot_client_->ListenPacket(ctx, destination);
    if (!conn.Ok()) return conn.Err();
    // Converts the client's own connection type to the interface this method returns.
    return std::shared_ptr<network::DatagramConn>(conn.Value());
  }
  if (resolve_ && destination.IsFqdn()) {
    auto addresses = Lookup(ctx, destination.Fqdn);
    if (!addresses.Ok()) return addresses.Err();
    auto listened = network::ListenSerial(ctx, client_, destination, *addresses);
    if (!listened.Ok()) return listened.Err();
    // The result of ListenSerial holds more than the connection, and callers get just the
    // connection.
    return listened->conn;
  }
  if (logger_) logger_->InfoContext(ctx, "outbound packet connection to ", destination.String());
  return client_->ListenPacket(ctx, destination);
}

}  // namespace velkor::protocol::socks
