/*
 * Checks the JSON form of the log options in both directions: which keys are written, and how
 * partial, unknown and ill-typed input is read.
 */
#include "option/log.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace velkor::option {
namespace {

TEST(LogOptions, WritesOnlyTheSetKeys) {
  EXPECT_EQ(*json::Marshal(LogOptions{}), "{}");
  // DisableColor is set here so that the exact text expected below shows it is not written.
  LogOptions o{.Disabled = true, .Level = "warn", .Output = "box.log", .Timestamp = true, .DisableColor = true,
               .DNS = false};
  EXPECT_EQ(*json::Marshal(o), R"({"disabled":true,"level":"warn","output":"box.log","timestamp":true,"dns":false})");
  o.DNS = true;
  EXPECT_EQ(*json::Marshal(o), R"({"disabled":true,"level":"warn","output":"box.log","timestamp":true,"dns":true})");
}

TEST(LogOptions, ReadsLenientlyAndKeepsColourOutOfJSON) {
  LogOptions o;
  // An Error tests true on failure; the unknown keys "DisableColor" and "x" must not cause one.
  ASSERT_FALSE(json::Unmarshal(R"({"level":"info","output":"stdout","dns":false,"DisableColor":true,"x":1})", &o));
  EXPECT_EQ(o.Level, "info");
  EXPECT_EQ(o.Output, "stdout");
  EXPECT_EQ(o.DNS, std::optional<bool>(false));
  EXPECT_FALSE(o.DisableColor);
  LogOptions absent;
  ASSERT_FALSE(json::Unmarshal(R"({"timestamp":true})", &absent));
  // No "dns" key leaves the optional empty, unlike the given false above.
  EXPECT_FALSE(absent.DNS.has_value());
  EXPECT_TRUE(absent.Timestamp);
  EXPECT_TRUE(json::Unmarshal(R"({"level":3})", &absent));  // the codec's type error
}

}  // namespace
}  // namespace velkor::option
