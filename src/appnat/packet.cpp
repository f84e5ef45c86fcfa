/*
 * Turns an Ethernet frame into offsets and cached fields, then changes addresses, ports and the
 * TCP MSS inside the caller's buffer. Parse has to succeed first: it checks the lengths, and the
 * later functions index the buffer through its offsets. The setters change the frame and the
 * cached fields together, because the next change is judged against the cached values. For ICMP
 * errors, ICMPError locates the quoted packet and RewriteICMPError relies on the offsets it found.
 * PlanRewrite does the checksum arithmetic for a flow ahead of time, so that it need not be
 * repeated per frame.
 */
#include "appnat/packet.h"

#include <cstring>

namespace velkor::appnat {

namespace {

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Adds the carries back in, as one's complement sums require. One pass can carry again, hence the
// loop: 0x1FFFF becomes 0x10000, then 1.
uint32_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

uint32_t SumWords(const uint8_t* p, size_t n, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < n; i += 2) sum += Get16(p + i);
  // An odd last byte counts as the high half of a word padded with zero.
  if (i < n) sum += uint32_t(p[i]) << 8;
  return Fold(sum);
}

// The transport checksum's offset, or 0 when there is none to keep.
size_t L4Checksum(const Pkt& p) {
  // A real offset is at least 34 after Parse, which leaves 0 free to mean none.
  if (p.proto == kProtoTCP) return p.l4 + 16;
  if (p.proto == kProtoUDP) {
    if (!p.ipv6 && Get16(p.buf.data() + p.l4 + 6) == 0) return 0;  // sent without one
    return p.l4 + 6;
  }
  // ICMP and ICMPv6 get no incremental update; RewriteICMPError sums their checksum afresh after
  // its address change.
  return 0;
}

// The transport checksum's update. A UDP result of 0 would read as "no
// checksum" (and is invalid over IPv6): it is sent as 0xFFFF, its equal.
void AdjustL4(Pkt& p, size_t at, std::span<const uint8_t> old_bytes, std::span<const uint8_t> new_bytes) {
  AdjustAt(p.buf, at, old_bytes, new_bytes);
  if (p.proto == kProtoUDP && Get16(p.buf.data() + at) == 0) Put16(p.buf.data() + at, 0xFFFF);
}

void ReadIP(const uint8_t* p, bool v6, IP& a) {
  a.v6 = v6;
  // IP's comparison reads all 16 bytes, so the 12 behind an IPv4 address must be zero.
  a.b = {};
  std::memcpy(a.b.data(), p, v6 ? 16 : 4);
}

IP ReadIP(const uint8_t* p, bool v6) {
  IP a;
  ReadIP(p, v6, a);
  return a;
}

}  // namespace

IP IP::From(const common::netip::Addr& a) {
  IP out;
  common::netip::Addr u = a.Unmap();
  if (u.Is4()) {
    auto b4 = u.As4();
    std::memcpy(out.b.data(), b4.data(), 4);
  } else {
    out.v6 = true;
    out.b = u.As16();
  }
  return out;
}

common::netip::Addr IP::Addr() const {
  if (v6) return common::netip::Addr::From16(b);
  return common::netip::Addr::From4({b[0], b[1], b[2], b[3]});
}

