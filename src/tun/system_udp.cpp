// The system stack's UDP path. The packet loop hands each datagram to the
// UDP NAT service (the IP packet rides along as the prepare step's user
// data, valid only during that call). An admitted flow's writer keeps a copy
// of the flow's first IP and UDP header and builds each reply from it in a
// pooled buffer; writers run on the handler's tasks, concurrently with the
// loop, and share nothing writable.
#include <algorithm>

#include "common/exceptions/exceptions.h"
#include "tun/internal/gtcpip/checksum/checksum.h"
#include "tun/internal/gtcpip/header/checksums.h"
#include "tun/internal/gtcpip/header/ip.h"
#include "tun/system_stack.h"

namespace velkor::tun {

namespace exceptions = common::exceptions;
namespace gtcpip = internal::gtcpip;
namespace header = internal::gtcpip::header;
namespace checksum = internal::gtcpip::checksum;
using common::netip::Addr;

namespace {

// The UDP checksum of a whole datagram; a sum that folds to 0 goes out as
// 0xFFFF, since 0 means "no checksum".
void UDPChecksum(std::span<const uint8_t> src, std::span<const uint8_t> dst, std::span<uint8_t> datagram) {
  // The checksum field lies inside the bytes being summed, so it must be 0 first or its old value
  // would count. The pseudo-header sum seeds the sum over the datagram, and the complement of the
  // result is stored.
  header::UDP udp(datagram);
  udp.SetChecksum(0);
  uint16_t s = header::PseudoHeaderChecksum(gtcpip::kUDPProtocolNumber, src, dst, uint16_t(datagram.size()));
  uint16_t c = uint16_t(~checksum::Checksum(datagram, s));
  udp.SetChecksum(c == 0 ? 0xFFFF : c);
}

// One admitted flow's reply side, for either family.
class systemUDPPacketWriter final : public common::network::PacketWriter {
 public:
  systemUDPPacketWriter(std::shared_ptr<Tun> tun, size_t headroom, std::span<const uint8_t> header, bool v6,
                        bool offload)
      : tun_(std::move(tun)), frontHeadroom_(headroom), header_(header.begin(), header.end()), v6_(v6),
        txChecksumOffload_(offload) {}

  // Consumes the payload buffer and writes one packet to the flow's client. The saved header runs
  // from client to destination, so both ends are turned round: saved C:5000 to S:53, a reply from
  // S:53 leaves as S:53 to C:5000. The peer may differ from S; its own address and port then
  // become the source.
  Error WritePacket(common::buf::BufferPtr buffer, const Socksaddr& peer) override {
    if (!peer.IsIP()) return exceptions::New("udp: reply from a peer without an IP address: ", peer.String());
    Addr from = peer.Addr;
    // The source field is 4 or 16 bytes wide, so the peer's address must be in the flow's family
    // before its bytes are copied there. An IPv6 peer that is not a mapped IPv4 address has no
    // 4-byte form and is refused.
    if (v6_ && from.Is4()) {
      from = Addr::From16(from.As16());  // mapped onto the IPv6 flow
    } else if (!v6_ && from.Is6()) {
      if (!from.Is4In6()) return exceptions::New("udp: IPv6 reply ", peer.String(), " on an IPv4 flow");
      from = from.Unmap();
    }
    auto payload = buffer->Bytes();
    size_t total = header_.size() + payload.size();
    // The lengths go into 16-bit fields and would wrap. With 28 saved header bytes the largest
    // payload is 65535 - 28 = 65507; with the 48 of IPv6 it is 65487.
    if (total > 65535) return exceptions::New("udp: reply of ", payload.size(), " bytes is too large");
    auto out = common::buf::NewSize(frontHeadroom_ + total);
    auto b = out->Extend(frontHeadroom_ + total);
    // A pooled buffer may hold old bytes, and the headroom is part of what Write gets.
    std::fill_n(b.begin(), frontHeadroom_, 0);
    std::copy(header_.begin(), header_.end(), b.begin() + frontHeadroom_);
    std::copy(payload.begin(), payload.end(), b.begin() + frontHeadroom_ + header_.size());
    { auto release = std::move(buffer); }
    auto pkt = b.subspan(frontHeadroom_);
    // Derived from the saved bytes, so IPv4 options are counted: 28 saved bytes give 20, 32 give
    // 24.
    size_t hl = header_.size() - header::kUDPMinimumSize;
    auto datagram = pkt.subspan(hl);
    std::span<uint8_t> srcSlice, dstSlice;
    if (v6_) {
      header::IPv6 ip(pkt);
      ip.SetPayloadLength(uint16_t(datagram.size()));
      ip.SetHopLimit(kDefaultTTL);
      srcSlice = ip.SourceAddressSlice();
      dstSlice = ip.DestinationAddressSlice();
    } else {
      header::IPv4 ip(pkt);
      ip.SetTotalLength(uint16_t(total));
      ip.SetTTL(kDefaultTTL);
      srcSlice = ip.SourceAddressSlice();
      dstSlice = ip.DestinationAddressSlice();
    }
    // To the program, from the peer.
    std::copy(srcSlice.begin(), srcSlice.end(), dstSlice.begin());
    // Must follow the copy above, which still needs the client's address from the source field.
    auto f = from.AsSlice();
    std::copy(f.begin(), f.end(), srcSlice.begin());
    header::UDP udp(datagram);
    // The ports need the same order: the client's port is moved before the source port is
    // overwritten.
    udp.SetDestinationPort(udp.SourcePort());
    udp.SetSourcePort(peer.Port);
    udp.SetLength(uint16_t(datagram.size()));
    // With offload on, the field stays 0 and no UDP sum is computed here.
    udp.SetChecksum(0);
    if (!txChecksumOffload_) UDPChecksum(srcSlice, dstSlice, datagram);
    // The IPv4 header sum covers the length, TTL and addresses set above, so it comes after them,
    // over a zeroed field. IPv6 has no header checksum.
    if (!v6_) {
      header::IPv4 ip(pkt);
      ip.SetChecksum(0);
      ip.SetChecksum(uint16_t(~ip.CalculateChecksum()));
    }
    auto w = tun_->Write(out->Bytes());
    return w.Ok() ? Error() : w.Err();
  }

