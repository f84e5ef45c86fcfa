#include "common/uuid/uuid.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace velkor::common::uuid {
namespace {

TEST(UUID, V6Layout) {
  // 2023-11-14T22:13:20Z: 0x1EE8339C2A0D000 ticks of 100 ns since 1582.
  runtime::FakeClock clock(runtime::MonoTime(std::chrono::hours(1)),
                           runtime::WallTime(std::chrono::seconds(1700000000)));
  UUID id = NewV6(clock);
  std::string s = id.String();
  ASSERT_EQ(s.size(), 36u);
  EXPECT_EQ(id.Version(), 6);
  EXPECT_EQ(id.bytes[8] & 0xc0, 0x80);
  uint64_t ts = 0;
  for (int i = 0; i < 6; ++i) ts = ts << 8 | id.bytes[i];
  ts = ts << 12 | static_cast<uint64_t>(id.bytes[6] & 0x0f) << 8 | id.bytes[7];
  EXPECT_EQ(ts, 1700000000ULL * 10000000ULL + 0x01B21DD213814000ULL);
  EXPECT_EQ(TimeOfV6(id), runtime::WallTime(std::chrono::seconds(1700000000)));
  EXPECT_FALSE(id.IsZero());
  EXPECT_TRUE(UUID{}.IsZero());
  EXPECT_EQ(UUID{}.String(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUID, OrderedAndUniqueWhileTheClockStandsOrStepsBack) {
  runtime::FakeClock clock;
  std::set<UUID> seen;
  UUID prev = NewV6(clock);
  for (int i = 0; i < 100; ++i) {
    if (i == 50) clock.StepWall(-std::chrono::seconds(10));
    UUID id = NewV6(clock);
    EXPECT_LT(prev, id);
    EXPECT_TRUE(seen.insert(id).second);
    prev = id;
  }
}

TEST(UUID, ParseReadsTheCanonicalFormOnly) {
  runtime::FakeClock clock;
  UUID id = NewV6(clock);
  auto back = Parse(id.String());
  ASSERT_TRUE(back.Ok());
  EXPECT_EQ(*back, id);
  EXPECT_TRUE(Parse("0187A3C2-5B6E-6D4F-8A9B-0C1D2E3F4A5B").Ok());
  for (const char* bad : {"", "0187a3c2-5b6e-6d4f-8a9b-0c1d2e3f4a5", "0187a3c2x5b6e-6d4f-8a9b-0c1d2e3f4a5b",
                          "0187a3c2-5b6e-6d4f-8a9b-0c1d2e3f4a5g"}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r.Ok()) << bad;
    EXPECT_EQ(r.Err().String(), std::string("invalid UUID: ") + bad);
  }
}

// Ids across block refills and from several threads sharing one still clock:
// all version 6 with the RFC variant, none repeated, later ones sort later.
TEST(UUID, V6DistinctAndOrderedAcrossRefillsAndThreads) {
  runtime::FakeClock clock;
  constexpr int kThreads = 3;
  constexpr int kPerThread = 1500;  // about three 4 KiB blocks of 8-byte draws
  std::vector<std::vector<UUID>> got(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) got[t].push_back(NewV6(clock));
    });
  }
  for (auto& w : workers) w.join();
  std::set<UUID> all;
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

// Known ids of the URL namespace (as other RFC 4122 implementations give
// them) and the version and variant bits of both kinds.
TEST(UUID, V5NamedAndV4Random) {
  EXPECT_EQ(kNamespaceURL.String(), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(NewV5(kNamespaceURL, "http://example.com/").String(), "0a300ee9-f9e4-5697-a51a-efc7fafaba67");
  EXPECT_EQ(NewV5(kNamespaceURL, "").String(), "1b4db7eb-4057-5ddf-91e0-36dec72071f5");
  EXPECT_EQ(NewV5(kNamespaceURL, "a"), NewV5(kNamespaceURL, "a"));
  std::set<UUID> seen;
  for (int i = 0; i < 200; ++i) {
    UUID id = NewV4();
    EXPECT_EQ(id.Version(), 4);
    EXPECT_EQ(id.bytes[8] & 0xc0, 0x80);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace velkor::common::uuid
