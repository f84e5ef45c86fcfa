// Parsing and in-place rewriting of whole Ethernet frames for the
// per-application NAT table: checked offsets once in Parse (or ICMPError),
// then address, port and MSS changes with incremental checksum updates. The
// frame belongs to the caller; nothing here keeps it or changes its length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/netip/addr.h"

namespace velkor::appnat {

// An IP address as the frame holds it: IPv4 in the first 4 bytes.
struct IP {
  bool v6 = false;
  std::array<uint8_t, 16> b{};

  std::span<const uint8_t> Bytes() const { return {b.data(), v6 ? size_t(16) : size_t(4)}; }
  bool operator==(const IP& o) const {
    uint64_t x[2], y[2];  // two word compares where the array's == called memcmp
    std::memcpy(x, b.data(), 16);
    std::memcpy(y, o.b.data(), 16);
    return v6 == o.v6 && x[0] == y[0] && x[1] == y[1];
  }
  static IP From(const common::netip::Addr& a);  // IPv4-mapped addresses become IPv4
  common::netip::Addr Addr() const;
};

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline constexpr uint8_t kTCPFin = 0x01;
inline constexpr uint8_t kTCPSyn = 0x02;
inline constexpr uint8_t kTCPRst = 0x04;
inline constexpr uint8_t kTCPAck = 0x10;

// The parsed view of one frame.
struct Pkt {
  std::span<uint8_t> buf;
  bool ipv6 = false;
  size_t l3 = 14;
  size_t l4 = 0;
  size_t end = 0;  // past the IP packet; padding behind it is never touched
  uint8_t proto = 0;
  IP src, dst;
  uint16_t sport = 0, dport = 0;  // TCP and UDP only
  uint8_t tcpFlags = 0;           // TCP only
};

// True when the frame is untagged IPv4 (not a fragment) or IPv6 (no
// extension header) carrying TCP, UDP, ICMP or ICMPv6 with whole headers;
// out is filled then (and holds nothing useful otherwise).
bool Parse(std::span<uint8_t> frame, Pkt& out);

// Not unspecified, loopback, multicast, link-local or 255.255.255.255
// (private ranges count).
bool GlobalUnicast(const IP& a);
// Global unicast and not private (10/8, 172.16/12, 192.168/16, fc00::/7).
bool Public(const IP& a);

enum class End { Src, Dst };

// Address first, then port; both keep the IPv4 header and TCP/UDP checksums
// right. The address keeps its family.
void SetAddr(Pkt& p, End which, const IP& addr);
void SetPort(Pkt& p, End which, uint16_t port);
void SetSrc(Pkt& p, const IP& addr, uint16_t port);
void SetDst(Pkt& p, const IP& addr, uint16_t port);

// One end's rewrite of every frame of a flow in one direction, worked out
// once: the address and port the frames get and the checksum adjustments
// from the values they carry (the flow's key) to those. Applied, it gives the
// same bytes as SetSrc or SetDst, for a few word operations per frame.
struct PlannedRewrite {
  IP addr;
  uint16_t port = 0;
  bool addr_changes = false, port_changes = false;
  uint16_t ip_sum = 0;  // folded sum of the old address words' complements and the new words
  uint16_t l4_sum = 0;  // the same over the address and port words
};
PlannedRewrite PlanRewrite(const IP& from, uint16_t from_port, const IP& to, uint16_t to_port);
// For a frame whose end holds the plan's old address and port. Inline: it
// runs for every translated frame.
inline void ApplyRewrite(Pkt& p, End which, const PlannedRewrite& r);

// MTU minus the IP and TCP headers (40 or 60); 0 for an MTU of 0 or less.
uint16_t MssFor(int mtu, bool ipv6);
// Lowers the MSS option of a SYN or SYN-ACK to mss; never adds one.
void ClampMSS(Pkt& p, uint16_t mss);

// The packet an ICMP or ICMPv6 error quotes.
struct Quoted {
  size_t ip = 0;  // its IP header
  size_t l4 = 0;  // its transport header
  uint8_t proto = 0;
  IP src, dst;
  uint16_t sport = 0, dport = 0;
};
// Destination unreachable and time exceeded (and ICMPv6 packet too big)
// quoting a TCP or UDP packet with its ports.
bool ICMPError(const Pkt& p, Quoted& q);
// Gives the error back to the program: outer destination and quoted source
// become addr, the quoted source port becomes port; the ICMP checksum is
// summed afresh.
void RewriteICMPError(Pkt& p, const IP& addr, uint16_t port, const Quoted& q);

// RFC 1624 eqn. 3 on the 16-bit checksum at off: from the old bytes to the
// new ones (whole words).
void AdjustAt(std::span<uint8_t> frame, size_t off, std::span<const uint8_t> old_bytes,
              std::span<const uint8_t> new_bytes);

namespace detail {

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
// RFC 1624 eqn. 3 with the words' part summed beforehand: folding is
// associative here, so one addition gives what a step per word gives.
inline void AddAt(uint8_t* field, uint16_t sum) {
  uint32_t v = uint32_t(uint16_t(~Get16(field))) + sum;
  v = (v & 0xFFFF) + (v >> 16);
  v = (v & 0xFFFF) + (v >> 16);
  Put16(field, uint16_t(~v));
}

}  // namespace detail

inline void ApplyRewrite(Pkt& p, End which, const PlannedRewrite& r) {
  uint8_t* f = p.buf.data();
  const bool src = which == End::Src;
  if (r.addr_changes) {
    if (p.ipv6) {
      std::memcpy(f + p.l3 + (src ? 8 : 24), r.addr.b.data(), 16);
    } else {
      detail::AddAt(f + p.l3 + 10, r.ip_sum);
      std::memcpy(f + p.l3 + (src ? 12 : 16), r.addr.b.data(), 4);
    }
    (src ? p.src : p.dst) = r.addr;
  }
  if (!r.addr_changes && !r.port_changes) return;
  // The transport checksum, when there is one to keep (an IPv4 UDP datagram
  // sent with 0 has none); a UDP result of 0 is sent as 0xFFFF, its equal.
  size_t c = p.proto == kProtoTCP ? p.l4 + 16 : p.proto == kProtoUDP ? p.l4 + 6 : 0;
  if (c && p.proto == kProtoUDP && !p.ipv6 && detail::Get16(f + c) == 0) c = 0;
  if (c) {
    detail::AddAt(f + c, r.l4_sum);
    if (p.proto == kProtoUDP && detail::Get16(f + c) == 0) detail::Put16(f + c, 0xFFFF);
  }
  if (r.port_changes) {
    detail::Put16(f + p.l4 + (src ? 0 : 2), r.port);
    (src ? p.sport : p.dport) = r.port;
  }
}

}  // namespace velkor::appnat
