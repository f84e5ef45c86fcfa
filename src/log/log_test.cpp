/*
 * Checks level names, durations, id colours, whole formatted lines and the context values, mostly
 * against exact expected results. The line tests share a fixture with a fixed time zone and a fake
 * clock, so stamps and counters do not depend on the machine. Ids are random, so expected lines
 * carry placeholders that are filled in from the context once the id exists. The times given to
 * the formatter are computed from the fixture's base, not reached by waiting.
 */
#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "log/format.h"
#include "log/id.h"
#include "log/level.h"

namespace velkor::log {
namespace {

using namespace std::chrono_literals;

TEST(Level, NamesAndParsing) {
  struct Case {
    const char* text;
    int want;  // -1: an error
  } cases[] = {{"panic", 0}, {"fatal", 1}, {"error", 2}, {"warn", 3},  {"warning", 3},
               {"info", 4},  {"debug", 5}, {"trace", 6}, {"Info", -1}, {"", -1}};
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    if (c.want < 0) {
      // ASSERT ends the test before Err() is read from a successful result.
      ASSERT_FALSE(got.Ok()) << c.text;
      EXPECT_EQ(got.Err().Text(), std::string("unknown log level: ") + c.text);
    } else {
      ASSERT_TRUE(got.Ok()) << c.text;
      EXPECT_EQ(static_cast<int>(*got), c.want) << c.text;
    }
  }
  EXPECT_EQ(FormatLevel(Level::kWarn), "warn");
  EXPECT_EQ(FormatLevel(static_cast<Level>(9)), "unknown");
}

TEST(FormatDuration, Ranges) {
  // The cases sit on the unit borders: 999 ms is still "999ms" and 1 s is "1.00s". 3999 ms and
  // 59999 ms show that digits are cut, not rounded, so the seconds form stops at "59.99s".
  struct Case {
    runtime::Duration d;
    const char* want;
  } cases[] = {{250ms, "250ms"},  {999ms, "999ms"},       {1s, "1.00s"},  {2500ms, "2.50s"},
               {3999ms, "3.99s"}, {1050ms, "1.05s"},      {59999ms, "59.99s"}, {60s, "1m0s"},
               {125s, "2m5s"},    {61min, "61m0s"},       {0ns, "0ms"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(IDColor, Palette) {
  // c is 0, which is black, so it is mirrored to 215: 16 + 215 = 231. Id 215 folds to 0 first and
  // ends the same.
  EXPECT_EQ(IDColor(0), 231);
  EXPECT_EQ(IDColor(215), 231);
  EXPECT_EQ(IDColor(7), 16 + 208);     // luma of (0, 51, 51) is below 60
  EXPECT_EQ(IDColor(100), 16 + 100);   // (102, 255, 204)
  // Only the low byte of the id counts, so 356 gives the colour of 100.
  EXPECT_EQ(IDColor(256 + 100), 16 + 100);
}

// Replaces the first match only. Text without the mark stays as it is, so id cases without colour
// can go through both calls.
void Replace(std::string& s, std::string_view from, const std::string& to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

class FormatTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A POSIX TZ offset counts west of Greenwich as positive, so -5:30 here is what %z prints as
    // +0530. tzset makes the C library take up the new value before localtime_r runs.
    setenv("TZ", "<+0530>-5:30", 1);
    tzset();
  }
  // clock comes first: ctx and base are initialised from it, and members are initialised in
  // declaration order.
  runtime::FakeClock clock;
  runtime::Context ctx = runtime::WithClock(runtime::Background(), clock);
  runtime::MonoTime base = clock.Now();
  // Moves both readings by the same d, so counter and full stamp agree.
  Time At(runtime::Duration d) { return Time{base + d, clock.Wall() + d}; }
};

TEST_F(FormatTest, LineTable) {
  EXPECT_FALSE(IDFromContext(ctx).has_value());

  struct Case {
    const char* name;
    Formatter f;
    bool id;  // an id made 2.5 s before the line: {N} is its number, {C} its colour
    Level level;
    const char* tag;
    const char* message;
    // Time from base to the line. The counter, where shown, gives it in whole seconds: 42700 ms is
    // 0042.
    runtime::Duration after;
    const char* want;
  } cases[] = {
      {"plain", {.DisableColors = true}, false, Level::kInfo, "router", "hello", 42700ms, "INFO[0042] router: hello\n"},
      {"no tag", {.DisableColors = true}, false, Level::kInfo, "", "hello", 3700ms, "INFO[0003] hello\n"},
      {"keeps a line break", {.DisableColors = true}, false, Level::kInfo, "", "hello\n", 3s, "INFO[0003] hello\n"},
      {"strips one line break", {.DisableColors = true, .DisableLineBreak = true}, false, Level::kWarn, "", "a\n\n",
       3s, "WARN[0003] a\n"},
      {"no break added", {.DisableColors = true, .DisableLineBreak = true}, false, Level::kWarn, "", "a", 3s,
       "WARN[0003] a"},
      // A name from the network can neither start a line of its own nor
      // drive the terminal; a tab and UTF-8 text stay as they are.
      {"control bytes escaped", {.DisableColors = true}, false, Level::kInfo, "t\x1b", "a\nINFO[0000] b\x1b[31m\r\tc\x7f\xc2\x9b\xc3\xa9\n",
       1s, "INFO[0001] t\\x1b: a\\nINFO[0000] b\\x1b[31m\\r\tc\\x7f\\u009b\xc3\xa9\n"},
      {"five digits", {.DisableColors = true}, false, Level::kError, "x", "y", 12345s, "ERROR[12345] x: y\n"},
      {"terminal", {}, false, Level::kInfo, "router", "hello", 42s, "\x1b[36mINFO\x1b[0m[0042] router: hello\n"},
      {"terminal warn", {}, false, Level::kWarn, "", "w", 1s, "\x1b[33mWARN\x1b[0m[0001] w\n"},
      {"terminal fatal", {}, false, Level::kFatal, "", "f", 1s, "\x1b[31mFATAL\x1b[0m[0001] f\n"},
      {"terminal trace", {}, false, Level::kTrace, "", "t", 1s, "\x1b[37mTRACE\x1b[0m[0001] t\n"},
      {"unknown level", {}, false, static_cast<Level>(9), "", "m", 1s, "UNKNOWN[0001] m\n"},
      {"no timestamp", {.DisableColors = true, .DisableTimestamp = true}, false, Level::kDebug, "dns", "q", 5s,
       "DEBUG dns: q\n"},
      {"no timestamp wins", {.DisableColors = true, .DisableTimestamp = true, .FullTimestamp = true}, false,
       Level::kDebug, "", "q", 5s, "DEBUG q\n"},
      {"full timestamp", {.DisableColors = true, .FullTimestamp = true, .TimestampFormat = std::string(kTimestampLayout)},
       false, Level::kInfo, "router", "hello", 2s, "+0530 2023-11-15 03:43:22 INFO router: hello\n"},
      {"full timestamp terminal",
       {.FullTimestamp = true, .TimestampFormat = std::string(kTimestampLayout)}, false, Level::kError, "", "e", 0s,
       "+0530 2023-11-15 03:43:20 \x1b[31mERROR\x1b[0m e\n"},
      {"id", {.DisableColors = true}, true, Level::kInfo, "in", "conn", 42s, "INFO[0042] [{N} 2.50s] in: conn\n"},
      {"id no tag", {.DisableColors = true}, true, Level::kInfo, "", "conn", 42s, "INFO[0042] [{N} 2.50s] conn\n"},
      {"id terminal", {}, true, Level::kDebug, "in", "conn", 42s,
       "\x1b[37mDEBUG\x1b[0m[0042] [\x1b[38;5;{C}m{N}\x1b[0m 2.50s] in: conn\n"},
      {"id no timestamp", {.DisableColors = true, .DisableTimestamp = true}, true, Level::kInfo, "in", "conn", 42s,
       "INFO [{N} 2.50s] in: conn\n"},
  };
  for (auto& c : cases) {
    // Without this the counter would run from a default time point instead of base.
    c.f.BaseTime = base;
    runtime::Context use = ctx;
    std::string want = c.want;
    if (c.id) {
      // For a line at 42 s the id is made at 39.5 s, which gives the "2.50s" in the expected text.
      // ContextWithNewID reads the clock from the context, so this one must be put in first.
      runtime::FakeClock id_clock(base + c.after - 2500ms);
      use = ContextWithNewID(runtime::WithClock(ctx, id_clock));
      ID id = *IDFromContext(use);
      EXPECT_EQ(id.CreatedAt, base + c.after - 2500ms);
      Replace(want, "{N}", std::to_string(id.ID));
      Replace(want, "{C}", std::to_string(IDColor(id.ID)));
    }
    EXPECT_EQ(c.f.Format(use, c.level, c.tag, c.message, At(c.after)), want) << c.name;
  }
}

TEST_F(FormatTest, SimpleMessageAndItsLine) {
  Formatter f{.BaseTime = base, .DisableLineBreak = true};
  auto [line, simple] = f.FormatWithSimple(ctx, Level::kInfo, "router", "hello", At(3s));
  EXPECT_EQ(line, "\x1b[36mINFO\x1b[0m[0003] router: hello\n");  // a line break whatever DisableLineBreak says
  EXPECT_EQ(simple, "router: hello");
  // The message's own break stays in the simple text.
  EXPECT_EQ(f.FormatWithSimple(ctx, Level::kInfo, "", "hello\n", At(3s)).second, "hello\n");

  runtime::FakeClock id_clock(base + 1s);
  runtime::Context with_id = ContextWithNewID(runtime::WithClock(ctx, id_clock));
  std::string n = std::to_string(IDFromContext(with_id)->ID);
  // Made at 1 s and logged at 1.25 s, so the age is 250 ms. Colours are on, yet the simple text
  // must come out without codes, which checks the offset Line computes.
  EXPECT_EQ(f.FormatWithSimple(with_id, Level::kWarn, "in", "x", At(1250ms)).second, "[" + n + " 250ms] in: x");
  EXPECT_EQ(f.FormatWithSimple(with_id, Level::kWarn, "", "x", At(1250ms)).second, "[" + n + " 250ms] x");
}

TEST(Override, OnlyMakesEntriesLessSevere) {
  runtime::Context ctx;
  EXPECT_EQ(OverrideLevelFromContext(Level::kError, ctx), Level::kError);
  runtime::Context trace = ContextWithOverrideLevel(ctx, Level::kTrace);
  EXPECT_EQ(OverrideLevelFromContext(Level::kError, trace), Level::kTrace);
  runtime::Context error = ContextWithOverrideLevel(ctx, Level::kError);
  // kError is 2, below warn's 3, so the override is ignored; for fatal, which is 1, it applies.
  EXPECT_EQ(OverrideLevelFromContext(Level::kWarn, error), Level::kWarn);
  EXPECT_EQ(OverrideLevelFromContext(Level::kInfo, error), Level::kInfo);
  EXPECT_EQ(OverrideLevelFromContext(Level::kFatal, error), Level::kError);
  EXPECT_EQ(OverrideLevelFromContext(Level::kError, error), Level::kError);
}

TEST(ID, NewIDsDiffer) {
  runtime::Context ctx;
  uint32_t first = IDFromContext(ContextWithNewID(ctx))->ID;
  bool differs = false;
  // Two random ids may be equal by chance, so up to eight draws are made and one that differs is
  // enough.
  for (int i = 0; i < 8 && !differs; i++) differs = IDFromContext(ContextWithNewID(ctx))->ID != first;
  EXPECT_TRUE(differs);
  // A child keeps its parent's id.
  runtime::Context with_id = ContextWithNewID(ctx);
  auto [child, cancel] = runtime::WithCancel(with_id);
  EXPECT_EQ(IDFromContext(child)->ID, IDFromContext(with_id)->ID);
  cancel();
}

}  // namespace
}  // namespace velkor::log
