// Replays the frame fuzz target's seeds so the unit tests cover its checks.
#include <gtest/gtest.h>

#include "apptraffic/testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::apptraffic {
namespace {

using testing::Bytes;
using testing::Frame;

TEST(FrameFuzzSeeds, Replay) {
  Bytes fragment = Frame({});
  fragment[21] = 1;
  Bytes options = Frame({.size = 60});
  options[14] = 0x4F;  // IHL 15: ports past the end
  Bytes mapped = Frame({.v6 = true, .proto = 17, .src = "::ffff:1.2.3.4", .dst = "2001:db8::1"});
  std::vector<Bytes> seeds = {{},
                              Bytes(34, 0),
                              Frame({}),
                              Frame({.proto = 17, .size = 1500}),
                              Frame({.proto = 1}),
                              fragment,
                              options,
                              mapped,
                              Bytes(mapped.begin(), mapped.begin() + 57)};
  for (int round = 0; round < 40; round++) {  // enough rounds for ticks to retire flows
    for (const auto& s : seeds) EXPECT_EQ(LLVMFuzzerTestOneInput(s.data(), s.size()), 0);
  }
}

}  // namespace
}  // namespace velkor::apptraffic
