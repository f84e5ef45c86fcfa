// Packet connections that rewrite addresses: the user of the wrapper sees
// `destination` where the inner connection really talks to `origin`.
// - UnidirectionalNATPacketConn rewrites write targets only;
// - BidirectionalNATPacketConn also reports replies from origin as coming
//   from destination;
// both compare addresses without ports and keep the port of each datagram.
// - DestinationNATPacketConn compares and rewrites whole addresses (with
//   ports), in both directions.
//
// No lock: UpdateDestination is called while a flow is set up, before its
// copy runs. Everything not rewritten passes straight to the inner connection.
#pragma once

#include <memory>

#include "common/bufio/bind.h"
#include "common/netip/addr.h"

namespace velkor::common::bufio {

// The address-only form the NAT connections compare.
inline Socksaddr WithoutPort(const Socksaddr& addr) { return {addr.Addr, 0, addr.Fqdn}; }

class NATPacketConn : public network::NetPacketConn {
 public:
  // The destination's address becomes addr and its domain is cleared; its
  // port stays.
  virtual void UpdateDestination(const netip::Addr& addr) = 0;
  // The destination as a system UDP address.
  virtual Socksaddr RemoteAddr() const = 0;
};

// Forwards everything to the inner connection and holds both addresses.
class NATPacketConnBase : public NATPacketConn, public WithUpstream {
 public:
  NATPacketConnBase(std::shared_ptr<network::NetPacketConn> conn, Socksaddr origin, Socksaddr destination)
      : conn_(std::move(conn)), origin_(std::move(origin)), destination_(std::move(destination)) {}

  network::ReadFromResult ReadFrom(io::Bytes p) override { return conn_->ReadFrom(p); }
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& addr) override { return conn_->WriteTo(p, addr); }
  Result<Socksaddr> ReadPacket(Buffer& buffer) override { return conn_->ReadPacket(buffer); }
  Error WritePacket(BufferPtr buffer, const Socksaddr& destination) override {
    return conn_->WritePacket(std::move(buffer), destination);
  }
  Error Close() override { return conn_->Close(); }
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(MonoTime t) override { return conn_->SetWriteDeadline(t); }
  Object* Upstream() const override { return conn_.get(); }

  void UpdateDestination(const netip::Addr& addr) override { destination_ = {addr, destination_.Port, ""}; }
  Socksaddr RemoteAddr() const override { return UDPForm(destination_); }

  const Socksaddr& Origin() const { return origin_; }
  const Socksaddr& Destination() const { return destination_; }

 protected:
  // Port-less rewriting: a target whose address is destination's goes to
  // origin's address, and a sender whose address is origin's is reported
  // with destination's; the port of the datagram stays.
  Socksaddr RewriteTarget(const Socksaddr& target) const { return Rewrite(target, destination_, origin_); }
  Socksaddr RewriteSource(const Socksaddr& source) const { return Rewrite(source, origin_, destination_); }

  const std::shared_ptr<network::NetPacketConn> conn_;
  const Socksaddr origin_;
  Socksaddr destination_;

 private:
  static Socksaddr Rewrite(const Socksaddr& addr, const Socksaddr& from, const Socksaddr& to) {
    if (WithoutPort(addr) != from) return addr;
    return {to.Addr, addr.Port, to.Fqdn};
  }
};

// The write side both address-only forms share.
class DestinationRewritingNAT : public NATPacketConnBase {
 public:
  using NATPacketConnBase::NATPacketConnBase;
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& addr) override {
    return conn_->WriteTo(p, UDPForm(RewriteTarget(addr)));
  }
  Error WritePacket(BufferPtr buffer, const Socksaddr& destination) override {
    return conn_->WritePacket(std::move(buffer), RewriteTarget(destination));
  }
};

class UnidirectionalNATPacketConn final : public DestinationRewritingNAT {
 public:
  using DestinationRewritingNAT::DestinationRewritingNAT;
};

class BidirectionalNATPacketConn final : public DestinationRewritingNAT,
                                         public std::enable_shared_from_this<BidirectionalNATPacketConn> {
 public:
  using DestinationRewritingNAT::DestinationRewritingNAT;
  network::ReadFromResult ReadFrom(io::Bytes p) override;
  Result<Socksaddr> ReadPacket(Buffer& buffer) override;
  // The inner packet waiter with the source rewriting applied; null when
  // there is none. Not the creator contract: copy loops read this form with
  // ReadPacket.
  std::shared_ptr<network::PacketReadWaiter> CreatePacketReadWaiter();

  Socksaddr RewrittenSource(const Socksaddr& source) const { return RewriteSource(source); }
};

class DestinationNATPacketConn final : public NATPacketConnBase {
 public:
  using NATPacketConnBase::NATPacketConnBase;
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& addr) override {
    return conn_->WriteTo(p, addr == destination_ ? UDPForm(origin_) : addr);
  }
  Error WritePacket(BufferPtr buffer, const Socksaddr& destination) override {
    return conn_->WritePacket(std::move(buffer), destination == destination_ ? origin_ : destination);
  }
  network::ReadFromResult ReadFrom(io::Bytes p) override;
  Result<Socksaddr> ReadPacket(Buffer& buffer) override;
};

// Both addresses are stored without their ports.
std::shared_ptr<NATPacketConn> NewUnidirectionalNATPacketConn(std::shared_ptr<network::NetPacketConn> conn,
                                                              const Socksaddr& origin, const Socksaddr& destination);
std::shared_ptr<NATPacketConn> NewNATPacketConn(std::shared_ptr<network::NetPacketConn> conn, const Socksaddr& origin,
                                                const Socksaddr& destination);
// Both addresses are stored with their ports.
std::shared_ptr<NATPacketConn> NewDestinationNATPacketConn(std::shared_ptr<network::NetPacketConn> conn,
                                                           const Socksaddr& origin, const Socksaddr& destination);

}  // namespace velkor::common::bufio
