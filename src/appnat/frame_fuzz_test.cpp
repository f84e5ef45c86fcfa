// Replays the frame fuzz target's seeds so the unit tests cover its
// properties.
#include <gtest/gtest.h>

#include "appnat/frame_testing.h"

// Declared by hand with C linkage so that the call in the test binds to the fuzz target's
// unmangled entry point.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::appnat {
namespace {

using testing::Build;
using testing::Bytes;
using testing::FrameSpec;

TEST(FrameFuzzSeeds, Replay) {
  FrameSpec v6{.v6 = true, .src = "2001:db8::10", .dst = "2606:4700::1"};
  std::vector<Bytes> seeds = {
      {},
      Bytes(34, 0),
      Build({.flags = 0x02, .tcp_options = {1, 1, 2, 4, 0x05, 0xB4, 3, 3, 7, 0, 0, 0}}),
      Build({.proto = 17, .payload = {1, 2, 3}}),
      Build({.proto = 17, .payload = {1, 2, 3}, .udp_no_checksum = true}),
      Build({.proto = 6, .padding = 10}),
      Build(v6),
  };
  FrameSpec v6udp = v6;
  v6udp.proto = 17;
  Bytes quoted6 = Build(v6udp);
  seeds.push_back(quoted6);
  // The quote skips the 14-byte Ethernet header, so the ICMPv6 body starts at the quoted IPv6
  // header. The quoted source equals the outer destination, as in an error sent back to the host.
  FrameSpec ptb{.v6 = true, .proto = 58, .src = "2001:db8:ffff::1", .dst = "2001:db8::10",
                .payload = Bytes(quoted6.begin() + 14, quoted6.end()), .icmp_type = 2};
  seeds.push_back(Build(ptb));
  Bytes quoted4 = Build({.proto = 17});
  // The quote is 28 bytes, 20 of IPv4 and 8 of UDP, the least ICMPError accepts; padding makes the
  // frame outlast the packet.
  FrameSpec unreachable{.proto = 1, .src = "203.0.113.1", .dst = "192.168.1.10",
                        .payload = Bytes(quoted4.begin() + 14, quoted4.end()), .icmp_type = 3, .padding = 4};
  seeds.push_back(Build(unreachable));
  for (const auto& s : seeds) EXPECT_EQ(LLVMFuzzerTestOneInput(s.data(), s.size()), 0);
}

}  // namespace
}  // namespace velkor::appnat
