/*
 * Joins a WireGuard tunnel to the router in both directions. Traffic going out enters through
 * DialContext and ListenPacket, which turn a domain name into addresses through the DNS router and
 * then ask the transport endpoint for the connection. Traffic coming from peers reaches the
 * endpoint through a handler given to the transport, is checked against the tunnel's own addresses
 * and the opened local ports, and goes on to the router. New builds the transport but does not
 * start it: Start does so in two stages. The list of local prefixes and the set of open ports,
 * filled in New, decide what a peer may reach on this machine.
 */
#include "protocol/wireguard/endpoint.h"

#include "common/bufio/nat.h"
#include "common/exceptions/exceptions.h"
#include "service/registry.h"

namespace velkor::protocol::wireguard {

namespace exceptions = common::exceptions;
namespace metadata = common::metadata;
namespace netip = common::netip;
namespace wg = transport::wireguard;

namespace {

// The stack holds the endpoint only weakly: the endpoint owns the stack.
class WeakHandler final : public tun::Handler {
 public:
  // A strong pointer here would form a cycle, endpoint to transport to handler and back, and
  // neither would be freed.
  explicit WeakHandler(std::weak_ptr<Endpoint> e) : e_(std::move(e)) {}
  Error PrepareConnection(std::string_view network, const metadata::Socksaddr& source,
                          const metadata::Socksaddr& destination) override {
    // The locked pointer keeps the endpoint alive until the call returns, even if its last other
    // owner lets go meanwhile.
    auto e = e_.lock();
    return e ? e->PrepareConnection(network, source, destination) : exceptions::ErrNetClosed();
  }
  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<common::network::Conn> conn,
                       const metadata::Socksaddr& source, const metadata::Socksaddr& destination,
                       common::network::CloseHandler onClose) override {
    if (auto e = e_.lock()) return e->NewConnectionEx(ctx, std::move(conn), source, destination, std::move(onClose));
    (void)conn->Close();
    // With the endpoint gone nobody else will finish this connection, so it is closed here and the
    // callback, when there is one, still hears of the end.
    if (onClose) onClose(exceptions::ErrNetClosed());
  }
  void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<common::network::PacketConn> conn,
                             const metadata::Socksaddr& source, const metadata::Socksaddr& destination,
                             common::network::CloseHandler onClose) override {
    if (auto e = e_.lock())
      return e->NewPacketConnectionEx(ctx, std::move(conn), source, destination, std::move(onClose));
    (void)conn->Close();
    if (onClose) onClose(exceptions::ErrNetClosed());
  }

 private:
  std::weak_ptr<Endpoint> e_;
};

}  // namespace

Result<std::shared_ptr<Endpoint>> Endpoint::New(const runtime::Context& ctx, std::shared_ptr<adapter::Router> router,
                                                adapter::LoggerPtr logger, std::string tag,
                                                const option::WireGuardEndpointOptions& options, EndpointDeps deps) {
  std::shared_ptr<Endpoint> e(new Endpoint());
  e->ctx_ = ctx;
  e->tag_ = std::move(tag);
  if (!options.Detour.empty()) e->dependencies_ = {options.Detour};
  e->router_ = std::move(router);
  // Later calls use the logger without a null check, so a missing one becomes a logger that
  // discards.
  e->logger_ = logger ? std::move(logger) : common::logger::NOP();
  // May be null: LookupAll tests it and fails by name, so an endpoint that deals in addresses only
  // works without DNS.
  e->dnsRouter_ = service::FromContext<adapter::DNSRouter>(ctx);
  for (auto& p : options.Address.Values()) e->localAddresses_.push_back(p.prefix);
  e->openLocalPorts_ = std::move(deps.OpenLocalPorts);
  if (!options.Detour.empty() && options.ListenPort != 0)
    return exceptions::New("`listen_port` is conflict with `detour`");

  // An upstream dialer in the options wins over the default one, and the choice also settles
  // whether peer names may be resolved.
  std::shared_ptr<common::network::Dialer> dialer = options.UpstreamDialer ? options.UpstreamDialer : deps.DefaultDialer;
  if (!dialer) return exceptions::New("wireguard endpoint: no dialer for the tunnel's datagrams");
  // Only the engine's own dialer resolves names; the coordinator's upstream
  // dialer reaches a server by address only.
  bool resolving = !options.UpstreamDialer;

  wg::EndpointOptions t;
  t.Context = ctx;
  t.Logger = e->logger_;
  t.System = options.System;
  // An unset (zero) timeout becomes 10 seconds.
  t.UDPTimeout = options.UDPTimeout.ns ? options.UDPTimeout.Build() : runtime::Duration(std::chrono::seconds(10));
  t.Dialer = dialer;
  t.CreateDialer = deps.CreateDialer;
  t.Name = options.Name;
  t.MTU = options.MTU;
  t.Address = e->localAddresses_;
  t.PrivateKey = options.PrivateKey;
  t.ListenPort = options.ListenPort;
  t.Workers = options.Workers;
  // The resolver is stored in the transport's options, so it too holds the endpoint weakly.
  std::weak_ptr<Endpoint> weak = e;
  t.ResolvePeer = [weak, resolving](const std::string& name) -> Result<netip::Addr> {
    if (!resolving) return exceptions::New("peer must be an IP address: ", name);
    auto self = weak.lock();
    if (!self) return exceptions::ErrNetClosed();
    auto addrs = self->LookupAll(self->ctx_, name);
    if (!addrs.Ok()) return addrs.Err();
    // The first address is taken and the rest are ignored. front() relies on LookupAll turning an
    // empty answer into an error.
    return addrs.Value().front();
  };
  for (auto& p : options.Peers) {
    wg::PeerOptions po;
    auto ip = netip::ParseAddr(p.Address);
    // An address literal is parsed once here. Text that does not parse is kept as a name with its
    // port, for ResolvePeer to settle or reject.
    po.Endpoint = ip.Ok() ? metadata::SocksaddrFrom(ip.Value(), p.Port) : metadata::Socksaddr{{}, p.Port, p.Address};
    po.PublicKey = p.PublicKey;
    po.PreSharedKey = p.PreSharedKey;
    for (auto& a : p.AllowedIPs.Values()) po.AllowedIPs.push_back(a.prefix);
    po.PersistentKeepaliveInterval = p.PersistentKeepaliveInterval;
    po.Reserved = p.Reserved;
    t.Peers.push_back(std::move(po));
  }
  // The stack device hands connections from peers to this endpoint.
  t.Handler = std::make_shared<WeakHandler>(e);
  // The options are moved away, so everything must be set in them before this call. On failure the
  // half-built endpoint is dropped with its last pointer.
  auto transport = wg::Endpoint::New(std::move(t));
  if (!transport.Ok()) return transport.Err();
  e->endpoint_ = transport.Value();
  return e;
}