bool Parse(std::span<uint8_t> frame, Pkt& out) {
  const size_t n = frame.size();
  // 14 bytes of Ethernet and 20 of IPv4 header; the IPv6 branch tests for its longer header
  // itself.
  if (n < 34) return false;
  const uint8_t* f = frame.data();
  uint16_t ether = Get16(f + 12);
  // Filled in place, field by field: whole-struct copies through the stack
  // stalled on store forwarding.
  Pkt& p = out;
  p.buf = frame;
  p.ipv6 = false;
  p.l3 = 14;
  p.l4 = p.end = 0;
  p.proto = 0;
  p.sport = p.dport = 0;
  p.tcpFlags = 0;
  if (ether == 0x0800) {
    if ((f[14] >> 4) != 4) return false;
    size_t ihl = size_t(f[14] & 0x0F) * 4;
    if (ihl < 20 || ihl > n - 14) return false;
    // The mask covers the more-fragments bit and the 13-bit offset, so a packet with only
    // don't-fragment (0x4000) set passes.
    if ((Get16(f + 20) & 0x3FFF) != 0) return false;  // a fragment
    size_t total = Get16(f + 16);
    if (total < ihl || total > n - 14) return false;
    p.proto = f[23];
    ReadIP(f + 26, false, p.src);
    ReadIP(f + 30, false, p.dst);
    p.l4 = 14 + ihl;
    // Taken from the IP length and not the frame size, so that Ethernet padding stays out of
    // length checks and checksums.
    p.end = 14 + total;
  } else if (ether == 0x86DD) {
    if (n - 14 < 40 || (f[14] >> 4) != 6) return false;
    p.ipv6 = true;
    p.proto = f[20];
    ReadIP(f + 22, true, p.src);
    ReadIP(f + 38, true, p.dst);
    p.l4 = 54;
    p.end = 54 + size_t(Get16(f + 18));
    if (p.end > n) return false;
  } else {
    return false;
  }
  // Cannot wrap: total is at least ihl for IPv4, and the IPv6 end starts from 54.
  size_t avail = p.end - p.l4;
  switch (p.proto) {
    case kProtoTCP:
      if (avail < 20) return false;
      p.tcpFlags = f[p.l4 + 13];
      [[fallthrough]];
    case kProtoUDP:
      if (avail < 8) return false;
      p.sport = Get16(f + p.l4);
      p.dport = Get16(f + p.l4 + 2);
      break;
    case kProtoICMP:
    case kProtoICMPv6:
      if (avail < 8) return false;
      break;
    default:
      return false;
  }
  return true;
}

bool GlobalUnicast(const IP& a) {
  const auto& b = a.b;
  if (!a.v6) {
    uint32_t v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    if (v == 0 || v == 0xFFFFFFFFu) return false;           // unspecified, limited broadcast
    if (b[0] == 127 || (b[0] & 0xF0) == 224) return false;  // loopback, multicast
    return !(b[0] == 169 && b[1] == 254);                   // link-local
  }
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b.data(), kMapped.data(), 12) == 0) {  // reads as its IPv4 address
    IP v4;
    // v4.v6 keeps its default of false, so the recursion takes the IPv4 branch and goes one level
    // deep.
    std::memcpy(v4.b.data(), b.data() + 12, 4);
    return GlobalUnicast(v4);
  }
  static constexpr std::array<uint8_t, 16> kZero{};
  std::array<uint8_t, 16> lo{};
  lo[15] = 1;
  if (b == kZero || b == lo) return false;
  if (b[0] == 0xFF) return false;                         // multicast
  return !(b[0] == 0xFE && (b[1] & 0xC0) == 0x80);        // link-local
}

