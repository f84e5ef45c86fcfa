// Replays the DNS hijack fuzz target's seeds so the unit tests cover its
// properties.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dns/dns_testing.h"

// The fuzz target's entry point has C linkage and is only declared here, so the test binary must
// link the target's own code.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::route {
namespace {

namespace message = dns::message;

// Prefixes the body with its length in two big-endian bytes, as DNS over TCP does: 300 bytes give
// 1, 44. A body above 65,535 bytes would wrap the prefix.
std::vector<uint8_t> Framed(std::vector<uint8_t> body) {
  std::vector<uint8_t> out{uint8_t(body.size() >> 8), uint8_t(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(DNSHijackFuzzSeeds, Replay) {
  auto a = dns::testing::Query("a.example", message::TypeA, 7).Pack().Value();
  auto edns = dns::testing::Query("b.example", message::TypeAAAA, 8).SetEdns0(1232, true).Pack().Value();
  auto two = Framed(a);
  auto second = Framed(edns);
  two.insert(two.end(), second.begin(), second.end());
  // Three bytes are dropped after framing, so the prefix announces more than follows.
  auto cut = Framed(a);
  for (int i = 0; i < 3; ++i) cut.pop_back();
  const std::vector<std::vector<uint8_t>> seeds = {
      {}, {0}, {0, 0}, {0xff, 0xff, 1, 2}, a, edns, Framed(a), two, cut, Framed({1, 2, 3}),
  };
  for (const auto& s : seeds) EXPECT_EQ(LLVMFuzzerTestOneInput(s.data(), s.size()), 0);
}

}  // namespace
}  // namespace velkor::route
