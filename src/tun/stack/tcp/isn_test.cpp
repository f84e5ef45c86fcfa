#include "tun/stack/tcp/isn.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

namespace velkor::tun::stack::tcp {
namespace {

using namespace std::chrono_literals;

IsnSource::Key CountingKey() {
  IsnSource::Key k;
  std::iota(k.begin(), k.end(), uint8_t{0});
  return k;
}

TEST(Isn, SipHashMatchesTheReferenceVectors) {
  // The published SipHash-2-4 vectors: key 00..0f, messages 00..(n-1).
  uint8_t msg[15];
  std::iota(std::begin(msg), std::end(msg), uint8_t{0});
  EXPECT_EQ(IsnSource::SipHash(CountingKey(), {}), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(IsnSource::SipHash(CountingKey(), std::span<const uint8_t>(msg, 8)), 0x93f5f5799a932462ull);
  EXPECT_EQ(IsnSource::SipHash(CountingKey(), msg), 0xa129ca6149be45e5ull);
}

TEST(Isn, KeyedHashOfTheFourTuplePlusTheClock) {
  const uint8_t l4[] = {93, 184, 216, 34}, r4[] = {10, 0, 0, 2};
  FlowId id{Address::From(l4), 443, Address::From(r4), 50000};
  IsnSource src(CountingKey());
  // F(local, local port, remote, remote port) in network order, plus 4 µs ticks.
  const uint8_t tuple[] = {93, 184, 216, 34, 0x01, 0xbb, 10, 0, 0, 2, 0xc3, 0x50};
  Seq f = static_cast<Seq>(IsnSource::SipHash(CountingKey(), tuple));
  EXPECT_EQ(src.Next(id, 0ns), f);
  EXPECT_EQ(src.Next(id, 4000ns * 1000), f + 1000);
  EXPECT_EQ(src.Next(id, 3999ns), f);

  // Another key, another port, another address: unrelated numbers.
  IsnSource::Key other = CountingKey();
  other[0] ^= 1;
  std::set<Seq> seen{src.Next(id, 0ns), IsnSource(other).Next(id, 0ns)};
  FlowId port = id;
  port.remote_port++;
  seen.insert(src.Next(port, 0ns));
  FlowId addr = id;
  addr.remote.bytes[3]++;
  seen.insert(src.Next(addr, 0ns));
  EXPECT_EQ(seen.size(), 4u);
  // Two random keys differ.
  EXPECT_NE(IsnSource().Next(id, 0ns), IsnSource().Next(id, 0ns));
}

}  // namespace
}  // namespace velkor::tun::stack::tcp
