/*
 * Encodes and decodes ICMP echo messages and recognises the errors that refuse one. CreatePacket
 * relies on InternetChecksum to fill in the checksum, while ParsePacket folds the IPv4 and IPv6
 * type numbers into one pair so callers need not know the family. RefusedEcho works on raw bytes
 * instead, since it has to look inside the packet quoted by an error. The functions keep no state.
 */
#include "echo/icmp/message.h"

#include <cerrno>
#include <cstring>

#include "common/exceptions/exceptions.h"

namespace velkor::echo::icmp {

uint16_t InternetChecksum(ConstBytes b) {
  uint32_t sum = 0;
  size_t i = 0;
  // Written as i + 1 < size so that an empty input does not wrap around below zero.
  for (; i + 1 < b.size(); i += 2) sum += (static_cast<uint32_t>(b[i]) << 8) | b[i + 1];
  if (i < b.size()) sum += static_cast<uint32_t>(b[i]) << 8;  // odd byte: high half of a last word
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  // Carries have been folded back in by now, so the sum fits 16 bits: 0x1FFFE, for example, became
  // 0xFFFF.
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> CreatePacket(uint8_t type, uint16_t id, uint16_t seq, ConstBytes payload) {
  std::vector<uint8_t> m(8 + payload.size(), 0);
  m[0] = type;
  m[4] = static_cast<uint8_t>(id >> 8);
  m[5] = static_cast<uint8_t>(id);
  m[6] = static_cast<uint8_t>(seq >> 8);
  m[7] = static_cast<uint8_t>(seq);
  std::copy(payload.begin(), payload.end(), m.begin() + 8);
  // Bytes 2 and 3 must still be zero here, as the checksum is computed with its own field cleared.
  const uint16_t c = InternetChecksum(m);
  m[2] = static_cast<uint8_t>(c >> 8);
  m[3] = static_cast<uint8_t>(c);
  return m;
}

Result<Packet> ParsePacket(ConstBytes b) {
  if (b.size() < 8) return common::exceptions::New("icmp packet too short");
  Packet p;
  uint8_t t = b[0];
  if (t == 0 || t == 129) t = kEchoReply;
  if (t == 8 || t == 128) t = kEchoRequest;
  p.header.Type = t;
  p.header.Code = b[1];
  p.header.Checksum = static_cast<uint16_t>(b[2] << 8 | b[3]);
  p.header.ID = static_cast<uint16_t>(b[4] << 8 | b[5]);
  p.header.Sequence = static_cast<uint16_t>(b[6] << 8 | b[7]);
  p.Payload.assign(b.begin() + 8, b.end());
  return p;
}

int RefusedEcho(ConstBytes m, const common::netip::Addr& dest, uint16_t id, uint16_t seq) {
  if (m.size() < 8) return 0;
  const bool v4 = dest.Is4() || dest.Is4In6();
  ConstBytes quoted = m.subspan(8);
  ConstBytes echo;
  if (v4) {
    if (m[0] != 3 || quoted.size() < 20 || quoted[0] >> 4 != 4 || quoted[9] != 1) return 0;
    // The low nibble counts 32-bit words: 0x46 means a 24-byte header with options, so the echo
    // starts at 24 and 32 quoted bytes are needed.
    const size_t ihl = static_cast<size_t>(quoted[0] & 0x0F) * 4;
    if (ihl < 20 || quoted.size() < ihl + 8) return 0;
    if (std::memcmp(quoted.data() + 16, dest.Unmap().As4().data(), 4) != 0) return 0;
    echo = quoted.subspan(ihl);
    if (echo[0] != 8) return 0;
  } else {
    // Only a quoted IPv6 header without extension headers is matched.
    if (m[0] != 1 || quoted.size() < 48 || quoted[0] >> 4 != 6 || quoted[6] != 58) return 0;
    if (std::memcmp(quoted.data() + 24, dest.As16().data(), 16) != 0) return 0;
    // The size check for 48 bytes covers this 40-byte header plus the 8-byte echo header read
    // below.
    echo = quoted.subspan(40);
    if (echo[0] != kEchoRequestV6) return 0;
  }
  if ((echo[4] << 8 | echo[5]) != id || (echo[6] << 8 | echo[7]) != seq) return 0;
  const uint8_t code = m[1];
  // Port unreachable is code 3 in ICMP but 4 in ICMPv6, where 3 falls through to EHOSTUNREACH.
  if (code == (v4 ? 3 : 4)) return ECONNREFUSED;
  if (code == 0) return ENETUNREACH;
  return EHOSTUNREACH;
}

}  // namespace velkor::echo::icmp
