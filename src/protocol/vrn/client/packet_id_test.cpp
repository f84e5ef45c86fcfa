#include "protocol/vrn/client/packet_id.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "runtime/clock.h"

namespace velkor::protocol::vrn::client {
namespace {

// Ids across block refills and from several threads sharing one still clock:
// all version 6 with the RFC variant, none repeated, later ones sort later.
TEST(PacketId, DistinctOrderedVersion6AcrossRefillsAndThreads) {
  runtime::FakeClock clock;
  constexpr int kThreads = 3;
  constexpr int kPerThread = 1500;  // about three 4 KiB blocks of 8-byte draws
  std::vector<std::vector<common::uuid::UUID>> got(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) got[t].push_back(newPacketId(clock));
    });
  }
  for (auto& w : workers) w.join();
  std::set<common::uuid::UUID> all;
  std::set<std::array<uint8_t, 8>> randomParts;
  for (const auto& ids : got) {
    for (size_t i = 0; i < ids.size(); i++) {
      EXPECT_EQ(ids[i].Version(), 6);
      EXPECT_EQ(ids[i].bytes[8] & 0xc0, 0x80);
      if (i > 0) EXPECT_LT(ids[i - 1], ids[i]);
      all.insert(ids[i]);
      std::array<uint8_t, 8> tail;
      std::copy(ids[i].bytes.begin() + 8, ids[i].bytes.end(), tail.begin());
      randomParts.insert(tail);
    }
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
  // The random half never repeats either: no block is handed out twice.
  EXPECT_EQ(randomParts.size(), size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
