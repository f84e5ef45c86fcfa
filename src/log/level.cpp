/*
 * Turns level names into numbers and back through one table.
 */
#include "log/level.h"

#include "common/exceptions/exceptions.h"

namespace velkor::log {

namespace {
// A name's index is its level number, so the order matters: "warn" at 3 is kWarn.
constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};
}

Result<Level> ParseLevel(std::string_view text) {
  for (size_t i = 0; i < std::size(kNames); i++) {
    if (text == kNames[i]) return static_cast<Level>(i);
  }
  if (text == "warning") return Level::kWarn;
  return common::exceptions::New("unknown log level: ", text);
}

std::string_view FormatLevel(Level level) {
  auto n = static_cast<size_t>(level);
  return n < std::size(kNames) ? kNames[n] : "unknown";
}

}  // namespace velkor::log
