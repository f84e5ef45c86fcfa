// Frames and static filter rules for the filter's tests: Ethernet, IPv4 and
// IPv6 frames with extension and fragment headers, and the client's 184-byte
// rule record with its parts.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "lwf/ndis/test_lists.h"
#include "lwf/records/le.h"
#include "lwf/records/records.h"

namespace velkor::lwf::testing {

using Bytes = std::vector<uint8_t>;

// ---- Frames.
inline std::array<uint8_t, 4> V4Addr(const char* s) {
  std::array<uint8_t, 4> a{};
  inet_pton(AF_INET, s, a.data());
  return a;
}
inline std::array<uint8_t, 16> V6Addr(const char* s) {
  std::array<uint8_t, 16> a{};
  inet_pton(AF_INET6, s, a.data());
  return a;
}
inline void PutBE16(uint8_t* p, uint16_t v) {
  // Network order for frame fields: 0x0800 is stored as 08 00. The rule record goes through
  // records::Put16 instead.
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// The 0x02 in the first byte marks a locally administered unicast address.
inline const ndis::Mac kSrcMac = {0x02, 0, 0, 0, 0, 0x11};
inline const ndis::Mac kDstMac = {0x02, 0, 0, 0, 0, 0x22};

inline Bytes Eth(uint16_t type, const Bytes& payload, const ndis::Mac& dst = kDstMac, const ndis::Mac& src = kSrcMac) {
  // The destination goes first on the wire. No padding or frame check sequence is added, so the
  // frame is exactly 14 bytes longer than its payload.
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  f.push_back(uint8_t(type >> 8));
  f.push_back(uint8_t(type));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
inline Bytes Udp(uint16_t sport, uint16_t dport, size_t payload = 4) {
  // The 0x5A fill survives only in the payload, because the four header fields are all overwritten
  // below.
  Bytes u(8 + payload, 0x5A);
  PutBE16(&u[0], sport);
  PutBE16(&u[2], dport);
  // The UDP length counts its own header: the default 4-byte payload gives 12.
  PutBE16(&u[4], uint16_t(u.size()));
  u[6] = u[7] = 0;
  return u;
}
inline Bytes Tcp(uint16_t sport, uint16_t dport, uint8_t flags) {
  Bytes t(20, 0);
  PutBE16(&t[0], sport);
  PutBE16(&t[2], dport);
  // The data offset sits in the high four bits: 5 words of 4 bytes, a 20-byte header with no
  // options.
  t[12] = 0x50;
  t[13] = flags;
  return t;
}
inline Bytes Icmp(uint8_t type, uint8_t code) { return {type, code, 0, 0, 0, 1, 0, 1}; }

// An IPv4 frame; `frag` is the flags and offset field.
inline Bytes V4(const char* src, const char* dst, uint8_t proto, const Bytes& l4, uint16_t frag = 0, uint16_t id = 7) {
  Bytes ip(20, 0);
  // Version 4 and a header of 5 words, so l4 starts at byte 20. The header checksum stays zero.
  ip[0] = 0x45;
  PutBE16(&ip[2], uint16_t(20 + l4.size()));
  PutBE16(&ip[4], id);
  // The low 13 bits count 8-byte units and 0x2000 means more fragments: 0x2001 is a middle
  // fragment at byte 8. Fragments of one datagram must share `id`.
  PutBE16(&ip[6], frag);
  ip[8] = 64;
  ip[9] = proto;
  auto s = V4Addr(src), d = V4Addr(dst);
  std::copy(s.begin(), s.end(), ip.begin() + 12);
  std::copy(d.begin(), d.end(), ip.begin() + 16);
  ip.insert(ip.end(), l4.begin(), l4.end());
  return Eth(0x0800, ip);
}
// An IPv6 frame: `next` is the header's next-header byte, `rest` the
// extension headers and the upper-layer header.
inline Bytes V6(const char* src, const char* dst, uint8_t next, const Bytes& rest) {
  Bytes ip(40, 0);
  ip[0] = 0x60;
  // Unlike the IPv4 total length, this leaves out the fixed 40-byte header: a 12-byte UDP datagram
  // gives 12 here and 32 in V4.
  PutBE16(&ip[4], uint16_t(rest.size()));
  ip[6] = next;
  ip[7] = 64;
  auto s = V6Addr(src), d = V6Addr(dst);
  std::copy(s.begin(), s.end(), ip.begin() + 8);
  std::copy(d.begin(), d.end(), ip.begin() + 24);
  ip.insert(ip.end(), rest.begin(), rest.end());
  return Eth(0x86DD, ip);
}
// An 8-byte extension header (hop-by-hop, routing, destination options).
inline Bytes Ext(uint8_t next) { return {next, 0, 0, 0, 0, 0, 0, 0}; }
inline Bytes Frag6(uint8_t next, uint16_t offset, bool more, uint32_t id = 9) {
  Bytes f(8, 0);
  f[0] = next;
  // `offset` is in 8-byte units and sits above three low bits: offset 2 with more set gives
  // 0x0011, which is byte 16. Values above 8191 lose their top bits.
  PutBE16(&f[2], uint16_t(offset << 3 | (more ? 1 : 0)));
  records::Put32(&f[4], id);
  return f;
}
inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- Rules (the client's 184-byte record).
struct Rule {
  // Starts all zero, so the valid word flags no layer until a setter adds one. Most setters return
  // the rule so that calls can be chained.
  std::array<uint8_t, records::kStaticFilterSize> b{};
  Rule(uint32_t action = 1, uint32_t direction = 3) {
    records::Put32(&b[records::kSfDirection], direction);
    records::Put32(&b[records::kSfAction], action);
  }
  uint32_t Valid() const { return records::Get32(&b[records::kSfValid]); }
  Rule& AddValid(uint32_t v) {
    // Bits are added, not replaced, so layers combine in any order: Link, Net and Tr together
    // leave 1 | 2 | 4 = 7.
    records::Put32(&b[records::kSfValid], Valid() | v);
    return *this;
  }
  Rule& Adapter(uint64_t h) {
    records::Put64(&b[records::kSfAdapter], h);
    return *this;
  }
  Rule& Link(uint32_t valid, const ndis::Mac& src, const ndis::Mac& dst, uint16_t type) {
    AddValid(1);
    uint8_t* e = &b[records::kSfDataLink];
    records::Put32(e, 1);
    // `valid` is stored as given, while both addresses and the type are written whatever it says.
    records::Put32(e + records::kEthValid, valid);
    std::copy(src.begin(), src.end(), e + records::kEthSource);
    std::copy(dst.begin(), dst.end(), e + records::kEthDest);
    records::Put16(e + records::kEthProtocol, type);
    return *this;
  }
  // Flags the network layer and returns the start of its union. The IPv4 and IPv6 forms share that
  // union and one selector, so a rule can hold only one of them; a later call with the other
  // selector changes the form but leaves the old bytes.
  uint8_t* Net(uint32_t selector) {
    AddValid(2);
    records::Put32(&b[records::kSfNetwork], selector);
    return &b[records::kSfNetwork + records::kNetUnion];
  }
  // Side 1 source, 2 destination; type 1 subnet (a, b = ip, mask), 2 range.
  Rule& V4(uint32_t side, uint32_t type, const char* a, const char* bb) {
    uint8_t* n = Net(1);
    // Sides accumulate: a call for 1 and a call for 2 leave 3. Give one side per call, since a
    // value of 3 would set both bits but fill only the destination.
    records::Put32(n, records::Get32(n) | side);
    uint8_t* x = n + (side == 1 ? records::kV4Source : records::kV4Dest);
    records::Put32(x, type);
    auto p = V4Addr(a), q = V4Addr(bb);
    // A type word comes first, then two 4-byte addresses at 4 and 8; in the IPv6 form they are 16
    // bytes each, at 4 and 20.
    std::copy(p.begin(), p.end(), x + 4);
    std::copy(q.begin(), q.end(), x + 8);
    return *this;
  }
  Rule& V6(uint32_t side, uint32_t type, const char* a, const char* bb) {
    uint8_t* n = Net(2);
    records::Put32(n, records::Get32(n) | side);
    uint8_t* x = n + (side == 1 ? records::kV6Source : records::kV6Dest);
    records::Put32(x, type);
    auto p = V6Addr(a), q = V6Addr(bb);
    std::copy(p.begin(), p.end(), x + 4);
    std::copy(q.begin(), q.end(), x + 20);
    return *this;
  }
  // The selector must match the address setters used on the same rule, 1 with V4 and 2 with V6, or
  // Net switches the form under them.
  Rule& Proto(uint32_t selector, uint8_t proto) {
    uint8_t* n = Net(selector);
    records::Put32(n, records::Get32(n) | 4);
    n[selector == 1 ? records::kV4Protocol : records::kV6Protocol] = proto;
    return *this;
  }
  // Works like Net for the transport layer: the port and flag setters use selector 1, the ICMP
  // setters 2, and the last call decides.
  uint8_t* Tr(uint32_t selector) {
    AddValid(4);
    records::Put32(&b[records::kSfTransport], selector);
    return &b[records::kSfTransport + records::kTrUnion];
  }
  Rule& SrcPorts(uint16_t lo, uint16_t hi) {
    uint8_t* t = Tr(1);
    // Under selector 1 the bits are 1 source ports, 2 destination ports and 4 TCP flags, so all
    // three setters together leave 7. For a single port pass it as both bounds.
    records::Put32(t, records::Get32(t) | 1);
    records::Put16(t + records::kTuSource, lo);
    records::Put16(t + records::kTuSource + 2, hi);
    return *this;
  }
  Rule& DstPorts(uint16_t lo, uint16_t hi) {
    uint8_t* t = Tr(1);
    records::Put32(t, records::Get32(t) | 2);
    records::Put16(t + records::kTuDest, lo);
    records::Put16(t + records::kTuDest + 2, hi);
    return *this;
  }
  Rule& TcpFlags(uint8_t flags) {
    uint8_t* t = Tr(1);
    records::Put32(t, records::Get32(t) | 4);
    t[records::kTuFlags] = flags;
    return *this;
  }
  Rule& IcmpType(uint8_t lo, uint8_t hi) {
    uint8_t* t = Tr(2);
    // The same bits mean something else under selector 2: 1 is the type range and 2 the code
    // range.
    records::Put32(t, records::Get32(t) | 1);
    t[records::kIcType] = lo;
    t[records::kIcType + 1] = hi;
    return *this;
  }
  Rule& IcmpCode(uint8_t lo, uint8_t hi) {
    uint8_t* t = Tr(2);
    records::Put32(t, records::Get32(t) | 2);
    t[records::kIcCode] = lo;
    t[records::kIcCode + 1] = hi;
    return *this;
  }
  // `off` is a byte offset into the record, and eight bytes are read from it.
  uint64_t Counter(size_t off) const { return records::Get64(&b[off]); }
};

}  // namespace velkor::lwf::testing
