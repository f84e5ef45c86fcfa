/*
 * Checks the meter together with the user table whose entries hold its records: what flush reports
 * and when it drops a record, the cap on outsiders, and how lookups follow changes made to a table
 * on this or another thread. Several tests reach one record both through the meter and through an
 * entry's usage. The last one runs additions, entry swaps and flushes at once and compares the
 * sum.
 */
#include "protocol/vrn/server/usage.h"

#include <gtest/gtest.h>

#include <thread>

#include "protocol/vrn/server/users.h"

namespace velkor::protocol::vrn::server {
namespace {

// n must not be 0 for a session id: that is the nil UUID, which CreateUser and UpdateUsers refuse.
UUID Id(uint8_t n) {
  UUID u;
  u.bytes[15] = n;
  return u;
}

TEST(Usage, FlushReportsOnlyWhatCameBetweenAndDropsIdleUsers) {
  usageMeter meter;
  auto a = meter.counters(Id(1));
  EXPECT_EQ(meter.counters(Id(1)), a) << "one record per user id";
  a->relayUp += 10;
  a->edgeDown += 3;
  auto first = meter.flush([](const UUID&) { return Id(9); });
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].RelayUp, 10u);
  EXPECT_EQ(first[0].EdgeDown, 3u);
  EXPECT_EQ(first[0].SessionID, Id(9));
  a->relayDown += 4;
  auto second = meter.flush();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].RelayUp, 0u);
  EXPECT_EQ(second[0].RelayDown, 4u);
  EXPECT_EQ(second[0].SessionID, UUID{});
  EXPECT_EQ(second[0].JSON(),
            "{\"user_id\":\"00000000-0000-0000-0000-000000000001\",\"session_id\":\"00000000-0000-0000-0000-"
            "000000000000\",\"relay_up\":0,\"relay_down\":4,\"edge_up\":0,\"edge_down\":0}");

  // Held by a user entry: idle or not, the record stays.
  userTable users(meter);
  (void)users.CreateUser({Id(2), Id(20), 1});
  // A weak pointer does not add to use_count, so it can watch the record without holding it; a
  // itself has to be reset or the record would stay.
  std::weak_ptr<usageCounters> old = a;
  a.reset();
  // The second flush reported bytes and set the idle count to 0, so these are idle flushes 1 to
  // 59.
  for (uint32_t i = 1; i < kIdleFlushesBeforeDelete; i++) {
    EXPECT_TRUE(meter.flush().empty());
    EXPECT_EQ(meter.size(), 2u) << i;
  }
  EXPECT_TRUE(meter.flush().empty());
  EXPECT_EQ(meter.size(), 1u) << "the unheld record goes on the 60th idle flush";
  EXPECT_TRUE(old.expired());
  users.GetUser(Id(2))->usage->edgeUp += 1;
  auto later = meter.flush();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].UserID, Id(2));
}

TEST(Usage, RecordsOfUsersOutsideTheTableAreCapped) {
  usageMeter meter(2);
  auto known = meter.counters(Id(1));
  auto o1 = meter.outsiderCounters(Id(2));
  auto o2 = meter.outsiderCounters(Id(3));
  ASSERT_TRUE(o1 && o2);
  EXPECT_EQ(meter.outsiderCounters(Id(4)), nullptr) << "beyond the cap: uncounted";
  EXPECT_EQ(meter.outsiderCounters(Id(1)), known) << "a table user is no outsider";
  EXPECT_EQ(meter.outsiderCounters(Id(2)), o1);
  // A user entry for an outsider frees its place.
  userTable users(meter);
  (void)users.CreateUser({Id(2), Id(20), 1});
  EXPECT_EQ(users.GetUser(Id(2))->usage, o1);
  // Two outsiders filled the cap of 2; CreateUser took Id(2) off the count, leaving 1, so Id(4)
  // fits.
  EXPECT_TRUE(meter.outsiderCounters(Id(4)));
}

