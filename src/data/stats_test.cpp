#include "data/stats.h"

#include <gtest/gtest.h>

namespace data {
namespace {

TEST(StatsIds, AdapterRelayAndTexts) {
  // The same name gives the same id; the empty name is SHA-256's known digest.
  EXPECT_EQ(AdapterID("eth0").size(), 8u);
  EXPECT_EQ(AdapterID("eth0"), AdapterID("eth0"));
  EXPECT_NE(AdapterID("eth0"), AdapterID("wlan0"));
  EXPECT_EQ(AdapterID(""), "e3b0c442");

  EXPECT_EQ(RelayNodeID("fra-1-ipv4-udp"), "fra-1");
  EXPECT_EQ(RelayNodeID("fra-1-ipv6-tcp"), "fra-1");
  EXPECT_EQ(RelayNodeID("fra-1-ipv4-quic"), "fra-1-ipv4-quic");

  EXPECT_EQ(ValidUTF8("a\xff\xfe" "b\xc3\xa9" "c\xe2\x82"), "a?b\xc3\xa9" "c?");
  EXPECT_EQ(ValidUTF8("\xed\xa0\x80" "x"), "?x");  // a surrogate is invalid
  std::string long_text = "  ";
  for (int i = 0; i < 600; ++i) long_text += "\xc3\xa9";
  std::string c = RatingComment(long_text);
  EXPECT_EQ(c.size(), 1000u);  // 500 two-byte code points
  EXPECT_EQ(RatingComment(" ok \n"), "ok");
}

TEST(StatsSchema, DescriptorGzip) {
  std::string gz = StatsDescriptorGzip();
  ASSERT_GT(gz.size(), 10u);
  EXPECT_EQ(static_cast<uint8_t>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>(gz[1]), 0x8b);
}

}  // namespace
}  // namespace data
