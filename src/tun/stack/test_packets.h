// Test helpers: raw IPv4/IPv6 packets built by hand (independently of the
// stack's own output path) and a parser for what the stack sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tun/internal/gtcpip/address.h"

namespace velkor::tun::stack::testing {

using Bytes = std::vector<uint8_t>;
using internal::gtcpip::Address;

Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
Address V6(std::initializer_list<uint16_t> groups);  // 8 groups

struct IPSpec {
  Address src, dst;
  uint8_t proto = 17;
  uint8_t ttl = 64;
  uint16_t id = 1;
  uint8_t flags = 0;        // IPv4 flags (1 = more fragments)
  uint16_t frag_offset = 0;  // IPv4, bytes
  Bytes ipv4_options;        // multiple of 4
  Bytes ipv6_ext;            // raw extension headers; first_next names the first
  uint8_t ipv6_first_next = 0;
  bool use_ipv6_first_next = false;
};

// An IP packet around payload, with a correct IPv4 header checksum.
Bytes IPPacket(const IPSpec& s, const Bytes& payload);
// A UDP datagram (header + data) with a correct checksum for src/dst.
Bytes UDPDatagram(const Address& src, const Address& dst, uint16_t sport, uint16_t dport,
                  const Bytes& data);
// An ICMP (v4 or v6 by address length) echo request with a correct checksum.
Bytes EchoRequest(const Address& src, const Address& dst, uint16_t ident, uint16_t seq,
                  const Bytes& data);

// Whole RFC 1071 check of a transport message over its pseudo-header.
bool TransportChecksumOK(uint8_t proto, const Address& src, const Address& dst, const Bytes& msg);

struct Parsed {
  int version = 0;
  Address src, dst;
  uint8_t proto = 0;
  uint8_t ttl = 0;
  bool ipv4_checksum_ok = false;
  uint8_t ipv4_flags = 0;
  uint16_t ipv4_frag_offset = 0;
  uint16_t ipv4_id = 0;
  Bytes payload;  // after the fixed IP header
};
Parsed Parse(const Bytes& ip);

}  // namespace velkor::tun::stack::testing
