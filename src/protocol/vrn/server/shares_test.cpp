#include "protocol/vrn/server/shares.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velkor::protocol::vrn::server {
namespace {

UUID User(uint8_t n) {
  UUID u;
  u.bytes[15] = n;
  return u;
}

TEST(PlaceShares, AUserOverItsShareIsRefusedAndAnotherServed) {
  placeShares shares(10, 2);
  const UUID a = User(1), b = User(2);
  auto first = shares.take(a, nullptr), second = shares.take(a, nullptr);
  ASSERT_TRUE(first.ticket && second.ticket);
  auto third = shares.take(a, nullptr);
  EXPECT_FALSE(third.ticket);
  EXPECT_EQ(third.why, placeShares::refusal::kUserFull);
  EXPECT_TRUE(shares.take(b, nullptr).ticket);
  first.ticket.reset();
  EXPECT_EQ(shares.held(a), 1u);
  EXPECT_TRUE(shares.take(a, nullptr).ticket) << "a place given back is a place taken again";
}

// A full pool: the user holding most gives up its oldest place to one that
// holds at least two fewer; between users as even as that, the newcomer is
// refused.
TEST(PlaceShares, AFullPoolTakesTheOldestPlaceOfWhoeverHoldsMost) {
  placeShares shares(4, 0);
  const UUID a = User(1), b = User(2);
  std::vector<int> reclaimed;
  std::vector<std::shared_ptr<void>> held;
  for (int i = 0; i < 3; i++) held.push_back(shares.take(a, [&reclaimed, i] { reclaimed.push_back(i); }).ticket);
  held.push_back(shares.take(b, nullptr).ticket);
  EXPECT_EQ(shares.held(), 4u);

  auto moved = shares.take(b, nullptr);
  ASSERT_TRUE(moved.ticket);
  EXPECT_EQ(reclaimed, std::vector<int>{0}) << "a's oldest";
  EXPECT_EQ(shares.held(a), 2u);
  EXPECT_EQ(shares.held(b), 2u);
  EXPECT_EQ(shares.held(), 4u);

  auto refused = shares.take(b, nullptr);
  EXPECT_FALSE(refused.ticket);
  EXPECT_EQ(refused.why, placeShares::refusal::kPoolFull);
  EXPECT_FALSE(shares.take(a, nullptr).ticket);

  // The reclaimed place's ticket, let go by its holder at last, gives back
  // nothing twice.
  held[0].reset();
  EXPECT_EQ(shares.held(), 4u);
  held.clear();
  moved.ticket.reset();
  EXPECT_EQ(shares.held(), 0u);
}

TEST(PlaceShares, TicketsOutliveThePool) {
  std::shared_ptr<void> ticket;
  {
    placeShares shares(1, 1);
    ticket = shares.take(User(1), nullptr).ticket;
  }
  ticket.reset();
}

// Many tasks take, reclaim and give back at once; every place comes back.
TEST(PlaceShares, ConcurrentTakesAndReleasesBalance) {
  placeShares shares(16, 8);
  std::atomic<int> reclaims{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      std::vector<std::shared_ptr<void>> mine;
      for (int i = 0; i < 2000; i++) {
        auto got = shares.take(User(uint8_t(t)), [&] { reclaims++; });
        if (got.ticket) mine.push_back(std::move(got.ticket));
        if (mine.size() > 6 || (i % 7 == 0 && !mine.empty())) mine.erase(mine.begin());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shares.held(), 0u);
}

}  // namespace
}  // namespace velkor::protocol::vrn::server
