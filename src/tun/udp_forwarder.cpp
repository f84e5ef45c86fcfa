/*
 * Carries UDP between a userspace stack and a handler by way of the NAT table. A datagram enters
 * at HandlePacket, which passes it to the table with the stack packet as user data; for a new pair
 * the table calls PreparePacketConnection, where the handler admits or refuses it. An admitted
 * flow reaches the handler through FlowHandler, and its replies leave through the UDPBackWriter
 * made at admission. The writer keeps the flow's first packet until success or failure is
 * reported, because an ICMP error has to be built from it.
 */
#include "tun/udp_forwarder.h"

#include <cerrno>

#include "common/exceptions/exceptions.h"
#include "tun/stack/udp.h"
#include "tun/userspace_stack.h"

namespace velkor::tun {

namespace exceptions = common::exceptions;
using internal::gtcpip::AddressFromAddr;
using internal::gtcpip::AddrFromAddress;

Error gWriteUnreachable(stack::Stack& stack, const stack::PacketBufferPtr& pkt) {
  return stack.SendPortUnreachable(pkt);
}

namespace {

// The table hands new flows to the handler through this view, which keeps
// only a weak reference: the handler may hold the stack, which holds the
// forwarder.
class FlowHandler final : public common::network::UDPConnectionHandlerEx {
 public:
  explicit FlowHandler(std::weak_ptr<Handler> h) : h_(std::move(h)) {}
  void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<common::network::PacketConn> conn,
                             const Socksaddr& source, const Socksaddr& destination,
                             common::network::CloseHandler on_close) override {
    // The connection belongs to whoever receives it, so when the handler is already gone it is
    // closed here rather than left open with no reader.
    if (auto h = h_.lock()) {
      h->NewPacketConnectionEx(ctx, std::move(conn), source, destination, std::move(on_close));
    } else {
      (void)conn->Close();
    }
  }

 private:
  std::weak_ptr<Handler> h_;
};

}  // namespace

std::shared_ptr<UDPForwarder> UDPForwarder::NewUDPForwarder(runtime::Context ctx, std::shared_ptr<stack::Stack> stack,
                                                            std::shared_ptr<Handler> handler, runtime::Duration timeout,
                                                            runtime::Clock* clock,
                                                            std::shared_ptr<common::logger::Logger> logger) {
  // The constructor is private, so std::make_shared cannot reach it. The object must still be held
  // by a shared_ptr, because Install calls shared_from_this.
  std::shared_ptr<UDPForwarder> f(new UDPForwarder());
  f->ctx_ = std::move(ctx);
  f->stack_ = std::move(stack);
  f->handler_ = std::move(handler);
  // The forwarder owns the table and the table owns this callback, so a shared pointer in it would
  // keep the forwarder alive for good. Once the forwarder is gone the callback returns the same
  // empty Prepared as a refusal.
  std::weak_ptr<UDPForwarder> weak = f;
  f->udpNat_ = std::make_unique<common::udpnat2::Service>(
      std::make_shared<FlowHandler>(f->handler_),
      [weak](const Socksaddr& source, const Socksaddr& destination, const std::any& user) {
        if (auto self = weak.lock()) return self->PreparePacketConnection(source, destination, user);
        return common::udpnat2::Prepared{};
      },
      timeout, true, clock ? *clock : runtime::SystemClock(), std::move(logger));
  return f;
}

void UDPForwarder::Install() {
  // The closure holds a shared pointer to the forwarder. A caller may therefore drop its own
  // pointer right after Install, as Userspace::Start does.
  stack_->SetTransportProtocolHandler(stack::kUDPProtocolNumber,
                                      [self = shared_from_this()](const stack::TransportEndpointID& id,
                                                                  const stack::PacketBufferPtr& pkt) {
                                        return self->HandlePacket(id, pkt);
                                      });
}