TEST(Users, TableIsSwappedWholeAndLaterEntriesWin) {
  usageMeter meter;
  userTable users(meter);
  // Id(1) stands twice; the table is filled in list order, so session 11 with 3 routes replaces
  // session 10 with 1.
  std::vector<userConfig> list = {{Id(1), Id(10), 1}, {Id(2), Id(20), 2}, {Id(1), Id(11), 3}};
  (void)users.UpdateUsers(list);
  auto one = users.GetUser(Id(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->sessionID, Id(11));
  EXPECT_EQ(one->routes, 3);
  (void)users.UpdateUsers(std::vector<userConfig>{{Id(3), Id(30), 1}});
  EXPECT_FALSE(users.GetUser(Id(1)));
  EXPECT_EQ(one->sessionID, Id(11)) << "a looked-up entry stays valid";
  users.DeleteUser(Id(3));
  EXPECT_FALSE(users.GetUser(Id(3)));
}

TEST(Users, EachLookupSeesItsOwnTableAsLastChangedFromAnyThread) {
  usageMeter meter;
  userTable a(meter), b(meter);
  (void)a.CreateUser({Id(1), Id(10), 1});
  (void)b.CreateUser({Id(2), Id(20), 1});
  // One thread turning between two tables: neither answers for the other.
  for (int i = 0; i < 3; i++) {
    // A thread remembers one table at a time, so each turn from a to b or back makes the lookup
    // load again.
    EXPECT_TRUE(a.GetUser(Id(1)));
    EXPECT_FALSE(a.GetUser(Id(2)));
    EXPECT_TRUE(b.GetUser(Id(2)));
    EXPECT_FALSE(b.GetUser(Id(1)));
  }
  // Changed on another thread after this one looked up: seen at once.
  std::thread([&] {
    EXPECT_TRUE(a.GetUser(Id(1)));
    a.DeleteUser(Id(1));
    (void)a.CreateUser({Id(3), Id(30), 1});
  }).join();
  EXPECT_FALSE(a.GetUser(Id(1)));
  EXPECT_TRUE(a.GetUser(Id(3)));
  (void)a.UpdateUsers(std::vector<userConfig>{{Id(4), Id(40), 2}});
  std::thread([&] {
    EXPECT_FALSE(a.GetUser(Id(3)));
    EXPECT_EQ(a.GetUser(Id(4))->routes, 2);
  }).join();
}

}  // namespace
}  // namespace velkor::protocol::vrn::server

namespace velkor::protocol::vrn::server {
namespace {

TEST(Usage, ConcurrentAdditionsAndFlushesLoseNoByte) {
  usageMeter meter;
  userTable users(meter);
  (void)users.CreateUser({Id(1), Id(10), 1});
  constexpr int kThreads = 4, kAdds = 20000;
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; t++) {
    adders.emplace_back([&] {
      for (int i = 0; i < kAdds; i++) {
        users.GetUser(Id(1))->usage->relayUp += 1;
        // Swaps the entry while other threads may still add through the old one; both hold the
        // same record from the meter, so those bytes are still flushed.
        if (i % 1000 == 0) (void)users.CreateUser({Id(1), Id(10), 1});
      }
    });
  }
  uint64_t seen = 0;
  // 200 flushes are more than the 60 that delete an idle record, but the table's entry holds this
  // one.
  for (int i = 0; i < 200; i++) {
    for (const auto& d : meter.flush()) seen += d.RelayUp;
  }
  for (auto& a : adders) a.join();
  // With the adders joined, this takes what came after the last flush of the loop; the sum must be
  // 4 * 20000 = 80000.
  for (const auto& d : meter.flush()) seen += d.RelayUp;
  EXPECT_EQ(seen, uint64_t(kThreads) * kAdds);
}

}  // namespace
}  // namespace velkor::protocol::vrn::server
