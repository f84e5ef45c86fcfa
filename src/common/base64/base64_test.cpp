/*
 * Checks both directions against known pairs, then a list of malformed texts.
 */
#include "common/base64/base64.h"

#include <gtest/gtest.h>

namespace velkor::common::base64 {
namespace {

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, RFC4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(Encode(B(plain)), text);
    EXPECT_EQ(Decode(text), B(plain)) << text;
  }
  // The bits split into 62, 63 and 60, so this pair reaches the last two alphabet symbols.
  EXPECT_EQ(Encode(std::vector<uint8_t>{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(Decode("Zh=="), B("f"));  // unused bits are not checked
}

TEST(Base64, RefusesWhatIsNotStandard) {
  // "Zg==Zg==" has a valid length but pads a group that is not the last.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm9-", "Zm_v", "a.example"}) {
    EXPECT_FALSE(Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace velkor::common::base64
