#include "dns/answer_limit.h"

#include <gtest/gtest.h>

#include "dns/dns_testing.h"

namespace velkor::dns {
namespace {

using testing::IP;

// Two seconds' worth at once, then the rate; each source has its own bucket.
TEST(AnswerLimit, BucketPerSource) {
  runtime::FakeClock clock;
  AnswerLimit limit(10, clock);
  auto take = [&](const char* ip, int n) {
    int allowed = 0;
    for (int i = 0; i < n; i++) allowed += limit.Allow(IP(ip));
    return allowed;
  };
  EXPECT_EQ(take("192.0.2.1", 25), 20);
  EXPECT_EQ(take("192.0.2.2", 25), 20);  // another source is not held up
  EXPECT_EQ(limit.Limited(), 10u);
  clock.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(take("192.0.2.1", 10), 5);
  clock.Advance(std::chrono::hours(1));  // refills to the burst, no more
  EXPECT_EQ(take("192.0.2.1", 25), 20);
  EXPECT_EQ(take("2001:db8::1", 25), 20);
  EXPECT_EQ(AnswerLimit(0, clock).PerSecond(), AnswerLimit::kDefaultPerSecond);
  // This host's own queries cannot be forged from outside.
  EXPECT_EQ(take("127.0.0.1", 50), 50);
  EXPECT_EQ(take("::ffff:127.0.0.1", 50), 50);
  EXPECT_EQ(AnswerLimit::MaxUDPSize(IP("::1")), 65535u);
  EXPECT_EQ(AnswerLimit::MaxUDPSize(IP("192.0.2.1")), 1232u);
}

}  // namespace
}  // namespace velkor::dns
