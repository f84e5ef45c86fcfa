// Time spans in option records: the text form ("1h30m", "250ms", "1d") with
// the JSON string around it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/exceptions/error.h"
#include "runtime/clock.h"

namespace velkor::json::badoption {

// Sign, then segments of a decimal number (fraction allowed) and a unit:
// ns, us/µs/μs, ms, s, m, h, d (24 h). "0", "+0" and "-0" need no unit.
Result<int64_t> ParseDuration(std::string_view text);
// The shortest text: "0s", "999ns", "1.5µs", "250ms", "2.5s", "1m30s",
// "36h0m0s" (no day unit on output).
std::string DurationString(int64_t ns);

struct Duration {
  int64_t ns = 0;  // zero means not set
  runtime::Duration Build() const { return runtime::Duration(ns); }
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  auto operator<=>(const Duration&) const = default;
};

}  // namespace velkor::json::badoption