 private:
  const std::shared_ptr<Tun> tun_;
  const size_t frontHeadroom_;
  // A copy, because the span it is built from ends with the prepare call while the writer lives
  // on.
  const std::vector<uint8_t> header_;
  const bool v6_;
  const bool txChecksumOffload_;
};

}  // namespace

// The packet must hold its whole IP header and end where the IP packet ends: the payload is taken
// as the rest after the UDP header.
Error SystemStack::ProcessIPv4UDP(std::span<uint8_t> packet) {
  header::IPv4 ip(packet);
  // Nothing is reassembled here. This check catches every fragment but the last, and the offset
  // check catches the last.
  if (ip.More()) return exceptions::New("ipv4: fragment dropped");
  if (ip.FragmentOffset() != 0) return exceptions::New("ipv4: udp: fragment dropped");
  auto datagram = packet.subspan(ip.HeaderLength());
  if (datagram.size() < header::kUDPMinimumSize || !udpNat_) return {};
  header::UDP udp(datagram);
  auto source = common::metadata::SocksaddrFrom(ip.SourceAddr(), udp.SourcePort());
  auto destination = common::metadata::SocksaddrFrom(ip.DestinationAddr(), udp.DestinationPort());
  common::io::ConstBytes payload = datagram.subspan(header::kUDPMinimumSize);
  // The any holds a span, not the bytes. Its exact type, a span of const bytes, is the one an
  // any_cast has to name.
  udpNat_->NewPacket(std::span<const common::io::ConstBytes>(&payload, 1), source, destination,
                     std::any(std::span<const uint8_t>(packet)));
  return {};
}

Error SystemStack::ProcessIPv6UDP(std::span<uint8_t> packet) {
  header::IPv6 ip(packet);
  // UDP is read straight after the 40-byte fixed header, so the caller must pass packets whose UDP
  // header starts there.
  auto datagram = packet.subspan(header::kIPv6MinimumSize);
  if (datagram.size() < header::kUDPMinimumSize || !udpNat_) return {};
  header::UDP udp(datagram);
  auto source = common::metadata::SocksaddrFrom(ip.SourceAddr(), udp.SourcePort());
  auto destination = common::metadata::SocksaddrFrom(ip.DestinationAddr(), udp.DestinationPort());
  common::io::ConstBytes payload = datagram.subspan(header::kUDPMinimumSize);
  udpNat_->NewPacket(std::span<const common::io::ConstBytes>(&payload, 1), source, destination,
                     std::any(std::span<const uint8_t>(packet)));
  return {};
}

// Asks the handler about a new flow and, if admitted, builds its writer. The packet must reach
// past the UDP header, which both Process methods check before calling the NAT.
common::udpnat2::Prepared SystemStack::PreparePacketConnection(const Socksaddr& source, const Socksaddr& destination,
                                                               std::span<const uint8_t> packet) {
  if (Error err = handler_->PrepareConnection("udp", source, destination)) {
    // A drop by rule stays silent; another refusal is answered with port unreachable, and a failed
    // write of that answer is ignored.
    if (!IsDropByRule(err)) {
      if (source.Addr.Is4()) {
        (void)RejectIPv4WithICMP(packet, header::ICMPv4::kPortUnreachable);
      } else {
        (void)RejectIPv6WithICMP(packet, header::ICMPv6::kPortUnreachable);
      }
    }
    return {};
  }
  bool v6 = !source.Addr.Is4();
  // The low half of the first IPv4 byte counts 4-byte words: 0x45 gives 5 * 4 = 20, so the writer
  // saves 28 bytes.
  size_t hl = v6 ? header::kIPv6MinimumSize : size_t((packet[0] & 0x0F) * 4);
  common::udpnat2::Prepared p;
  p.accept = true;
  p.ctx = ctx_;
  p.writer = std::make_shared<systemUDPPacketWriter>(tun_, frontHeadroom_, packet.first(hl + header::kUDPMinimumSize),
                                                     v6, txChecksumOffload_);
  return p;
}

Error SystemStack::RejectIPv4WithICMP(std::span<const uint8_t> packet, uint8_t code) {
  // With an MTU of 1500, up to 556 - 8 = 548 bytes are quoted and the reply is at most 548 + 28 =
  // 576. The subtraction is signed, so a tiny MTU gives a negative room and returns instead of
  // wrapping.
  int room = int(std::min<uint32_t>(mtu_, 556)) - 8;
  if (room < 20) return {};
  auto quote = packet.first(std::min(packet.size(), size_t(room)));
  size_t n = quote.size() + 28;
  auto buf = common::buf::NewSize(frontHeadroom_ + n);
  auto b = buf->Extend(frontHeadroom_ + n);
  std::fill(b.begin(), b.end(), 0);
  auto pkt = b.subspan(frontHeadroom_);
  // The header view wants writable bytes, hence the cast; the packet is only read through it.
  header::IPv4 in(std::span<uint8_t>(const_cast<uint8_t*>(packet.data()), packet.size()));
  header::IPv4 ip(pkt);
  header::IPv4Fields f;
  f.TotalLength = uint16_t(n);
  f.TTL = kDefaultTTL;
  f.Protocol = gtcpip::kICMPv4ProtocolNumber;
  f.SrcAddr = in.DestinationAddr();
  f.DstAddr = in.SourceAddr();
  ip.Encode(f);
  ip.SetChecksum(uint16_t(~ip.CalculateChecksum()));
  header::ICMPv4 icmp(pkt.subspan(20));
  icmp.SetType(header::ICMPv4::kDstUnreachable);
  icmp.SetCode(code);
  std::copy(quote.begin(), quote.end(), pkt.begin() + 28);
  // The quote is summed separately and folded into the sum of the 8-byte ICMP header, so type and
  // code must be set by now.
  icmp.SetChecksum(header::ICMPv4Checksum(header::ICMPv4(pkt.subspan(20, 8)), checksum::Checksum(quote, 0)));
  auto w = tun_->Write(buf->Bytes());
  return w.Ok() ? Error() : w.Err();
}

Error SystemStack::RejectIPv6WithICMP(std::span<const uint8_t> packet, uint8_t code) {
  // With an MTU of 1500, up to 1240 - 8 = 1232 bytes are quoted; adding 48 header bytes gives
  // 1280, the minimum MTU of IPv6.
  int room = int(std::min<uint32_t>(mtu_, 1240)) - 8;
  if (room < 40) return {};
  auto quote = packet.first(std::min(packet.size(), size_t(room)));
  size_t n = quote.size() + 48;
  auto buf = common::buf::NewSize(frontHeadroom_ + n);
  auto b = buf->Extend(frontHeadroom_ + n);
  std::fill(b.begin(), b.end(), 0);
  auto pkt = b.subspan(frontHeadroom_);
  header::IPv6 in(std::span<uint8_t>(const_cast<uint8_t*>(packet.data()), packet.size()));
  header::IPv6 ip(pkt);
  header::IPv6Fields f;
  f.PayloadLength = uint16_t(quote.size() + 8);
  f.TransportProtocol = gtcpip::kICMPv6ProtocolNumber;
  f.HopLimit = kDefaultTTL;
  f.SrcAddr = in.DestinationAddr();
  f.DstAddr = in.SourceAddr();
  ip.Encode(f);
  header::ICMPv6 icmp(pkt.subspan(40, 8));
  icmp.SetType(header::ICMPv6::kDstUnreachable);
  icmp.SetCode(code);
  std::copy(quote.begin(), quote.end(), pkt.begin() + 48);
  // The ICMPv6 sum also covers the IP addresses, so the IP header must be encoded first. The ICMP
  // view spans just 8 bytes; the quote enters through its own sum and length.
  header::ICMPv6ChecksumParams cp;
  cp.Header = icmp;
  cp.Src = ip.SourceAddress();
  cp.Dst = ip.DestinationAddress();
  cp.PayloadCsum = checksum::Checksum(quote, 0);
  cp.PayloadLen = quote.size();
  icmp.SetChecksum(header::ICMPv6Checksum(cp));
  auto w = tun_->Write(buf->Bytes());
  return w.Ok() ? Error() : w.Err();
}

}  // namespace velkor::tun