bool UDPForwarder::HandlePacket(const stack::TransportEndpointID& id, const stack::PacketBufferPtr& pkt) {
  Socksaddr source = common::metadata::SocksaddrFrom(AddrFromAddress(id.RemoteAddress), id.RemotePort);
  Socksaddr destination = common::metadata::SocksaddrFrom(AddrFromAddress(id.LocalAddress), id.LocalPort);
  common::io::ConstBytes payload = pkt->Data();
  // The any must hold exactly a PacketBufferPtr, the type PreparePacketConnection casts back to.
  udpNat_->NewPacket(std::span<const common::io::ConstBytes>(&payload, 1), source, destination, std::any(pkt));
  return true;
}

common::udpnat2::Prepared UDPForwarder::PreparePacketConnection(const Socksaddr& source, const Socksaddr& destination,
                                                                const std::any& user) {
  // The pointer form of any_cast gives null on another type instead of throwing, so both uses
  // below test pkt first.
  const auto* pkt = std::any_cast<stack::PacketBufferPtr>(&user);
  if (Error err = handler_->PrepareConnection("udp", source, destination)) {
    if (!IsDropByRule(err) && pkt != nullptr) (void)gWriteUnreachable(*stack_, *pkt);
    return {};
  }
  common::udpnat2::Prepared p;
  p.accept = true;
  p.ctx = ctx_;
  // The reply network follows the client's address family, not the destination's, since replies
  // travel to the client.
  p.writer = std::make_shared<UDPBackWriter>(stack_, pkt ? *pkt : stack::PacketBufferPtr(),
                                             AddressFromAddr(source.Addr), source.Port,
                                             source.Addr.Is4() ? stack::kIPv4ProtocolNumber : stack::kIPv6ProtocolNumber);
  return p;
}

UDPBackWriter::UDPBackWriter(std::shared_ptr<stack::Stack> stack, stack::PacketBufferPtr packet, stack::Address source,
                             uint16_t source_port, stack::NetworkProtocolNumber network)
    : stack_(std::move(stack)),
      packet_(std::move(packet)),
      source_(source),
      sourcePort_(source_port),
      sourceNetwork_(network) {}

Error UDPBackWriter::HandshakeSuccess() {
  std::lock_guard lock(access_);
  packet_.reset();
  return {};
}

Error UDPBackWriter::HandshakeFailure(const Error& err) {
  // The packet is taken out under the lock and answered after it is released, so the stack is not
  // called with access_ held. A second report finds packet_ empty and gets EINVAL.
  stack::PacketBufferPtr pkt;
  {
    std::lock_guard lock(access_);
    if (!packet_) return exceptions::Errno(EINVAL);
    pkt = std::move(packet_);
  }
  // A drop by rule stays silent, as it does when the flow is refused
  // before admission.
  if (IsDropByRule(err)) return {};
  return gWriteUnreachable(*stack_, pkt);
}

Error UDPBackWriter::WritePacket(common::buf::BufferPtr buffer, const Socksaddr& destination) {
  if (!destination.IsIP()) return exceptions::Cause(exceptions::Errno(EINVAL), "invalid destination");
  common::netip::Addr from = destination.Addr;
  if (from.Is4() && sourceNetwork_ == stack::kIPv6ProtocolNumber) {
    auto b = from.As4();
    std::array<uint8_t, 16> m{};
    m[10] = m[11] = 0xff;
    std::copy(b.begin(), b.end(), m.begin() + 12);
    from = common::netip::Addr::From16(m);
  } else if (from.Is6() && sourceNetwork_ == stack::kIPv4ProtocolNumber) {
    return exceptions::New("send IPv6 packet to IPv4 connection");
  }
  // The reply's sender is the local end of the route and the client the remote end. The sender is
  // usually no address of the NIC, so this relies on spoofing being enabled there.
  auto route = stack_->FindRoute(kDefaultNIC, AddressFromAddr(from), source_, sourceNetwork_, false);
  if (!route.Ok()) return route.Err();
  // IPv4 replies go without a checksum (RFC 768 allows it); IPv6 always
  // carries one.
  return stack::WriteUDP(*stack_, route.Value(), destination.Port, sourcePort_, buffer->Bytes());
}

}  // namespace velkor::tun
