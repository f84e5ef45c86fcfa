#include "echo/icmp/message.h"

#include "common/exceptions/exceptions.h"

namespace velkor::echo::icmp {

uint16_t InternetChecksum(ConstBytes b) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += (static_cast<uint32_t>(b[i]) << 8) | b[i + 1];
  if (i < b.size()) sum += static_cast<uint32_t>(b[i]) << 8;  // odd byte: high half of a last word
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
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

}  // namespace velkor::echo::icmp
