// Replays the capture stack fuzz target's seeds.
#include <gtest/gtest.h>

#include "apptraffic/testing.h"

// Runs hand-built frames through the fuzz entry point as an ordinary test, expecting 0 from each.
// The lowest bit of an input's first byte picks the direction, 1 for processIn and 0 for
// processOut; the rest is the frame, which is why Seed puts a byte in front.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::protocol::ndis {
namespace {

using apptraffic::testing::Bytes;
using apptraffic::testing::Frame;

Bytes Seed(uint8_t direction, Bytes frame) {
  frame.insert(frame.begin(), direction);
  return frame;
}

TEST(FrameFuzzSeeds, Replay) {
  Bytes syn = Frame({.proto = 6, .src = "10.0.0.5", .dst = "198.51.100.1", .sport = 1001, .dport = 443});
  syn[14 + 20 + 12] = 0x50;  // data offset 5
  syn[14 + 20 + 13] = 0x02;  // SYN
  Bytes udp = Frame({.proto = 17, .src = "10.0.0.5", .dst = "192.168.1.1", .sport = 5000, .dport = 53});
  Bytes v6 = Frame({.v6 = true, .proto = 17, .src = "2001:db8::5", .dst = "2001:db8:1::1", .size = 200});
  Bytes fragment = udp;
  fragment[20] = 0x20;  // more fragments
  Bytes later = udp;
  later[21] = 0x10;  // offset 16
  Bytes badIHL = syn;
  // Version 4 with a header length of 15 words: the header claims 60 bytes instead of 20.
  badIHL[14] = 0x4F;
  // The 40-byte cut ends 6 bytes into the TCP header: 14 Ethernet, 20 IPv4, then both ports and
  // half the sequence number.
  std::vector<Bytes> seeds = {{},         {0},           Bytes(14, 0), Seed(0, syn), Seed(1, syn),
                              Seed(0, udp), Seed(0, v6), Seed(0, fragment), Seed(0, later), Seed(0, badIHL),
                              Seed(0, Bytes(syn.begin(), syn.begin() + 40)), Seed(1, Bytes(9100, 0x45))};
  for (const auto& s : seeds) EXPECT_EQ(LLVMFuzzerTestOneInput(s.data(), s.size()), 0);
}

}  // namespace
}  // namespace velkor::protocol::ndis
