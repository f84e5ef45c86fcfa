// ICMPv4 and ICMPv6: echo requests are answered from the address they were
// sent to (with promiscuous mode, any address); port-unreachable errors quote
// the offending datagram. Replies and errors go out with the default TTL.
// Nothing is ever sent in answer to an ICMP error, or to and from multicast
// or broadcast addresses.
#include "tun/internal/gtcpip/checksum/checksum.h"
#include "tun/internal/gtcpip/header/checksums.h"
#include "tun/internal/gtcpip/header/ip.h"
#include "tun/stack/errors.h"
#include "tun/stack/network.h"

namespace velkor::tun::stack {

namespace cs = internal::gtcpip::checksum;
using internal::gtcpip::header::ICMPv4;
using internal::gtcpip::header::ICMPv4Checksum;
using internal::gtcpip::header::ICMPv6;
using internal::gtcpip::header::ICMPv6Checksum;
using internal::gtcpip::header::IPv4;
using internal::gtcpip::header::IPv6;
using internal::gtcpip::header::PseudoHeaderChecksum;

namespace {

// An error message must fit the minimum MTU the family guarantees.
constexpr size_t kIPv4ErrorMax = 576;
constexpr size_t kIPv6ErrorMax = 1280;

// Destination unreachable, source quench, redirect, time exceeded and parameter problem.
bool IsICMPv4Error(uint8_t type) { return type == 3 || type == 4 || type == 5 || type == 11 || type == 12; }

// The payload is summed first and its sum folded into that of the 8-byte header, so msg must hold
// at least 8 bytes.
void SetICMPv4Checksum(std::span<uint8_t> msg) {
  ICMPv4 m(msg);
  m.SetChecksum(ICMPv4Checksum(ICMPv4(msg.first(8)), cs::Checksum(m.Payload(), 0)));
}

// Unlike ICMPv4, the checksum also covers the addresses, so it must use those of the route that
// carries the message. The copied request still holds its old checksum, which is cleared first. m
// spans the whole message, so no separate payload sum or size is passed.
void SetICMPv6Checksum(std::span<uint8_t> msg, const Route& r) {
  ICMPv6 m(msg);
  m.SetChecksum(0);
  m.SetChecksum(ICMPv6Checksum({m, r.LocalAddress, r.RemoteAddress, 0, 0}));
}

}  // namespace

// Validates the message, counts it, and answers an echo request by turning a copy of it into the
// reply. Other ICMP types are counted and go no further.
void HandleICMPv4(Stack& stack, NIC& nic, const NetworkInfo& net, PacketBufferPtr pkt) {
  auto& st = stack.GetStats().ICMPv4;
  auto d = pkt->Data();
  if (d.size() < 8) {
    st.MalformedReceived.Increment();
    return;
  }
  bool verified = nic.Endpoint().Capabilities() & kCapabilityRXChecksumOffload;
  // Summing a message together with its own checksum gives 0xFFFF when it is intact. The check is
  // skipped when the link declares receive checksum offload.
  if (!verified && cs::Checksum(d, 0) != 0xFFFF) {
    st.MalformedReceived.Increment();
    return;
  }
  ICMPv4 m(d);
  if (m.Type() != ICMPv4::kEchoRequest || m.Code() != 0) {
    st.OtherReceived.Increment();
    return;
  }
  st.EchoRequestReceived.Increment();
  // Requests to a group are counted as received but get no reply. The packet type also catches a
  // link-level broadcast that carries a unicast address.
  if (IsMulticastOrBroadcast(net.destination) || pkt->packet_type == PacketType::kBroadcast) return;
  // The request's destination becomes the local address, so the reply comes from the address that
  // was pinged.
  auto route = stack.FindRoute(nic.ID(), net.destination, net.source, kIPv4ProtocolNumber, false);
  if (!route.Ok()) {
    st.SendErrors.Increment();
    return;
  }
  // Copying the whole message keeps the identifier, sequence number and payload, which the sender
  // needs to match the reply.
  PacketBufferPtr reply = PacketBuffer::New(route->MaxHeaderLength(), d);
  auto msg = reply->Data();
  // The type must change before the checksum is computed, since the checksum covers it.
  ICMPv4(msg).SetType(ICMPv4::kEchoReply);
  SetICMPv4Checksum(msg);
  reply->transport_protocol = kICMPv4ProtocolNumber;
  if (route->WritePacket({kICMPv4ProtocolNumber, kDefaultTTL, 0}, std::move(reply))) {
    st.SendErrors.Increment();
    return;
  }
  st.EchoReplySent.Increment();
}

void HandleICMPv6(Stack& stack, NIC& nic, const NetworkInfo& net, PacketBufferPtr pkt) {
  auto& st = stack.GetStats().ICMPv6;
  auto d = pkt->Data();
  // The upper bound keeps the cast to 16 bits below from cutting the length that goes into the
  // pseudo-header sum.
  if (d.size() < 8 || d.size() > 0xFFFF) {
    st.MalformedReceived.Increment();
    return;
  }
  bool verified = nic.Endpoint().Capabilities() & kCapabilityRXChecksumOffload;
  if (!verified) {
    // The pseudo-header sum seeds the sum over the message, so a packet with altered addresses
    // fails as well.
    uint16_t s = PseudoHeaderChecksum(kICMPv6ProtocolNumber, net.source.AsSlice(),
                                      net.destination.AsSlice(), static_cast<uint16_t>(d.size()));
    if (cs::Checksum(d, s) != 0xFFFF) {
      st.MalformedReceived.Increment();
      return;
    }
  }
  ICMPv6 m(d);
  if (m.Type() != ICMPv6::kEchoRequest || m.Code() != 0) {
    st.OtherReceived.Increment();
    return;
  }
  st.EchoRequestReceived.Increment();
  if (IsMulticastOrBroadcast(net.destination)) return;
  auto route = stack.FindRoute(nic.ID(), net.destination, net.source, kIPv6ProtocolNumber, false);
  if (!route.Ok()) {
    st.SendErrors.Increment();
    return;
  }
  PacketBufferPtr reply = PacketBuffer::New(route->MaxHeaderLength(), d);
  auto msg = reply->Data();
  ICMPv6(msg).SetType(ICMPv6::kEchoReply);
  SetICMPv6Checksum(msg, *route);
  reply->transport_protocol = kICMPv6ProtocolNumber;
  if (route->WritePacket({kICMPv6ProtocolNumber, kDefaultTTL, 0}, std::move(reply))) {
    st.SendErrors.Increment();
    return;
  }
  st.EchoReplySent.Increment();
}

// Reports to the sender that no one took its datagram. An empty error does not prove that
// something was sent: the cases that must stay silent return it too. DstUnreachableSent rises only
// after a successful write.
Error SendICMPv4PortUnreachable(Stack& stack, const PacketBufferPtr& pkt) {
  auto& st = stack.GetStats().ICMPv4;
  auto orig = pkt->NetworkPacket();
  if (orig.size() < 20) return ErrInvalidArgument();
  IPv4 h(orig);
  Address src = h.SourceAddress(), dst = h.DestinationAddress();
  if (src.Unspecified() || IsMulticastOrBroadcast(src) || IsMulticastOrBroadcast(dst) ||
      pkt->packet_type == PacketType::kBroadcast || pkt->packet_type == PacketType::kMulticast) {
    return {};  // never answered (RFC 1122 3.2.2)
  }
  // Only the first fragment carries the transport header, so later ones are not answered.
  if (h.FragmentOffset() != 0) return {};
  size_t hl = h.HeaderLength();
  // The ICMP type is the first byte after the header, whose length varies with options: at 20 for
  // a plain header, at 24 with four bytes of options. The size test keeps that read inside the
  // packet.
  if (h.Protocol() == kICMPv4ProtocolNumber && orig.size() >= hl + 1 && IsICMPv4Error(orig[hl])) return {};
  auto route = stack.FindRoute(pkt->nic, dst, src, kIPv4ProtocolNumber, false);
  if (!route.Ok()) {
    st.SendErrors.Increment();
    return route.Err();
  }
  // 576 - 20 - 8 leaves at most 548 bytes of the offending datagram, so the error with its own IP
  // and ICMP headers stays within 576.
  size_t quote = std::min(orig.size(), kIPv4ErrorMax - 20 - 8);
  // The extra 8 bytes of headroom are for the ICMP header pushed in front of the quote.
  PacketBufferPtr out = PacketBuffer::New(route->MaxHeaderLength() + 8, orig.first(quote));
  auto hdr = out->PushTransportHeader(8);
  // Clears the unused field as well as the checksum before the type and code are filled in.
  std::fill(hdr.begin(), hdr.end(), 0);
  ICMPv4 m(hdr);
  m.SetType(ICMPv4::kDstUnreachable);
  m.SetCode(ICMPv4::kPortUnreachable);
  m.SetChecksum(ICMPv4Checksum(m, cs::Checksum(out->Data(), 0)));
  out->transport_protocol = kICMPv4ProtocolNumber;
  if (Error err = route->WritePacket({kICMPv4ProtocolNumber, kDefaultTTL, 0}, std::move(out))) {
    st.SendErrors.Increment();
    return err;
  }
  st.DstUnreachableSent.Increment();
  return {};
}

// Follows the same steps as the IPv4 version, with the 40-byte fixed header as the minimum and a
// checksum that includes the addresses.
Error SendICMPv6PortUnreachable(Stack& stack, const PacketBufferPtr& pkt) {
  auto& st = stack.GetStats().ICMPv6;
  auto orig = pkt->NetworkPacket();
  if (orig.size() < 40) return ErrInvalidArgument();
  IPv6 h(orig);
  Address src = h.SourceAddress(), dst = h.DestinationAddress();
  if (src.Unspecified() || IsMulticastOrBroadcast(src) || IsMulticastOrBroadcast(dst) ||
      pkt->packet_type == PacketType::kMulticast) {
    return {};  // RFC 4443 2.4 (e)
  }
  // No error in answer to an ICMPv6 error message (types below 128).
  if (pkt->transport_protocol == kICMPv6ProtocolNumber) {
    auto t = pkt->Data();
    // ICMPv6 numbers its errors below 128, so one comparison replaces the IPv4 list of types. With
    // no payload the type cannot be known, and nothing is sent.
    if (t.empty() || t[0] < 128) return {};
  }
  auto route = stack.FindRoute(pkt->nic, dst, src, kIPv6ProtocolNumber, false);
  if (!route.Ok()) {
    st.SendErrors.Increment();
    return route.Err();
  }
  // 1280 - 40 - 8 allows a quote of up to 1,232 bytes.
  size_t quote = std::min(orig.size(), kIPv6ErrorMax - 40 - 8);
  PacketBufferPtr out = PacketBuffer::New(route->MaxHeaderLength() + 8, orig.first(quote));
  auto hdr = out->PushTransportHeader(8);
  std::fill(hdr.begin(), hdr.end(), 0);
  ICMPv6 m(hdr);
  m.SetType(ICMPv6::kDstUnreachable);
  m.SetCode(ICMPv6::kPortUnreachable);
  // m holds just the 8-byte header here, so the quote's sum and size are passed separately; the
  // size is needed for the length in the pseudo-header.
  m.SetChecksum(ICMPv6Checksum({m, route->LocalAddress, route->RemoteAddress, cs::Checksum(out->Data(), 0),
                                out->DataSize()}));
  out->transport_protocol = kICMPv6ProtocolNumber;
  if (Error err = route->WritePacket({kICMPv6ProtocolNumber, kDefaultTTL, 0}, std::move(out))) {
    st.SendErrors.Increment();
    return err;
  }
  st.DstUnreachableSent.Increment();
  return {};
}

}  // namespace velkor::tun::stack
