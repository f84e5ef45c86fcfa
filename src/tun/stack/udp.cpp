/*
 * Receives and sends UDP for the stack. On input, Parse validates a datagram, cuts it to its
 * stated length and reports the ports; one that finds no taker goes to
 * HandleUnknownDestinationPacket, which answers with port unreachable. On output, WriteUDP builds
 * the header in front of the payload and hands the packet to the route. Both directions count
 * their results in the stack's shared UDP statistics.
 */
#include "tun/stack/udp.h"

#include "tun/internal/gtcpip/checksum/checksum.h"
#include "tun/internal/gtcpip/header/checksums.h"
#include "tun/internal/gtcpip/header/transport.h"
#include "tun/stack/errors.h"
#include "tun/stack/network.h"

namespace velkor::tun::stack {

namespace cs = internal::gtcpip::checksum;
using internal::gtcpip::header::PseudoHeaderChecksum;
using internal::gtcpip::header::UDP;

namespace {

// Holds the stack weakly, so it never keeps it alive; once the stack is gone, Parse rejects
// packets and the unknown-port handler does nothing.
class UDPProtocol final : public TransportProtocol {
 public:
  explicit UDPProtocol(std::weak_ptr<Stack> stack) : stack_(std::move(stack)) {}

  TransportProtocolNumber Number() const override { return kUDPProtocolNumber; }

  bool Parse(PacketBuffer& pkt, const NetworkInfo& net, bool verified, uint16_t& src_port,
             uint16_t& dst_port) override {
    auto stack = stack_.lock();
    if (!stack) return false;
    auto& st = stack->GetStats().UDP;
    // Counted before any check, so malformed packets and checksum failures are included in this
    // total.
    st.PacketsReceived.Increment();
    auto d = pkt.Data();
    if (d.size() < 8) {
      st.MalformedPacketsReceived.Increment();
      return false;
    }
    UDP u(d);
    size_t len = u.Length();
    // The length field includes the 8 header bytes, so less than 8 is impossible, and more than
    // the data at hand means a truncated datagram.
    if (len < 8 || len > d.size()) {
      st.MalformedPacketsReceived.Increment();
      return false;
    }
    // Bytes past the stated length are not part of the datagram and must go before the checksum is
    // taken. The view is then fetched again, since the old one still spans them.
    pkt.TrimData(len);
    d = pkt.Data();
    u = UDP(d);
    if (u.Checksum() == 0) {
      // "No checksum" exists only in IPv4; IPv6 receivers drop it (RFC 8200 8.1).
      if (net.protocol == kIPv6ProtocolNumber) {
        st.ChecksumErrors.Increment();
        return false;
      }
    } else if (!verified) {
      uint16_t s = PseudoHeaderChecksum(kUDPProtocolNumber, net.source.AsSlice(),
                                        net.destination.AsSlice(), static_cast<uint16_t>(len));
      // The sum includes the stored checksum, so an intact datagram gives 0xFFFF.
      if (cs::Checksum(d, s) != 0xFFFF) {
        st.ChecksumErrors.Increment();
        return false;
      }
    }
    src_port = u.SourcePort();
    dst_port = u.DestinationPort();
    pkt.ConsumeTransportHeader(8);
    return true;
  }

  void HandleUnknownDestinationPacket(const TransportEndpointID& id, const NetworkInfo& net,
                                      PacketBufferPtr pkt) override {
    auto stack = stack_.lock();
    if (!stack) return;
    stack->GetStats().UDP.UnknownPortErrors.Increment();
    (void)stack->SendPortUnreachable(pkt);  // it declines for broadcast and multicast itself
  }

 private:
  std::weak_ptr<Stack> stack_;
};

}  // namespace

std::shared_ptr<TransportProtocol> NewUDPProtocol(const std::shared_ptr<Stack>& stack) {
  return std::make_shared<UDPProtocol>(stack);
}

Error WriteUDP(Stack& stack, const Route& route, uint16_t src_port, uint16_t dst_port,
               std::span<const uint8_t> payload, UDPWriteOptions options) {
  auto& st = stack.GetStats().UDP;
  // The 16-bit length field includes the header, so the largest payload is 65535 - 8 = 65527
  // bytes.
  if (payload.size() + 8 > 0xFFFF) {
    st.PacketSendErrors.Increment();
    return ErrMessageTooLong();
  }
  // Reserves room in front of the payload for the UDP header and whatever the route puts before
  // it.
  PacketBufferPtr pkt = PacketBuffer::New(route.MaxHeaderLength() + 8, payload);
  uint16_t len = static_cast<uint16_t>(payload.size() + 8);
  UDP u(pkt->PushTransportHeader(8));
  u.SetSourcePort(src_port);
  u.SetDestinationPort(dst_port);
  u.SetLength(len);
  // The field must be zero while the header is summed. Zero is also what stays when the sum is
  // skipped, either because the route does not need it or because IPv4 goes without.
  u.SetChecksum(0);
  bool v6 = route.NetProto == kIPv6ProtocolNumber;
  if (route.RequiresTXTransportChecksum() && (v6 || options.ipv4_checksum)) {
    uint16_t s = PseudoHeaderChecksum(kUDPProtocolNumber, route.LocalAddress.AsSlice(),
                                      route.RemoteAddress.AsSlice(), len);
    // Pseudo-header, UDP header and payload are chained into one sum; the parts before the payload
    // have even lengths, so its words stay aligned.
    s = cs::Checksum(payload, u.CalculateChecksum(s));
    uint16_t c = static_cast<uint16_t>(~s);
    // 0 means "no checksum" on the wire, so a sum that folds to 0xFFFF is
    // sent as its other ones' complement form (RFC 768).
    u.SetChecksum(c == 0 ? 0xFFFF : c);
  }
  pkt->transport_protocol = kUDPProtocolNumber;
  // A packet is counted as sent only if the route accepts it; otherwise the route's error goes
  // back to the caller.
  if (Error err = route.WritePacket({kUDPProtocolNumber, options.ttl, options.tos}, std::move(pkt))) {
    st.PacketSendErrors.Increment();
    return err;
  }
  st.PacketsSent.Increment();
  return {};
}

}  // namespace velkor::tun::stack
