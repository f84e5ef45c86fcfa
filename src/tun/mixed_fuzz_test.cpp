// Replays seed inputs of the mixed stack's fuzz target, so the tests cover
// its entry point.
#include <gtest/gtest.h>

#include <vector>

#include "tun/mixed_fuzz_entry.h"
#include "tun/stack/test_packets.h"

namespace velkor::tun {
namespace {

using namespace stack::testing;

Bytes Segment(uint16_t sport, uint16_t dport, uint8_t flags, uint8_t offset_words = 5) {
  Bytes s(20, 0);
  s[0] = uint8_t(sport >> 8), s[1] = uint8_t(sport), s[2] = uint8_t(dport >> 8), s[3] = uint8_t(dport);
  s[12] = uint8_t(offset_words << 4);
  s[13] = flags;
  return s;
}

std::vector<Bytes> Seeds() {
  Address c4 = V4(10, 0, 0, 5), d4 = V4(1, 1, 1, 1), srv = V4(127, 0, 0, 1), nat = V4(127, 0, 0, 2);
  Address c6 = V6({0xfd00, 0, 0, 0, 0, 0, 0, 2}), d6 = V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
  auto ip = [](Address s, Address d, uint8_t proto, Bytes payload, uint8_t flags = 0, uint16_t frag = 0) {
    IPSpec spec;
    spec.src = s;
    spec.dst = d;
    spec.proto = proto;
    spec.flags = flags;
    spec.frag_offset = frag;
    return IPPacket(spec, payload);
  };
  std::vector<Bytes> pkts = {
      ip(c4, d4, 6, Segment(50000, 443, 0x02)),         // admitted SYN
      ip(c4, d4, 6, Segment(50001, 444, 0x02)),         // dropped
      ip(c4, d4, 6, Segment(50002, 445, 0x12)),         // refused: reset
      ip(c4, d4, 6, Segment(50000, 443, 0x04)),         // reset ends the session
      ip(srv, nat, 6, Segment(0, 10000, 0x12)),         // listener side
      ip(c4, V4(10, 7, 7, 7), 6, Segment(1, 80, 2)),    // loopback reflection
      ip(c4, d4, 6, Segment(1, 2, 2, 15)),              // data offset past the segment
      ip(c4, d4, 6, Bytes(7, 0)),                       // short segment
      ip(c6, d6, 6, Segment(50000, 443, 0x02)),         // IPv6 without a listener
      ip(c4, d4, 17, UDPDatagram(c4, d4, 4000, 53, {'q'})),
      ip(c4, d4, 17, UDPDatagram(c4, d4, 4000, 55, {'q'})),  // refused: port unreachable
      ip(c6, d6, 17, UDPDatagram(c6, d6, 4000, 53, {'q'})),
      ip(c4, d4, 17, UDPDatagram(c4, d4, 4000, 53, {'q'}), 1),
      ip(c4, d4, 1, EchoRequest(c4, d4, 1, 1, {'p'})),
      ip(c6, d6, 58, EchoRequest(c6, d6, 1, 1, {'p'})),
      ip(c4, d4, 1, Bytes(4, 8)),                       // echo request shorter than its header
      ip(c4, V4(255, 255, 255, 255), 17, Bytes(8, 0)),
      ip(c4, d4, 47, {1, 2, 3}),
      ip(c6, d6, 0, Bytes(8, 0)),
  };
  std::vector<Bytes> seeds;
  for (const auto& p : pkts) {
    seeds.push_back(p);
    for (size_t n = 1; n < p.size(); n += 5) seeds.emplace_back(p.begin(), p.begin() + n);
    Bytes longer = p;  // length fields that disagree with the bytes
    longer.resize(p.size() + 9, 0xAB);
    seeds.push_back(longer);
    Bytes v5 = p;
    v5[0] = uint8_t(0x50 | (v5[0] & 0x0F));
    seeds.push_back(v5);
  }
  return seeds;
}

TEST(MixedFuzz, SeedsRunClean) {
  for (const auto& s : Seeds()) FuzzMixedInput(s.data(), s.size());
}

}  // namespace
}  // namespace velkor::tun
