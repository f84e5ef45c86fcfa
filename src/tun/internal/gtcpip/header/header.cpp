/*
 * Holds the longer operations of the header views: validity tests, encoders and checksums. The
 * views write straight into the caller's buffer, which is why the encoders are const. Checksums
 * are built in steps, each partial sum being the initial value of the next. The IPv4, TCP and UDP
 * sums come back uncomplemented for the caller to finish, whereas the ICMP functions return the
 * final value.
 */
#include <string>

#include "tun/internal/gtcpip/checksum/checksum.h"
#include "tun/internal/gtcpip/header/checksums.h"
#include "tun/internal/gtcpip/header/ip.h"
#include "tun/internal/gtcpip/header/transport.h"

namespace velkor::tun::internal::gtcpip::header {

using checksum::Checksum;

void OutOfRange(size_t offset, size_t count, size_t size) {
  Panic("header: access to bytes " + std::to_string(offset) + "+" + std::to_string(count) +
        " of a " + std::to_string(size) + "-byte view");
}

// IPv4

void IPv4::SetHeaderLength(uint8_t n) const {
  // The length field is four bits of 4-byte words; 64 / 4 = 16 would carry into the version bits.
  if (n > kIPv4MaximumHeaderSize) {
    Panic("got IPv4 Header size = " + std::to_string(n) + ", want <= " +
          std::to_string(kIPv4MaximumHeaderSize));
  }
  // Version and length share the byte, so 24 gives 0x46. A remainder of n / 4 is dropped.
  PutU8(0, static_cast<uint8_t>(0x40 | n / 4));
}

std::span<uint8_t> IPv4::Payload() const {
  size_t hl = HeaderLength(), tl = TotalLength();
  // Without this test tl - hl would wrap to a huge count.
  if (tl < hl) OutOfRange(hl, tl, Size());
  return Range(hl, tl - hl);
}

bool IPv4::IsValid(size_t size) const {
  // Must come first, as the two lengths are read from the first four bytes.
  if (Size() < kIPv4MinimumSize) return false;
  size_t hl = HeaderLength(), tl = TotalLength();
  if (hl < kIPv4MinimumSize) return false;
  if (tl < hl) return false;
  if (size < tl) return false;
  return IPVersion(b_) == 4;
}

uint16_t IPv4::CalculateChecksum() const { return checksum::Checksum(Range(0, HeaderLength()), 0); }

// Options go first because their size decides the header length. The checksum is stored as given,
// so a caller who wants a real one sums after this call.
void IPv4::Encode(const IPv4Fields& f) const {
  size_t hdr = kIPv4MinimumSize;
  if (!f.Options.empty()) {
    size_t off = kIPv4MinimumSize;
    for (const auto* opt : f.Options) {
      PutU8(off, opt->optionType());
      // An option with data also implements the payload interface; one without it is a lone type
      // byte.
      const auto* payload = dynamic_cast<const IPv4SerializableOptionPayload*>(opt);
      if (!payload) {
        off += 1;
        continue;
      }
      size_t n = payload->serializeInto(Range(off + 2, payload->length()));
      // The length byte counts itself and the type byte, so 2 payload bytes store 4.
      PutU8(off + 1, static_cast<uint8_t>(n + 2));
      off += n + 2;
    }
    while ((off - kIPv4MinimumSize) % 4) PutU8(off++, 0);
    // Zero padding has made off a multiple of 4, since the length field counts words: 3 option
    // bytes end at 23 and pad to 24.
    hdr = off;
  }
  // Tested before the cast to uint8_t, which would turn 276 into 20.
  if (hdr > kIPv4MaximumHeaderSize) {
    Panic(std::to_string(hdr) + " is larger than maximum IPv4 header size of " +
          std::to_string(kIPv4MaximumHeaderSize));
  }
  SetHeaderLength(static_cast<uint8_t>(hdr));
  PutU8(1, f.TOS);
  PutU16(2, f.TotalLength);
  PutU16(4, f.ID);
  SetFlagsFragmentOffset(f.Flags, f.FragmentOffset);
  PutU8(8, f.TTL);
  PutU8(9, f.Protocol);
  PutU16(10, f.Checksum);
  SetSourceAddr(f.SrcAddr);
  SetDestinationAddr(f.DstAddr);
}

// IPv6

bool IPv6::IsValid(size_t size) const {
  if (Size() < kIPv6MinimumSize) return false;
  // The first half keeps the subtraction from wrapping. Size 47 leaves 7 bytes, so a payload
  // length of 8 fails.
  if (size < kIPv6MinimumSize || PayloadLength() > size - kIPv6MinimumSize) return false;
  return IPVersion(b_) == 6;
}

void IPv6::Encode(const IPv6Fields& f) const {
  SetTOS(f.TrafficClass, f.FlowLabel);
  PutU16(4, f.PayloadLength);
  PutU8(7, f.HopLimit);
  SetSourceAddr(f.SrcAddr);
  SetDestinationAddr(f.DstAddr);
  size_t off = kIPv6MinimumSize;
  const auto& ext = f.ExtensionHeaders;
  for (size_t i = 0; i < ext.size(); i++) {
    // Each extension header names the one after it, and the last names the transport protocol.
    uint8_t next = i + 1 < ext.size() ? ext[i + 1]->identifier()
                                      : static_cast<uint8_t>(f.TransportProtocol);
    off += ext[i]->serializeInto(next, Range(off, ext[i]->length()));
  }
  PutU8(6, ext.empty() ? static_cast<uint8_t>(f.TransportProtocol) : ext[0]->identifier());
}

// Transport

uint16_t TCP::CalculateChecksum(uint16_t partial) const {
  // Covers the TCP header with its options; pseudo-header and payload must come in through
  // partial.
  return checksum::Checksum(Range(0, DataOffset()), partial);
}

void TCP::Encode(const TCPFields& f) const {
  PutU32(4, f.SeqNum);
  PutU32(8, f.AckNum);
  PutU8(13, f.Flags);
  PutU16(14, f.WindowSize);
  SetSourcePort(f.SrcPort);
  SetDestinationPort(f.DstPort);
  SetDataOffset(f.DataOffset);
  PutU16(16, f.Checksum);
  PutU16(18, f.UrgentPointer);
}

uint16_t UDP::CalculateChecksum(uint16_t partial) const { return checksum::Checksum(Range(0, 8), partial); }

// Checksums

uint16_t PseudoHeaderChecksum(TransportProtocolNumber protocol, std::span<const uint8_t> src,
                              std::span<const uint8_t> dst, uint16_t length) {
  uint16_t s = Checksum(src, 0);
  s = Checksum(dst, s);
  const uint8_t len[2] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  s = Checksum(len, s);
  // The zero byte makes the 8-bit protocol the low half of a 16-bit word.
  const uint8_t proto[2] = {0, static_cast<uint8_t>(protocol)};
  return Checksum(proto, s);
}

uint16_t ICMPv4Checksum(const ICMPv4& h, uint16_t payload_sum) {
  auto b = h.Bytes();
  if (b.size() < 4) OutOfRange(0, 4, b.size());
  uint16_t s = Checksum(b.first(2), payload_sum);
  // Restarting at byte 4 leaves out the checksum field and keeps the 16-bit words aligned.
  return static_cast<uint16_t>(~Checksum(b.subspan(4), s));
}

uint16_t ICMPv6Checksum(const ICMPv6ChecksumParams& p) {
  auto b = p.Header.Bytes();
  if (b.size() < 4) OutOfRange(0, 4, b.size());
  // The length is the header view plus PayloadLen, so a view over the whole message goes with
  // PayloadLen 0.
  uint16_t s = PseudoHeaderChecksum(58, p.Src.AsSlice(), p.Dst.AsSlice(),
                                    static_cast<uint16_t>(b.size() + p.PayloadLen));
  s = checksum::Combine(s, p.PayloadCsum);
  s = Checksum(b.first(2), s);
  return static_cast<uint16_t>(~Checksum(b.subspan(4), s));
}

}  // namespace velkor::tun::internal::gtcpip::header
