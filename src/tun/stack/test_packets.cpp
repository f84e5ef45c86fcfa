/*
 * Builds raw IPv4 and IPv6 packets byte by byte and takes packets apart again for checking. A
 * transport message comes first, from UDPDatagram or EchoRequest, and IPPacket then wraps it; the
 * addresses given to both must match, because the UDP and ICMPv6 checksums cover them. The
 * checksums share one scheme: Sum adds 16-bit big-endian words into a wide total, Fold brings the
 * carries back in, and the complement is stored. Checking reverses this, since a message summed
 * with its stored checksum folds to 0xFFFF.
 */
#include "tun/stack/test_packets.h"

namespace velkor::tun::stack::testing {

namespace {

// Passing an earlier total as s chains several pieces into one sum. Only the last piece may have
// an odd length, because its final byte is padded as the high half of a word.
uint32_t Sum(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) s += uint32_t(p[n - 1]) << 8;
  return s;
}
// One pass may not be enough: 0x1FFFF becomes 0x10000, and only the second pass gives 1.
uint16_t Fold(uint32_t s) {
  while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}
uint32_t Pseudo(uint8_t proto, const Address& src, const Address& dst, size_t len) {
  uint32_t s = Sum(src.AsSlice().data(), src.AsSlice().size());
  s = Sum(dst.AsSlice().data(), dst.AsSlice().size(), s);
  return s + proto + uint32_t(len);
}
void Put16(Bytes& b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}

}  // namespace

Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t x[4] = {a, b, c, d};
  return internal::gtcpip::AddrFrom4(x);
}

// Groups are written in order from the front, so a list shorter than 8 leaves the trailing bytes
// zero.
Address V6(std::initializer_list<uint16_t> groups) {
  uint8_t x[16] = {};
  size_t i = 0;
  for (uint16_t g : groups) {
    x[i++] = static_cast<uint8_t>(g >> 8);
    x[i++] = static_cast<uint8_t>(g);
  }
  return internal::gtcpip::AddrFrom16(x);
}

// The family follows from src alone, and any length other than 4 gives an IPv6 packet, so dst must
// be of the same family.
Bytes IPPacket(const IPSpec& s, const Bytes& payload) {
  Bytes b;
  if (s.src.Len() == 4) {
    size_t hl = 20 + s.ipv4_options.size();
    b.assign(hl, 0);
    // The low half counts the header in 32-bit words: 20 bytes give 0x45, and 4 bytes of options
    // give 0x46.
    b[0] = static_cast<uint8_t>(0x40 | hl / 4);
    Put16(b, 2, static_cast<uint16_t>(hl + payload.size()));
    Put16(b, 4, s.id);
    // Offsets go out in units of 8 bytes, so frag_offset should be a multiple of 8. Flags 1 with
    // offset 1480 gives 0x2000 | 185 = 0x20B9.
    Put16(b, 6, static_cast<uint16_t>(s.flags << 13 | s.frag_offset / 8));
    b[8] = s.ttl;
    b[9] = s.proto;
    std::copy(s.src.AsSlice().begin(), s.src.AsSlice().end(), b.begin() + 12);
    std::copy(s.dst.AsSlice().begin(), s.dst.AsSlice().end(), b.begin() + 16);
    std::copy(s.ipv4_options.begin(), s.ipv4_options.end(), b.begin() + 20);
    // Runs last because it covers the whole header, options included, while its own field is still
    // zero.
    Put16(b, 10, static_cast<uint16_t>(~Fold(Sum(b.data(), hl))));
  } else {
    b.assign(40, 0);
    b[0] = 0x60;
    // Unlike the IPv4 total length, this leaves out the fixed 40-byte header but counts the
    // extension headers.
    Put16(b, 4, static_cast<uint16_t>(s.ipv6_ext.size() + payload.size()));
    b[6] = s.use_ipv6_first_next ? s.ipv6_first_next : s.proto;
    b[7] = s.ttl;
    std::copy(s.src.AsSlice().begin(), s.src.AsSlice().end(), b.begin() + 8);
    std::copy(s.dst.AsSlice().begin(), s.dst.AsSlice().end(), b.begin() + 24);
    b.insert(b.end(), s.ipv6_ext.begin(), s.ipv6_ext.end());
  }
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes UDPDatagram(const Address& src, const Address& dst, uint16_t sport, uint16_t dport,
                  const Bytes& data) {
  Bytes u(8);
  Put16(u, 0, sport);
  Put16(u, 2, dport);
  Put16(u, 4, static_cast<uint16_t>(8 + data.size()));
  u.insert(u.end(), data.begin(), data.end());
  uint16_t c = static_cast<uint16_t>(~Fold(Sum(u.data(), u.size(), Pseudo(17, src, dst, u.size()))));
  // A computed 0 would read as "no checksum" in UDP, so its other ones' complement form is stored.
  Put16(u, 6, c == 0 ? 0xFFFF : c);
  return u;
}

Bytes EchoRequest(const Address& src, const Address& dst, uint16_t ident, uint16_t seq,
                  const Bytes& data) {
  bool v6 = src.Len() == 16;
  Bytes m(8);
  m[0] = v6 ? 128 : 8;
  Put16(m, 4, ident);
  Put16(m, 6, seq);
  m.insert(m.end(), data.begin(), data.end());
  // ICMPv6 sums a pseudo-header with next header 58; ICMPv4 covers the message alone.
  uint32_t s = v6 ? Pseudo(58, src, dst, m.size()) : 0;
  Put16(m, 2, static_cast<uint16_t>(~Fold(Sum(m.data(), m.size(), s))));
  return m;
}

bool TransportChecksumOK(uint8_t proto, const Address& src, const Address& dst, const Bytes& msg) {
  uint32_t s = (proto == 1) ? 0 : Pseudo(proto, src, dst, msg.size());
  return Fold(Sum(msg.data(), msg.size(), s)) == 0xFFFF;
}

// Input that is too short or of another version keeps the default fields; only version is set when
// there is at least one byte.
Parsed Parse(const Bytes& ip) {
  Parsed p;
  if (ip.empty()) return p;
  p.version = ip[0] >> 4;
  if (p.version == 4 && ip.size() >= 20) {
    size_t hl = (ip[0] & 15) * 4;
    p.src = internal::gtcpip::Address::FromBytes({ip.data() + 12, 4});
    p.dst = internal::gtcpip::Address::FromBytes({ip.data() + 16, 4});
    p.proto = ip[9];
    p.ttl = ip[8];
    p.ipv4_id = static_cast<uint16_t>(ip[4] << 8 | ip[5]);
    p.ipv4_flags = ip[6] >> 5;
    // The inverse of the encoding in IPPacket: 0x20B9 gives flags 1 and 185 * 8 = 1480.
    p.ipv4_frag_offset = static_cast<uint16_t>(((ip[6] & 0x1F) << 8 | ip[7]) * 8);
    p.ipv4_checksum_ok = Fold(Sum(ip.data(), hl)) == 0xFFFF;
    p.payload.assign(ip.begin() + hl, ip.end());
  } else if (p.version == 6 && ip.size() >= 40) {
    p.src = internal::gtcpip::Address::FromBytes({ip.data() + 8, 16});
    p.dst = internal::gtcpip::Address::FromBytes({ip.data() + 24, 16});
    p.proto = ip[6];
    p.ttl = ip[7];
    // Extension headers stay at the front of the payload, and proto is then the type of the first
    // one. IPv4 options, by contrast, are skipped.
    p.payload.assign(ip.begin() + 40, ip.end());
  }
  return p;
}

}  // namespace velkor::tun::stack::testing
