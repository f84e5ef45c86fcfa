// Test frames: Ethernet frames built with correct checksums, and a checker
// that sums every checksum in full, independently of the rewriting code.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "appnat/packet.h"

namespace velkor::appnat::testing {

using Bytes = std::vector<uint8_t>;

inline IP Addr(const char* text) { return IP::From(*common::netip::ParseAddr(text)); }

inline std::array<uint8_t, 16> Ip(const char* text) {
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET, text, b.data()) != 1) inet_pton(AF_INET6, text, b.data());
  return b;
}

inline uint32_t FullSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i < n; i += 2) sum += i + 1 < n ? uint32_t(p[i] << 8 | p[i + 1]) : uint32_t(p[i] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

struct FrameSpec {
  bool v6 = false;
  uint8_t proto = 6;
  std::string src = "192.168.1.10", dst = "93.184.216.34";
  uint16_t sport = 40000, dport = 443;
  uint8_t flags = 0x10;        // TCP
  Bytes tcp_options;           // TCP, whole words
  Bytes payload;               // transport payload, or an ICMP body after the 8-byte header
  uint8_t icmp_type = 3;
  bool udp_no_checksum = false;  // IPv4 UDP sent with checksum 0
  size_t padding = 0;            // Ethernet padding behind the packet
  uint8_t pad_byte = 0xA5;
};

// Fills the transport (or ICMP) checksum over a built IP packet at l4.
inline void FillL4Checksum(Bytes& f, bool v6, uint8_t proto, size_t l4, size_t end) {
  size_t at = proto == 6 ? l4 + 16 : proto == 17 ? l4 + 6 : l4 + 2;
  f[at] = f[at + 1] = 0;
  uint32_t sum = 0;
  uint32_t len = uint32_t(end - l4);
  if (proto != 1) {  // IPv4 ICMP has no pseudo-header
    if (v6) {
      sum = FullSum(&f[22], 32);
    } else {
      sum = FullSum(&f[26], 8);
    }
    sum += (len >> 16) + (len & 0xFFFF) + proto;
  }
  uint16_t c = uint16_t(~FullSum(&f[l4], end - l4, sum));
  if (proto == 17 && c == 0) c = 0xFFFF;
  f[at] = uint8_t(c >> 8);
  f[at + 1] = uint8_t(c);
}

inline void FillIPv4Checksum(Bytes& f) {
  size_t ihl = size_t(f[14] & 0x0F) * 4;
  f[24] = f[25] = 0;
  uint16_t c = uint16_t(~FullSum(&f[14], ihl));
  f[24] = uint8_t(c >> 8);
  f[25] = uint8_t(c);
}

inline Bytes Build(const FrameSpec& s) {
  Bytes l4;
  if (s.proto == 6) {
    l4.assign(20 + s.tcp_options.size(), 0);
    l4[12] = uint8_t((l4.size() / 4) << 4);
    l4[13] = s.flags;
    l4[14] = 0xFF;
    l4[15] = 0xFF;
    std::copy(s.tcp_options.begin(), s.tcp_options.end(), l4.begin() + 20);
  } else if (s.proto == 17) {
    l4.assign(8, 0);
  } else {
    l4.assign(8, 0);
    l4[0] = s.icmp_type;
  }
  if (s.proto == 6 || s.proto == 17) {
    l4[0] = uint8_t(s.sport >> 8);
    l4[1] = uint8_t(s.sport);
    l4[2] = uint8_t(s.dport >> 8);
    l4[3] = uint8_t(s.dport);
  }
  l4.insert(l4.end(), s.payload.begin(), s.payload.end());
  if (s.proto == 17) {
    l4[4] = uint8_t(l4.size() >> 8);
    l4[5] = uint8_t(l4.size());
  }
  Bytes f(14, 0);
  for (int i = 0; i < 6; i++) {
    f[i] = uint8_t(0x02 + i);  // the next hop
    f[6 + i] = uint8_t(0x12 + i);
  }
  auto src = Ip(s.src.c_str()), dst = Ip(s.dst.c_str());
  size_t l4_at;
  if (!s.v6) {
    f[12] = 0x08;
    Bytes ip(20, 0);
    ip[0] = 0x45;
    size_t total = 20 + l4.size();
    ip[2] = uint8_t(total >> 8);
    ip[3] = uint8_t(total);
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;
    ip[9] = s.proto;
    std::memcpy(&ip[12], src.data(), 4);
    std::memcpy(&ip[16], dst.data(), 4);
    f.insert(f.end(), ip.begin(), ip.end());
    l4_at = 34;
  } else {
    f[12] = 0x86;
    f[13] = 0xDD;
    Bytes ip(40, 0);
    ip[0] = 0x60;
    ip[4] = uint8_t(l4.size() >> 8);
    ip[5] = uint8_t(l4.size());
    ip[6] = s.proto;
    ip[7] = 64;
    std::memcpy(&ip[8], src.data(), 16);
    std::memcpy(&ip[24], dst.data(), 16);
    f.insert(f.end(), ip.begin(), ip.end());
    l4_at = 54;
  }
  f.insert(f.end(), l4.begin(), l4.end());
  size_t end = f.size();
  if (!s.v6) FillIPv4Checksum(f);
  if (!(s.proto == 17 && s.udp_no_checksum && !s.v6)) FillL4Checksum(f, s.v6, s.proto, l4_at, end);
  f.insert(f.end(), s.padding, s.pad_byte);
  return f;
}

// Every checksum of the frame (IPv4 header; TCP, UDP, ICMP, ICMPv6) verifies
// by a full sum; an IPv4 UDP checksum of 0 counts as none. A UDP checksum of
// 0 over IPv6 fails. Frames that are not plain IPv4/IPv6 give true.
inline bool ChecksumsVerify(const Bytes& f, std::string* why = nullptr) {
  auto fail = [&](const char* w) {
    if (why) *why = w;
    return false;
  };
  if (f.size() < 34) return true;
  uint16_t ether = uint16_t(f[12] << 8 | f[13]);
  size_t l4, end;
  uint8_t proto;
  bool v6 = ether == 0x86DD;
  if (ether == 0x0800) {
    size_t ihl = size_t(f[14] & 0x0F) * 4;
    end = 14 + size_t(f[16] << 8 | f[17]);
    if (ihl < 20 || end > f.size() || 14 + ihl > end) return true;
    if (FullSum(&f[14], ihl) != 0xFFFF) return fail("ipv4 header");
    if ((uint16_t(f[20] << 8 | f[21]) & 0x3FFF) != 0) return true;
    proto = f[23];
    l4 = 14 + ihl;
  } else if (v6) {
    if (f.size() < 54) return true;
    end = 54 + size_t(f[18] << 8 | f[19]);
    if (end > f.size()) return true;
    proto = f[20];
    l4 = 54;
  } else {
    return true;
  }
  size_t len = end - l4;
  if (proto == 17) {
    if (len < 8) return true;
    uint16_t c = uint16_t(f[l4 + 6] << 8 | f[l4 + 7]);
    if (c == 0) return v6 ? fail("udp checksum 0 over ipv6") : true;
  } else if (proto == 6) {
    if (len < 20) return true;
  } else if (proto == 1 || proto == 58) {
    if (len < 8) return true;
  } else {
    return true;
  }
  uint32_t sum = 0;
  if (proto != 1) {
    sum = v6 ? FullSum(&f[22], 32) : FullSum(&f[26], 8);
    sum += uint32_t(len >> 16) + uint32_t(len & 0xFFFF) + proto;
  }
  if (FullSum(&f[l4], len, sum) != 0xFFFF) return fail("transport");
  return true;
}

}  // namespace velkor::appnat::testing
