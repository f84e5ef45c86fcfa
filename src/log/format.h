// The one formatter of log lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "log/level.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::log {

// One instant as both clocks see it: counters and elapsed times come from
// the monotonic reading, full time stamps from the wall one.
struct Time {
  runtime::MonoTime mono;
  runtime::WallTime wall;
};

// The engine's full time stamp: "+0100 2026-12-15 10:38:31", local zone (strftime layout).
inline constexpr std::string_view kTimestampLayout = "%z %Y-%m-%d %H:%M:%S";

struct Formatter {
  runtime::MonoTime BaseTime{};
  bool DisableColors = false;
  bool DisableTimestamp = false;
  bool FullTimestamp = false;
  std::string TimestampFormat{};  // strftime layout
  bool DisableLineBreak = false;

  std::string Format(const runtime::Context& ctx, Level level, std::string_view tag, std::string_view message,
                     Time now) const;
  // The line (always ending in one line break) and the simple message: the
  // body without colour, level or time.
  std::pair<std::string, std::string> FormatWithSimple(const runtime::Context& ctx, Level level, std::string_view tag,
                                                       std::string_view message, Time now) const;
  // FormatWithSimple into the caller's storage (line is replaced, not
  // appended to); the simple message only when simple is given.
  void FormatWithSimpleTo(std::string& line, std::string* simple, const runtime::Context& ctx, Level level,
                          std::string_view tag, std::string_view message, Time now) const;

 private:
  void Line(std::string& out, const runtime::Context& ctx, Level level, std::string_view tag,
            std::string_view message, Time now, std::string* simple) const;
};

// 250ms, 2.50s, 2m5s.
std::string FormatDuration(runtime::Duration d);
// The 256-colour palette entry of a log id.
uint8_t IDColor(uint32_t id);

}  // namespace velkor::log