bool Public(const IP& a) {
  if (!GlobalUnicast(a)) return false;
  const uint8_t* b = a.b.data();
  if (a.v6 && std::memcmp(b, "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) == 0) b += 12;  // mapped
  else if (a.v6) return (b[0] & 0xFE) != 0xFC;                                    // unique local
  return !(b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168));
}

void AdjustAt(std::span<uint8_t> frame, size_t off, std::span<const uint8_t> old_bytes,
              std::span<const uint8_t> new_bytes) {
  if (off + 2 > frame.size()) return;
  uint8_t* field = frame.data() + off;
  // Worked example: checksum 0x1234 with a word going from 0x1000 to 0x2000 sums 0xEDCB + 0xEFFF +
  // 0x2000 = 0x1FDCA, folds to 0xFDCB and is stored as 0x0234.
  uint32_t sum = uint16_t(~Get16(field));
  for (size_t i = 0; i + 1 < old_bytes.size(); i += 2) sum += uint16_t(~Get16(old_bytes.data() + i));
  for (size_t i = 0; i + 1 < new_bytes.size(); i += 2) sum += Get16(new_bytes.data() + i);
  Put16(field, uint16_t(~Fold(sum)));
}

void SetAddr(Pkt& p, End which, const IP& addr) {
  IP& cur = which == End::Src ? p.src : p.dst;
  if (cur == addr) return;
  size_t at = p.ipv6 ? p.l3 + (which == End::Src ? 8 : 24) : p.l3 + (which == End::Src ? 12 : 16);
  std::span<const uint8_t> old_bytes{p.buf.data() + at, p.ipv6 ? size_t(16) : size_t(4)};
  std::array<uint8_t, 16> saved{};
  std::memcpy(saved.data(), old_bytes.data(), old_bytes.size());
  std::span<const uint8_t> old_copy{saved.data(), old_bytes.size()};
  // Only IPv4 has a header checksum. The address also counts in the TCP or UDP pseudo-header, so
  // the transport checksum below takes the same change.
  if (!p.ipv6) AdjustAt(p.buf, p.l3 + 10, old_copy, addr.Bytes());
  if (size_t c = L4Checksum(p)) AdjustL4(p, c, old_copy, addr.Bytes());
  std::memcpy(p.buf.data() + at, addr.Bytes().data(), addr.Bytes().size());
  cur = addr;
}

// Expects TCP or UDP: the write at l4 does not look at the protocol, and in ICMP those bytes are
// the type and code.
void SetPort(Pkt& p, End which, uint16_t port) {
  uint16_t& cur = which == End::Src ? p.sport : p.dport;
  if (cur == port) return;
  uint8_t old_bytes[2], new_bytes[2];
  Put16(old_bytes, cur);
  Put16(new_bytes, port);
  if (size_t c = L4Checksum(p)) AdjustL4(p, c, old_bytes, new_bytes);
  Put16(p.buf.data() + p.l4 + (which == End::Src ? 0 : 2), port);
  // The next SetPort takes its old bytes from this field, so it must match the frame or the
  // checksum would drift.
  cur = port;
}

void SetSrc(Pkt& p, const IP& addr, uint16_t port) {
  SetAddr(p, End::Src, addr);
  SetPort(p, End::Src, port);
}

void SetDst(Pkt& p, const IP& addr, uint16_t port) {
  SetAddr(p, End::Dst, addr);
  SetPort(p, End::Dst, port);
}

namespace {

// The same terms as in AdjustAt but without the checksum field, so the result can be added to any
// frame of the flow. Port 443 to 8443 gives 0xFE44 + 0x20FB, folded to 0x1F40, which is the
// difference of 8000.
uint32_t SumComplements(std::span<const uint8_t> old_bytes, std::span<const uint8_t> new_bytes, uint32_t sum) {
  for (size_t i = 0; i + 1 < old_bytes.size(); i += 2) sum += uint16_t(~Get16(old_bytes.data() + i));
  for (size_t i = 0; i + 1 < new_bytes.size(); i += 2) sum += Get16(new_bytes.data() + i);
  return Fold(sum);
}

}  // namespace

PlannedRewrite PlanRewrite(const IP& from, uint16_t from_port, const IP& to, uint16_t to_port) {
  PlannedRewrite r;
  r.addr = to;
  r.port = to_port;
  r.addr_changes = !(from == to);
  r.port_changes = from_port != to_port;
  uint32_t l4 = 0;
  if (r.addr_changes) {
    r.ip_sum = uint16_t(SumComplements(from.Bytes(), to.Bytes(), 0));
    // The transport sum starts from the address part and then takes the ports; ip_sum stays
    // without them because the IPv4 header checksum does not cover ports.
    l4 = r.ip_sum;
  }
  if (r.port_changes) {
    uint8_t old_bytes[2], new_bytes[2];
    Put16(old_bytes, from_port);
    Put16(new_bytes, to_port);
    l4 = SumComplements(old_bytes, new_bytes, l4);
  }
  r.l4_sum = uint16_t(l4);
  return r;
}

uint16_t MssFor(int mtu, bool ipv6) {
  if (mtu <= 0) return 0;
  // An MTU of 1280 gives 1240 for IPv4 and 1220 for IPv6. An MTU no larger than the headers gives
  // 0, which ClampMSS takes as leave alone.
  int mss = mtu - (ipv6 ? 60 : 40);
  return mss > 0 ? uint16_t(mss > 0xFFFF ? 0xFFFF : mss) : 0;
}

void ClampMSS(Pkt& p, uint16_t mss) {
  if (p.proto != kProtoTCP || !(p.tcpFlags & kTCPSyn) || mss == 0) return;
  uint8_t* t = p.buf.data() + p.l4;
  size_t hlen = size_t(t[12] >> 4) * 4;
  // Parse only made sure of the 20 fixed bytes, so the length the header claims is checked here
  // before the options are walked.
  if (hlen < 20 || hlen > p.end - p.l4) return;
  size_t i = 20;
  while (i < hlen) {
    uint8_t kind = t[i];
    if (kind == 0) return;
    if (kind == 1) {
      i++;
      continue;
    }
    if (i + 1 >= hlen) return;
    size_t len = t[i + 1];
    // A length below 2 would not get past the option's own two bytes, and 0 would loop forever.
    if (len < 2 || i + len > hlen) return;
    if (kind == 2 && len == 4) {
      uint16_t cur = Get16(t + i + 2);
      if (cur <= mss) return;
      uint8_t new_bytes[2];
      Put16(new_bytes, mss);
      uint8_t old_bytes[2] = {t[i + 2], t[i + 3]};
      AdjustAt(p.buf, p.l4 + 16, old_bytes, new_bytes);
      Put16(t + i + 2, mss);
      return;
    }
    i += len;
  }
}

bool ICMPError(const Pkt& p, Quoted& q) {
  const uint8_t* f = p.buf.data();
  uint8_t type = f[p.l4];
  if (!p.ipv6 && !(p.proto == kProtoICMP && (type == 3 || type == 11))) return false;
  if (p.ipv6 && !(p.proto == kProtoICMPv6 && (type == 1 || type == 2 || type == 3))) return false;
  size_t at = p.l4 + 8;
  // Cannot wrap, since Parse required 8 bytes behind l4 for both ICMP protocols.
  size_t n = p.end - at;
  Quoted out;
  out.ip = at;
  if (p.ipv6) {
    // The 40-byte IPv6 header plus the first 8 transport bytes, which hold the ports.
    if (n < 48) return false;
    out.proto = f[at + 6];
    out.src = ReadIP(f + at + 8, true);
    out.dst = ReadIP(f + at + 24, true);
    out.l4 = at + 40;
  } else {
    if (n < 20) return false;
    size_t ihl = size_t(f[at] & 0x0F) * 4;
    // Leaves 8 transport bytes behind the quoted header: a 28-byte quote passes with ihl 20 and
    // fails with 24.
    if (ihl < 20 || ihl > n - 8) return false;
    out.proto = f[at + 9];
    out.src = ReadIP(f + at + 12, false);
    out.dst = ReadIP(f + at + 16, false);
    out.l4 = at + ihl;
  }
  if (out.proto != kProtoTCP && out.proto != kProtoUDP) return false;
  out.sport = Get16(f + out.l4);
  out.dport = Get16(f + out.l4 + 2);
  // Written only on success, so a false return leaves the caller's q as it was.
  q = out;
  return true;
}

void RewriteICMPError(Pkt& p, const IP& addr, uint16_t port, const Quoted& q) {
  // Comes before the summing below, because the ICMPv6 pseudo-header includes the new destination.
  SetAddr(p, End::Dst, addr);
  uint8_t* f = p.buf.data();
  if (p.ipv6) {
    std::memcpy(f + q.ip + 8, addr.b.data(), 16);
  } else {
    // The quoted IPv4 header carries its own checksum, adjusted from q.src, the address still in
    // the quote at this point.
    AdjustAt(p.buf, q.ip + 10, q.src.Bytes(), addr.Bytes());
    std::memcpy(f + q.ip + 12, addr.b.data(), 4);
  }
  Put16(f + q.l4, port);
  // The sum below runs over this field too, so it has to be zero first.
  Put16(f + p.l4 + 2, 0);
  uint32_t sum = 0;
  if (p.ipv6) {
    sum = SumWords(f + p.l3 + 8, 32, sum);  // source and destination
    uint32_t len = uint32_t(p.end - p.l4);
    sum += (len >> 16) + (len & 0xFFFF) + kProtoICMPv6;
  }
  sum = SumWords(f + p.l4, p.end - p.l4, sum);
  Put16(f + p.l4 + 2, uint16_t(~Fold(sum)));
}

}  // namespace velkor::appnat
