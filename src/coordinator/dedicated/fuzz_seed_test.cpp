// Replays seed inputs through the dedicated-IP fuzz entry points so CI covers them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coordinator/dedicated/testing.h"

int WireGuardConfigFuzzOne(const uint8_t* bytes, size_t size);

namespace {

void Replay(int (*one)(const uint8_t*, size_t), const std::vector<std::string>& seeds) {
  for (const std::string& s : seeds) one(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(DedicatedFuzzSeeds, Config) {
  using namespace velkor::coordinator::dedicated::testing;
  Replay(WireGuardConfigFuzzOne, {"", Config(), Config("[2001:db8::1]:51820", "Reserved = 1,2,3\n", "MTU = 1280\n"),
                                  "[Peer]\n[Peer]\nx\n", "[Interface]\nAddress = 10.0.0.1/8,::/0\n", "[\n]\n=\n;#"});
}

}  // namespace
