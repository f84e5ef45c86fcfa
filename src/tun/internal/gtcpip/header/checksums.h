// Pseudo-header, transport and ICMP checksums built from the RFC 1071 sum.
#pragma once

#include "tun/internal/gtcpip/header/transport.h"

namespace velkor::tun::internal::gtcpip::header {

// The pseudo-header's partial sum, not complemented (RFC 793/768/8200).
uint16_t PseudoHeaderChecksum(TransportProtocolNumber protocol, std::span<const uint8_t> src,
                              std::span<const uint8_t> dst, uint16_t length);

// Final ICMPv4 checksum (complemented) of the 8-byte header h whose payload
// sums to payload_sum; bytes 2-3 of h are skipped whatever they hold.
uint16_t ICMPv4Checksum(const ICMPv4& h, uint16_t payload_sum);

struct ICMPv6ChecksumParams {
  ICMPv6 Header;
  Address Src;
  Address Dst;
  uint16_t PayloadCsum = 0;
  size_t PayloadLen = 0;
};
uint16_t ICMPv6Checksum(const ICMPv6ChecksumParams& p);

}  // namespace velkor::tun::internal::gtcpip::header
