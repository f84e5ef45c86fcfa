#include "coordinator/trackers/ended.h"

#include <gtest/gtest.h>

namespace velkor::coordinator::trackers {
namespace {

common::uuid::UUID Id(uint32_t n) {
  common::uuid::UUID id;
  for (int i = 0; i < 4; i++) id.bytes[12 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  return id;
}

// The 4,097th remembered connection pushes out the oldest; a known id keeps
// its place; log id 0 is ignored.
TEST(EndedLogIDs, BoundAndOrder) {
  EndedLogIDs e;
  e.Remember(Id(0), 0, "p", "t");
  EXPECT_EQ(e.Size(), 0u);
  for (uint32_t i = 1; i <= kEndedLogMemory; i++) e.Remember(Id(i), i, "p" + std::to_string(i % 2), "t");
  e.Remember(Id(1), 1001, "p1", "t");  // known: updated, not moved
  e.Remember(Id(kEndedLogMemory + 1), 9999, "p1", "t");
  EXPECT_EQ(e.Size(), kEndedLogMemory);
  EXPECT_FALSE(e.Get(Id(1))) << "the oldest went, though it was remembered again";
  ASSERT_TRUE(e.Get(Id(2)));
  EXPECT_EQ(e.Get(Id(2))->log_id, 2u);
  auto ids = e.Matching([](uint32_t, std::string_view p, std::string_view) { return p == "p1"; });
  EXPECT_EQ(ids.size(), kEndedLogMemory / 2);
}

TEST(LogLines, OrderLimitAndRepeats) {
  log::CaptureStore store;
  const runtime::WallTime t0(std::chrono::seconds(1700000000));
  for (int i = 0; i < 3000; i++) {
    store.Add(11, t0 + std::chrono::milliseconds(2 * i), log::Level::kInfo, "a" + std::to_string(i));
    store.Add(22, t0 + std::chrono::milliseconds(2 * i + 1), log::Level::kWarn, "b" + std::to_string(i));
  }
  auto all = LogLinesOf({11, 0, 22, 11}, 0, store);
  // Each id's buffer keeps its newest 64 KiB only; the ids count once.
  auto a = store.Lines(11).size(), b = store.Lines(22).size();
  ASSERT_EQ(all.size(), a + b);
  for (size_t i = 1; i < all.size(); i++) ASSERT_LE(all[i - 1].At, all[i].At);
  auto limited = LogLinesOf({11, 22}, 5, store);
  ASSERT_EQ(limited.size(), 5u);
  EXPECT_EQ(limited.back().Text, "b2999");
  EXPECT_EQ(limited.back().Level, "warn");
  EXPECT_EQ(limited.front().Text, "b2997");
  EXPECT_EQ(limited.back().At, 1700000000000 + 2 * 2999 + 1);
  EXPECT_TRUE(LogLinesOf({33}, 0, store).empty());
  EXPECT_EQ(LevelName(0), "panic");
  EXPECT_EQ(LevelName(6), "trace");
  EXPECT_EQ(LevelName(9), "unknown");
}

// A group log over 6,000 lines of three connections keeps the newest 5,000,
// oldest first, whatever the order of the ids.
TEST(LogLines, GroupLogKeepsTheNewest5000) {
  log::CaptureStore store(1 << 20);
  const runtime::WallTime t0(std::chrono::seconds(1700000000));
  for (int i = 0; i < 6000; i++) {
    store.Add(static_cast<uint32_t>(1 + i % 3), t0 + std::chrono::milliseconds(i), log::Level::kInfo,
              std::to_string(i));
  }
  auto lines = LogLinesOf({3, 1, 2}, kGroupLogLines, store);
  ASSERT_EQ(lines.size(), 5000u);
  EXPECT_EQ(lines.front().Text, "1000");
  EXPECT_EQ(lines.back().Text, "5999");
  for (size_t i = 1; i < lines.size(); i++) ASSERT_LT(lines[i - 1].At, lines[i].At);
}

}  // namespace
}  // namespace velkor::coordinator::trackers
