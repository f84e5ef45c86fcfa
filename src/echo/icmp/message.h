// ICMP echo messages: an 8-byte header (type, code, checksum, identifier,
// sequence; big-endian) and the payload.
#pragma once

#include <cstdint>
#include <vector>

#include "common/exceptions/error.h"
#include "common/io/io.h"
#include "common/netip/addr.h"

namespace velkor::echo::icmp {

using common::io::ConstBytes;

constexpr uint8_t kEchoReply = 0;     // 0 and 129 read as this
constexpr uint8_t kEchoRequest = 8;   // 8 and 128 read as this
constexpr uint8_t kEchoRequestV6 = 128;

struct Header {
  uint8_t Type = 0;
  uint8_t Code = 0;
  uint16_t Checksum = 0;
  uint16_t ID = 0;
  uint16_t Sequence = 0;
};

struct Packet {
  Header header;
  std::vector<uint8_t> Payload;
};

// The message with the Internet checksum (RFC 1071) over all of it.
std::vector<uint8_t> CreatePacket(uint8_t type, uint16_t id, uint16_t seq, ConstBytes payload);
// Fails with "icmp packet too short" below 8 bytes; the checksum is not
// verified.
Result<Packet> ParsePacket(ConstBytes b);

uint16_t InternetChecksum(ConstBytes b);

// A destination-unreachable message (ICMP type 3, ICMPv6 type 1) that
// quotes our echo request to dest with this identifier and sequence: the
// errno it stands for (ECONNREFUSED for an unreachable port, ENETUNREACH
// for an unreachable network, else EHOSTUNREACH); 0 for any other message.
int RefusedEcho(ConstBytes message, const common::netip::Addr& dest, uint16_t id, uint16_t seq);

}  // namespace velkor::echo::icmp