std::vector<std::string> Endpoint::Dependencies() const { return dependencies_; }

// The transport starts in two steps, with false at the start stage and true at the post-start
// stage. Other stages succeed without touching it.
Error Endpoint::Start(adapter::StartStage stage) {
  if (stage == adapter::StartStateStart) return endpoint_->Start(false);
  if (stage == adapter::StartStatePostStart) return endpoint_->Start(true);
  return {};
}

Error Endpoint::Close() { return endpoint_->Close(); }

// A successful result holds at least one address; the resolver and both dialing methods build on
// that.
Result<std::vector<netip::Addr>> Endpoint::LookupAll(const runtime::Context& ctx, const std::string& name) {
  if (!dnsRouter_) return exceptions::New("lookup ", name, ": no DNS router");
  auto addrs = dnsRouter_->Lookup(ctx, name, {});
  if (!addrs.Ok()) return addrs.Err();
  // An answer without addresses leaves nothing to use: a named failure.
  if (addrs.Value().empty()) return exceptions::New("lookup ", name, ": no addresses");
  return addrs.Value();
}

Result<std::shared_ptr<common::network::Conn>> Endpoint::DialContext(const runtime::Context& ctx,
                                                                      std::string_view network,
                                                                      const metadata::Socksaddr& destination) {
  if (network == "tcp") logger_->InfoContext(ctx, "outbound connection to ", destination.String());
  if (network == "udp") logger_->InfoContext(ctx, "outbound packet connection to ", destination.String());
  if (metadata::IsDomainName(destination.Fqdn)) {
    auto addrs = LookupAll(ctx, destination.Fqdn);
    if (!addrs.Ok()) return addrs.Err();
    std::vector<Error> errs;
    // Addresses are tried one after another in the order of the answer. If the first of two fails
    // and the second connects, the second is returned and the first error is dropped; the errors
    // are reported together only when none connects.
    for (auto& a : addrs.Value()) {
      auto c = endpoint_->DialContext(ctx, network, metadata::SocksaddrFrom(a, destination.Port));
      if (c.Ok()) return c;
      errs.push_back(c.Err());
    }
    return exceptions::Errors(errs);
  }
  // Neither a domain name nor an IP: refused before it reaches the transport.
  if (!destination.IsIP()) return exceptions::New("invalid destination: ", destination.String());
  return endpoint_->DialContext(ctx, network, destination);
}

