/*
 * Builds the identity that DNS transports carry and picks the dialer they reach their server with.
 * The configured domain resolver becomes a dependency tag, which the transport manager uses to
 * order starts. For dialing, a DialerFactory found in the context's service registry takes
 * precedence; without one, PlainDialer opens sockets directly, and options it cannot honour are
 * refused when the dialer is made, not at the first query.
 */
#include "dns/transport_adapter.h"

#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"
#include "service/registry.h"

namespace velkor::dns {

std::string DetourOf(const adapter::DNSTransport& transport) {
  // A cast across to a sibling base: a transport that does not implement DetourReporter gives null
  // here and an empty tag below.
  if (auto* d = dynamic_cast<const DetourReporter*>(&transport)) return d->Detour();
  return {};
}

TransportAdapter NewTransportAdapter(std::string type, std::string tag, std::vector<std::string> dependencies) {
  return TransportAdapter(std::move(type), std::move(tag), std::move(dependencies));
}

TransportAdapter NewTransportAdapterWithLocalOptions(std::string type, std::string tag,
                                                     const option::LocalDNSServerOptions& options) {
  std::vector<std::string> dependencies;
  // The resolver's server has to run before this transport can look up names through it, so its
  // tag is recorded as a dependency. The detour is kept apart and adds none.
  if (options.DomainResolver && !options.DomainResolver->Server.empty()) {
    dependencies.push_back(options.DomainResolver->Server);
  }
  return TransportAdapter(std::move(type), std::move(tag), std::move(dependencies), options.Detour);
}

TransportAdapter NewTransportAdapterWithRemoteOptions(std::string type, std::string tag,
                                                      const option::RemoteDNSServerOptions& options) {
  return NewTransportAdapterWithLocalOptions(std::move(type), std::move(tag), options);
}

namespace {

class PlainDialer final : public common::network::Dialer {
 public:
  Result<std::shared_ptr<common::network::Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                                             const common::metadata::Socksaddr& destination) override {
    auto address = common::socket::FromSocksaddr(destination);
    if (!address.Ok()) return address.Err();
    // A context that has already ended opens no socket.
    if (Error err = ctx.Err()) return err;
    if (network == "tcp") {
      // Connecting over TCP can wait, so the context's deadline goes along; the UDP dial below
      // takes none.
      auto conn = common::socket::DialTCP(*address, ctx.Deadline().value_or(runtime::MonoTime{}));
      if (!conn.Ok()) return conn.Err();
      return std::shared_ptr<common::network::Conn>(std::move(conn).Value());
    }
    if (network == "udp") {
      auto conn = common::socket::DialUDP(*address);
      if (!conn.Ok()) return conn.Err();
      return std::shared_ptr<common::network::Conn>(std::move(conn).Value());
    }
    return common::exceptions::New("unknown network: ", std::string(network));
  }
  Result<std::shared_ptr<common::network::DatagramConn>> ListenPacket(
      const runtime::Context& ctx, const common::metadata::Socksaddr& destination) override {
    auto any = destination.Addr.Is6() && !destination.Addr.Is4In6()
                   ? common::socket::Address::Parse("::", 0)
                   : common::socket::Address::Parse("0.0.0.0", 0);
    if (!any.Ok()) return any.Err();
    auto conn = common::socket::ListenUDP(*any);
    if (!conn.Ok()) return conn.Err();
    return std::shared_ptr<common::network::DatagramConn>(std::move(conn).Value());
  }
};

Result<std::shared_ptr<common::network::Dialer>> NewDialer(const runtime::Context& ctx,
                                                           const option::DialerOptions& options,
                                                           bool server_is_domain) {
  if (auto factory = service::FromContext<DialerFactory>(ctx)) {
    // The last argument turns DNS-server mode on.
    return factory->NewWithOptions(ctx, options, server_is_domain, true);
  }
  // Without a factory a domain server fails either way; the resolver option only decides which
  // error is reported.
  if (server_is_domain) {
    if (!options.DomainResolver || options.DomainResolver->Server.empty()) {
      return common::exceptions::New("missing domain resolver for domain server address");
    }
    return common::exceptions::New("no dialer can resolve the server address without a dialer factory");
  }
  if (!options.Detour.empty()) return common::exceptions::New("outbound detour not found: ", options.Detour);
  return NewPlainDialer();
}

}  // namespace

Error InitializeDetour(common::network::Dialer& dialer) {
  // A dialer without a detour to look up passes as success.
  if (auto* d = dynamic_cast<DetourInitializer*>(&dialer)) return d->InitializeDetour();
  return {};
}

std::shared_ptr<common::network::Dialer> NewPlainDialer() { return std::make_shared<PlainDialer>(); }

Result<std::shared_ptr<common::network::Dialer>> NewRemoteDialer(const runtime::Context& ctx,
                                                                  const option::RemoteDNSServerOptions& options) {
  return NewDialer(ctx, options, options.ServerIsDomain());
}

Result<std::shared_ptr<common::network::Dialer>> NewLocalDialer(const runtime::Context& ctx,
                                                                 const option::LocalDNSServerOptions& options) {
  // Local options pass false for the domain flag, so without a factory only a detour is refused.
  return NewDialer(ctx, options, false);
}

}  // namespace velkor::dns
