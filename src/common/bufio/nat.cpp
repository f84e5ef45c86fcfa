/*
 * Rewrites the source address of received packets so that replies from the origin appear to come
 * from the destination. Each read goes to the inner connection first, and only a successful result
 * has its address changed; the payload is left as it was. The factories at the end decide whether
 * ports take part in the comparison.
 */
#include "common/bufio/nat.h"

#include "common/bufio/read_waiter.h"

namespace velkor::common::bufio {

namespace {

// Applies the connection's source rewriting to packets that an inner waiter delivers, so both ways
// of reading report the same addresses.
class WaitBidirectionalNATPacketConn final : public network::PacketReadWaiter {
 public:
  // The connection keeps the inner connection, and with it the inner
  // waiter, alive.
  WaitBidirectionalNATPacketConn(std::shared_ptr<BidirectionalNATPacketConn> conn,
                                 std::shared_ptr<network::PacketReadWaiter> inner)
      : conn_(std::move(conn)), inner_(std::move(inner)) {}
  bool InitializeReadWaiter(const network::ReadWaitOptions& options) override {
    return inner_->InitializeReadWaiter(options);
  }
  Result<network::WaitPacket> WaitReadPacket() override {
    Result<network::WaitPacket> p = inner_->WaitReadPacket();
    if (p.Ok()) p->source = conn_->RewrittenSource(p->source);
    return p;
  }

 private:
  const std::shared_ptr<BidirectionalNATPacketConn> conn_;
  const std::shared_ptr<network::PacketReadWaiter> inner_;
};

}  // namespace

network::ReadFromResult BidirectionalNATPacketConn::ReadFrom(io::Bytes p) {
  network::ReadFromResult r = conn_->ReadFrom(p);
  // The sender's port survives: with origin A and destination B, a datagram from A port 53 is
  // reported as B port 53.
  if (!r.err) r.addr = UDPForm(RewriteSource(r.addr));
  return r;
}

Result<Socksaddr> BidirectionalNATPacketConn::ReadPacket(Buffer& buffer) {
  Result<Socksaddr> r = conn_->ReadPacket(buffer);
  if (!r.Ok()) return r;
  return RewriteSource(*r);
}

std::shared_ptr<network::PacketReadWaiter> BidirectionalNATPacketConn::CreatePacketReadWaiter() {
  // The qualified name is needed, because inside this member a plain call would find the member
  // itself and not the search function.
  auto inner = bufio::CreatePacketReadWaiter(conn_.get());
  if (!inner) return nullptr;
  // shared_from_this requires that a shared_ptr already owns this connection, as it does when
  // NewNATPacketConn made it.
  return std::make_shared<WaitBidirectionalNATPacketConn>(shared_from_this(), std::move(inner));
}

network::ReadFromResult DestinationNATPacketConn::ReadFrom(io::Bytes p) {
  network::ReadFromResult r = conn_->ReadFrom(p);
  if (!r.err && r.addr == origin_) r.addr = UDPForm(destination_);
  return r;
}

Result<Socksaddr> DestinationNATPacketConn::ReadPacket(Buffer& buffer) {
  Result<Socksaddr> r = conn_->ReadPacket(buffer);
  if (!r.Ok()) return r;
  // Ports count here, so a packet from the origin's address but another port keeps its real
  // source.
  if (*r == origin_) return destination_;
  return r;
}

std::shared_ptr<NATPacketConn> NewUnidirectionalNATPacketConn(std::shared_ptr<network::NetPacketConn> conn,
                                                              const Socksaddr& origin, const Socksaddr& destination) {
  // Rewrite strips the port from the address it checks, so a stored address that kept a nonzero
  // port would never match.
  return std::make_shared<UnidirectionalNATPacketConn>(std::move(conn), WithoutPort(origin), WithoutPort(destination));
}

std::shared_ptr<NATPacketConn> NewNATPacketConn(std::shared_ptr<network::NetPacketConn> conn, const Socksaddr& origin,
                                                const Socksaddr& destination) {
  return std::make_shared<BidirectionalNATPacketConn>(std::move(conn), WithoutPort(origin), WithoutPort(destination));
}

std::shared_ptr<NATPacketConn> NewDestinationNATPacketConn(std::shared_ptr<network::NetPacketConn> conn,
                                                           const Socksaddr& origin, const Socksaddr& destination) {
  return std::make_shared<DestinationNATPacketConn>(std::move(conn), origin, destination);
}

}  // namespace velkor::common::bufio
