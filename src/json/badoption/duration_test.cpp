/*
 * Checks the duration text in both directions, the exact error messages, and the JSON wrapping.
 * The first two tests run tables through ParseDuration and DurationString; the last goes through
 * the codec with one Duration object, so its later checks depend on the value read first.
 */
#include "json/badoption/duration.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace velkor::json::badoption {
namespace {

constexpr int64_t kSec = 1000000000;

TEST(Duration, ParseAndPrintAgree) {
  struct Case {
    const char* text;
    int64_t ns;
    const char* written;
  } cases[] = {
      {"0", 0, "0s"},
      {"+0", 0, "0s"},
      {"-0", 0, "0s"},
      {"1d12h", 36 * 3600 * kSec, "36h0m0s"},
      {"1.5h", 5400 * kSec, "1h30m0s"},
      {".5s", kSec / 2, "500ms"},
      {"5.s", 5 * kSec, "5s"},
      {"1h", 3600 * kSec, "1h0m0s"},
      {"90s", 90 * kSec, "1m30s"},
      {"2.5s", 5 * kSec / 2, "2.5s"},
      {"1.5ms", 1500000, "1.5ms"},
      {"250us", 250000, "250\xC2\xB5s"},
      {"250\xCE\xBCs", 250000, "250\xC2\xB5s"},
      {"999ns", 999, "999ns"},
      {"-1m30.000000001s", -(90 * kSec + 1), "-1m30.000000001s"},
      {"9223372036854775807ns", INT64_MAX, "2562047h47m16.854775807s"},
      {"-9223372036854775808ns", INT64_MIN, "-2562047h47m16.854775808s"},
      {"1.0000000000000000000001s", kSec, "1s"},
  };
  // Each row is parsed, printed from its number, and the printed text parsed again. Written forms
  // may differ from the input (90s becomes 1m30s), but they must give the same count, also at both
  // ends of int64_t.
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // Stops the test on failure, so the value below is read only from a good result.
    ASSERT_TRUE(got.Ok()) << c.text << ": " << got.Err().Text();
    EXPECT_EQ(*got, c.ns) << c.text;
    EXPECT_EQ(DurationString(c.ns), c.written) << c.text;
    EXPECT_EQ(ParseDuration(DurationString(c.ns)).Value(), c.ns) << c.text;
  }
}

TEST(Duration, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      // A sign only leads: inside, "-" is read as part of the unit.
      {"1h-5m", "time: unknown unit \"h-\" in duration \"1h-5m\""},
      {"1h+", "time: unknown unit \"h+\" in duration \"1h+\""},
      {".s", "time: invalid duration \".s\""},
      {"10", "time: missing unit in duration \"10\""},
      {"3 h", "time: unknown unit \" h\" in duration \"3 h\""},
      {"1\xC2\xB5", "time: unknown unit \"\\xc2\\xb5\" in duration \"1\\xc2\\xb5\""},
      {"1\"x", "time: unknown unit \"\\\"x\" in duration \"1\\\"x\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"100000000000000000000ns", "time: invalid duration \"100000000000000000000ns\""},
      {"106752d", "time: invalid duration \"106752d\""},
  };
  // Messages are compared in full, including the quoting: the unit error shows both the unit and
  // the whole input.
  for (const auto& [text, want] : cases) {
    auto got = ParseDuration(text);
    ASSERT_FALSE(got.Ok()) << text;
    EXPECT_EQ(got.Err().Text(), want);
  }
  // One byte that is invalid UTF-8, then a valid three-byte character; both must appear as hex
  // bytes.
  auto bad_utf8 = ParseDuration("1\xFF\xEF\xBF\xBD");
  EXPECT_EQ(bad_utf8.Err().Text(), "time: unknown unit \"\\xff\\xef\\xbf\\xbd\" in duration \"1\\xff\\xef\\xbf\\xbd\"");
}

TEST(Duration, JSON) {
  Duration d;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the read succeeded.
  ASSERT_FALSE(json::Unmarshal("\"1m30s\"", &d));
  EXPECT_EQ(d.Build(), std::chrono::seconds(90));
  EXPECT_EQ(*json::Marshal(d), "\"1m30s\"");
  EXPECT_TRUE(json::Unmarshal("90", &d));  // the codec's type error
  EXPECT_EQ(d.ns, 90 * kSec);
  // Null does not reset the span: it reaches ParseDuration as empty text and fails there.
  Error null = json::Unmarshal("null", &d);
  EXPECT_EQ(null.Text(), "time: invalid duration \"\"");
  EXPECT_EQ(d.ns, 90 * kSec);  // a failed reading keeps the value
}

}  // namespace
}  // namespace velkor::json::badoption
