// The "vrn" outbound: hands routed connections to the connection manager
// with itself as dialer, and runs every dial inside the relay failover loop.
#include "common/bufio/bind.h"
#include "common/bufio/extended.h"
#include "common/exceptions/exceptions.h"
#include "common/network/network.h"
#include "data/records.h"
#include "protocol/vrn/client/client.h"
#include "service/registry.h"

namespace velkor::protocol::vrn::client {

namespace ex = common::exceptions;

namespace {

class coordinatorFailover final : public relayFailoverCoordinator {
 public:
  explicit coordinatorFailover(adapter::Coordinator* c) : c_(c) {}
  bool NextRelay(InboundContext& metadata) override { return c_->Selection().NextRelay(metadata); }
  Error RejectConnection(InboundContext& metadata) override { return c_->Selection().RejectConnection(metadata); }

 private:
  adapter::Coordinator* c_;
};

bool usableRelayRoute(const InboundContext& m) { return m.RelayRoute && m.RelayRoute->routes_size() > 0; }

template <class T>
Result<T> failoverLoop(const runtime::Context& ctx, relayFailoverCoordinator* failover, InboundContext& metadata,
                       bool dns, const DialFunc<T>& dial) {
  int attempts = 0;
  for (;;) {
    if (!metadata.RelayIssue.Code.empty() && !usableRelayRoute(metadata)) {
      if (!dns && metadata.Node && attempts < 3 && failover != nullptr && failover->NextRelay(metadata)) {
        attempts++;
        continue;
      }
      if (failover == nullptr) return ex::New("rejected by Velkor: no server can carry this connection");
      return failover->RejectConnection(metadata);
    }
    Result<T> r = dial();
    if (r.Ok() || dns || !metadata.Node || !metadata.RelayRoute || attempts > 2 || ctx.Err() ||
        failover == nullptr || !failover->NextRelay(metadata))
      return r;
    attempts++;
  }
}

}  // namespace

void ensureConnectionID(InboundContext* metadata) {
  if (metadata != nullptr && metadata->ConnectionID.IsZero()) metadata->ConnectionID = common::uuid::NewV6();
}

Result<std::shared_ptr<network::Conn>> dialRelayFailover(const runtime::Context& ctx,
                                                         relayFailoverCoordinator* failover, InboundContext& metadata,
                                                         bool dns, const DialFunc<std::shared_ptr<network::Conn>>& dial) {
  return failoverLoop(ctx, failover, metadata, dns, dial);
}

Result<std::shared_ptr<network::NetPacketConn>> dialRelayFailover(
    const runtime::Context& ctx, relayFailoverCoordinator* failover, InboundContext& metadata, bool dns,
    const DialFunc<std::shared_ptr<network::NetPacketConn>>& dial) {
  return failoverLoop(ctx, failover, metadata, dns, dial);
}

std::shared_ptr<Outbound> Outbound::NewOutbound(const runtime::Context& ctx, std::shared_ptr<adapter::Router>,
                                                adapter::LoggerPtr logger, std::string tag) {
  return std::make_shared<Outbound>(ctx, std::move(logger), std::move(tag));
}

Outbound::Outbound(const runtime::Context& ctx, adapter::LoggerPtr logger, std::string tag)
    : adapter::outbound::Adapter("vrn", std::move(tag), {"tcp", "udp"}, std::vector<std::string>{}),
      connection_(service::FromContext<adapter::ConnectionManager>(ctx)),
      coordinator_(service::FromContext<adapter::Coordinator>(ctx)),
      logger_(logger),
      multipath_(std::make_shared<Multipath>(ctx, logger, coordinator_)) {
  if (coordinator_) failover_ = std::make_unique<coordinatorFailover>(coordinator_.get());
}

relayFailoverCoordinator* Outbound::failover() { return failover_.get(); }

Result<std::shared_ptr<network::Conn>> Outbound::DialContext(const runtime::Context& parent, std::string_view network,
                                                             const Socksaddr& destination) {
  auto [ctx, metadata] = adapter::ExtendContext(parent);
  metadata->Outbound = Tag();
  metadata->Destination = destination;
  std::string_view base = network::NetworkName(network);
  if (logger_) {
    if (base == "tcp") logger_->InfoContext(ctx, "outbound connection to ", destination.String());
    if (base == "udp") logger_->InfoContext(ctx, "outbound packet connection to ", destination.String());
  }
  return vrnDialContext(ctx, network, destination);
}

Result<std::shared_ptr<network::Conn>> Outbound::vrnDialContext(const runtime::Context& parent,
                                                                std::string_view network,
                                                                const Socksaddr& destination) {
  auto [ctx, metadata] = adapter::ExtendContext(parent);
  metadata->Outbound = Tag();
  metadata->Destination = destination;
  metadata->Network = std::string(network);
  ensureConnectionID(metadata.get());
  bool dns = isDNSConnection(*metadata);
  if (dns && coordinator_) {
    multipath_->ensureDNSProfileState(*metadata);
    metadata->Credentials = coordinator_->ServerLink().GetCredentials();
    coordinator_->Selection().FindBestNodeForDNS(*metadata);
  }
  std::string net(network);
  auto dial = [this, ctx = ctx, metadata = metadata, net, destination]() -> Result<std::shared_ptr<network::Conn>> {
    multipath_->logOutboundRelay(ctx, metadata.get(), destination);
    std::string_view base = network::NetworkName(net);
    if (base == "tcp") {
      auto c = multipath_->DialEarlyConn(ctx, metadata);
      if (!c.Ok()) return ex::Cause(c.Err(), "dial early connection");
      return c;
    }
    if (base == "udp") {
      auto p = multipath_->DialPacketConn(ctx, metadata);
      if (!p.Ok()) return ex::Cause(p.Err(), "dial packet connection");
      return std::shared_ptr<network::Conn>(common::bufio::NewBindPacketConn(*p, destination));
    }
    return ex::Cause(ex::New(net), "unknown network");
  };
  return dialRelayFailover(ctx, failover(), *metadata, dns, DialFunc<std::shared_ptr<network::Conn>>(dial));
}

Result<std::shared_ptr<network::DatagramConn>> Outbound::ListenPacket(const runtime::Context& parent,
                                                                      const Socksaddr& destination) {
  auto [ctx, metadata] = adapter::ExtendContext(parent);
  metadata->Outbound = Tag();
  metadata->Destination = destination;
  if (logger_) logger_->InfoContext(ctx, "outbound packet connection to ", destination.String());
  auto r = vrnListenPacket(ctx, destination);
  if (!r.Ok()) return r.Err();
  return std::shared_ptr<network::DatagramConn>(*r);
}

Result<std::shared_ptr<network::NetPacketConn>> Outbound::vrnListenPacket(const runtime::Context& parent,
                                                                          const Socksaddr& destination) {
  auto [ctx, metadata] = adapter::ExtendContext(parent);
  metadata->Outbound = Tag();
  metadata->Destination = destination;
  if (metadata->Network.empty()) metadata->Network = "udp";
  ensureConnectionID(metadata.get());
  auto dial = [this, ctx = ctx, metadata = metadata, destination]() {
    multipath_->logOutboundRelay(ctx, metadata.get(), destination);
    return multipath_->DialPacketConn(ctx, metadata);
  };
  return dialRelayFailover(ctx, failover(), *metadata, destination.Port == 53,
                           DialFunc<std::shared_ptr<network::NetPacketConn>>(dial));
}

void Outbound::NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                               InboundContext metadata, adapter::CloseHandler on_close) {
  ensureConnectionID(&metadata);
  if (!connection_) {
    if (on_close) on_close(ex::New("missing connection manager"));
    return;
  }
  connection_->NewConnection(ctx, shared_from_this(), std::move(conn), std::move(metadata), std::move(on_close));
}

void Outbound::NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                                     InboundContext metadata, adapter::CloseHandler on_close) {
  ensureConnectionID(&metadata);
  if (!connection_) {
    if (on_close) on_close(ex::New("missing connection manager"));
    return;
  }
  connection_->NewPacketConnection(ctx, shared_from_this(), std::move(conn), std::move(metadata),
                                   std::move(on_close));
}

}  // namespace velkor::protocol::vrn::client
