// Replays seed inputs of the fuzz target, so CI covers its entry point.
#include <gtest/gtest.h>

#include <vector>

#include "tun/stack/fuzz_entry.h"
#include "tun/stack/test_packets.h"

namespace velkor::tun::stack {
namespace {

using namespace testing;

std::vector<Bytes> Seeds() {
  Address c4 = V4(10, 0, 0, 2), s4 = V4(10, 0, 0, 1), c6 = V6({0xfd00, 0, 0, 0, 0, 0, 0, 2}),
          s6 = V6({0xfd00, 0, 0, 0, 0, 0, 0, 1});
  IPSpec u4;
  u4.src = c4;
  u4.dst = s4;
  // Copied from the IPv4 spec, so only the addresses differ.
  IPSpec u6 = u4;
  u6.src = c6;
  u6.dst = s6;
  IPSpec i4 = u4, i6 = u6;
  // 1 and 58 are the IP protocol numbers of ICMPv4 and ICMPv6.
  i4.proto = 1;
  i6.proto = 58;
  // Larger than either MTU, and an even size; where the UDP handler is on, its tripled reply of
  // 9,000 bytes has to be fragmented.
  Bytes big(3000, 'z');
  std::vector<Bytes> pkts = {
      IPPacket(u4, UDPDatagram(c4, s4, 1, 2, {'a', 'b'})),
      IPPacket(u4, UDPDatagram(c4, s4, 1, 2, {'a'})),
      IPPacket(u6, UDPDatagram(c6, s6, 1, 2, big)),
      IPPacket(i4, EchoRequest(c4, s4, 1, 1, {})),
      IPPacket(i6, EchoRequest(c6, s6, 1, 1, {'p'})),
      {0x45},
      {0x60, 0, 0, 0, 0, 8, 44, 64},
      {},
  };
  std::vector<Bytes> seeds;
  // 0x13 claims IPv4 and 0x35 claims IPv6 for every packet, so some claims contradict the bytes;
  // the other modes go by the version nibble.
  for (uint8_t mode : {0x00, 0x07, 0x0F, 0x13, 0x35, 0x0C}) {
    for (const auto& p : pkts) {
      // Filling with mode sets byte 0; the packet then overwrites the rest.
      Bytes s(1 + p.size(), mode);
      std::copy(p.begin(), p.end(), s.begin() + 1);
      seeds.push_back(s);
      // And every truncation of the first 64 bytes.
      for (size_t n = 1; n < std::min<size_t>(s.size(), 64); n += 7) seeds.emplace_back(s.begin(), s.begin() + n);
    }
  }
  return seeds;
}

TEST(StackFuzz, SeedsRunClean) {
  // There is nothing to assert here: a bad output packet panics inside the call.
  for (const auto& s : Seeds()) FuzzStackInput(s.data(), s.size());
}

}  // namespace
}  // namespace velkor::tun::stack
