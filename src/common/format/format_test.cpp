/*
 * Pins the texts ToString gives for plain values, self-rendering types and errors, and checks that
 * Seconds cuts rather than rounds.
 */
#include "common/format/format.h"

#include <gtest/gtest.h>

namespace velkor::common::format {
namespace {

struct Named {
  std::string String() const { return "named"; }
};

TEST(ToString, RendersEachKindWithoutSeparators) {
  EXPECT_EQ(ToString(), "");
  EXPECT_EQ(ToString(nullptr), "nil");
  EXPECT_EQ(ToString(true, false), "truefalse");
  // An int8_t must print as a number, not a character, and the largest uint64_t must keep all its
  // digits.
  EXPECT_EQ(ToString(int8_t{-5}, uint64_t{18446744073709551615u}), "-518446744073709551615");
  EXPECT_EQ(ToString("initialize outbound[", 3, "]"), "initialize outbound[3]");
  EXPECT_EQ(ToString(std::string("a"), std::string_view("b"), Named{}), "abnamed");
}

// An error renders its text before its String; no error renders as "nil".
struct FakeError {
  using IsErrorValue = void;
  // Null means no error, while an empty string is still an error with empty text.
  const char* text = nullptr;
  bool IsNil() const { return text == nullptr; }
  std::string Text() const { return text ? text : ""; }
  std::string String() const { return "stringer"; }
};

TEST(ToString, ErrorsAndAbsentErrors) {
  EXPECT_EQ(ToString(FakeError{"boom"}), "boom");
  EXPECT_EQ(ToString(FakeError{""}), "");
  EXPECT_EQ(ToString("dial: ", FakeError{}), "dial: nil");
}

TEST(Seconds, TruncatesToTwoDecimals) {
  // 0.009 scales to 0.9 and truncates to 0, yet both decimals are still printed.
  struct Case {
    double in;
    const char* want;
  } cases[] = {{1.05, "1.05"}, {0, "0.00"}, {61.25, "61.25"}, {2.999, "2.99"},
               {12.5, "12.50"}, {0.009, "0.00"}};
  for (const auto& c : cases) EXPECT_EQ(Seconds(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velkor::common::format