Result<std::shared_ptr<common::network::DatagramConn>> Endpoint::ListenPacket(const runtime::Context& ctx,
                                                                              const metadata::Socksaddr& destination) {
  logger_->InfoContext(ctx, "outbound packet connection to ", destination.String());
  // Names are handled as in DialContext: the first address that gives a socket wins.
  if (metadata::IsDomainName(destination.Fqdn)) {
    auto addrs = LookupAll(ctx, destination.Fqdn);
    if (!addrs.Ok()) return addrs.Err();
    std::vector<Error> errs;
    for (auto& a : addrs.Value()) {
      auto c = endpoint_->ListenPacket(ctx, metadata::SocksaddrFrom(a, destination.Port));
      if (c.Ok()) return c;
      errs.push_back(c.Err());
    }
    return exceptions::Errors(errs);
  }
  return endpoint_->ListenPacket(ctx, destination);
}

runtime::WallTime Endpoint::LastHandshake() { return endpoint_->LastHandshake(); }

void Endpoint::InterfaceUpdated() {
  // There is no caller to return the error to, so it is only logged and the endpoint stays up.
  if (Error err = endpoint_->BindUpdate()) logger_->Error("update bind: ", err);
}

bool Endpoint::IsLocal(const metadata::Socksaddr& destination) const {
  netip::Addr a = destination.Addr.Unmap();
  for (auto& p : localAddresses_)
    if (p.Contains(a)) return true;
  return false;
}

std::optional<metadata::Socksaddr> Endpoint::LocalTarget(const metadata::Socksaddr& destination) const {
  if (!IsLocal(destination) || !openLocalPorts_.count(destination.Port)) return std::nullopt;
  netip::Addr lo = destination.Addr.Unmap().Is4() ? netip::Addr::V4(127, 0, 0, 1) : netip::Addr::IPv6Loopback();
  return metadata::SocksaddrFrom(lo, destination.Port);
}

Error Endpoint::PrepareConnection(std::string_view network, const metadata::Socksaddr& source,
                                  const metadata::Socksaddr& destination) {
  // The peer was never granted this machine's own services: only ports the
  // user opened are reachable at the tunnel's own addresses.
  if (IsLocal(destination) && !LocalTarget(destination))
    return exceptions::New("wireguard: ", destination.String(), " is not open to the tunnel");
  adapter::InboundContext md;
  md.Inbound = tag_;
  md.InboundType = "wireguard";
  md.Network = std::string(network);
  md.Source = source;
  // The router is asked about the address the peer used; the change to loopback comes only when
  // the connection itself arrives.
  md.Destination = destination;
  return router_->PreMatch(std::move(md));
}

// Repeats the open-port check instead of relying on PrepareConnection having run. A refused
// connection is closed and reported here; otherwise the connection and its callback pass to the
// router.
void Endpoint::NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<common::network::Conn> conn,
                               const metadata::Socksaddr& source, const metadata::Socksaddr& destination,
                               common::network::CloseHandler onClose) {
  adapter::InboundContext md;
  md.Inbound = tag_;
  md.InboundType = "wireguard";
  md.Source = source;
  if (auto local = LocalTarget(destination)) {
    // The address the peer dialed is kept beside the loopback target that replaces it.
    md.OriginDestination = destination;
    md.Destination = *local;
  } else if (IsLocal(destination)) {
    (void)conn->Close();
    if (onClose) onClose(exceptions::New("wireguard: ", destination.String(), " is not open to the tunnel"));
    return;
  } else {
    md.Destination = destination;
  }
  logger_->InfoContext(ctx, "inbound connection from ", source.String());
  // Logs the target after any rewrite, and must come before md is moved into the router call.
  logger_->InfoContext(ctx, "inbound connection to ", md.Destination.String());
  router_->RouteConnectionEx(ctx, std::move(conn), std::move(md), std::move(onClose));
}

void Endpoint::NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<common::network::PacketConn> conn,
                                     const metadata::Socksaddr& source, const metadata::Socksaddr& destination,
                                     common::network::CloseHandler onClose) {
  adapter::InboundContext md;
  md.Inbound = tag_;
  md.InboundType = "wireguard";
  md.Source = source;
  md.Destination = destination;
  if (IsLocal(destination)) {
    auto local = LocalTarget(destination);
    // The address translation below needs this interface, so a local packet connection without it
    // is refused just like one to a closed port.
    auto net = std::dynamic_pointer_cast<common::network::NetPacketConn>(conn);
    if (!local || !net) {
      (void)conn->Close();
      if (onClose) onClose(exceptions::New("wireguard: ", destination.String(), " is not open to the tunnel"));
      return;
    }
    md.OriginDestination = destination;
    md.Destination = *local;
    // Datagrams seen as addressed to loopback; replies leave from the address the peer used.
    conn = common::bufio::NewNATPacketConn(net, destination, *local);
  }
  logger_->InfoContext(ctx, "inbound packet connection from ", source.String());
  // Unlike for streams, this logs the address the peer used, even when the target was rewritten.
  logger_->InfoContext(ctx, "inbound packet connection to ", destination.String());
  router_->RoutePacketConnectionEx(ctx, std::move(conn), std::move(md), std::move(onClose));
}

}  // namespace velkor::protocol::wireguard
