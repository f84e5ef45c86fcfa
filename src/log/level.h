// Log levels: a lower number is more severe. The level type is the one of
// the logger contract, so any value 0..255 may reach the formatter.
#pragma once

#include <string_view>

#include "common/exceptions/error.h"
#include "common/logger/logger.h"

namespace velkor::log {

using Level = common::logger::Level;

// Exact, case-sensitive: "panic" … "trace", and "warning" for warn. Any other
// text fails with "unknown log level: " and the text.
Result<Level> ParseLevel(std::string_view text);
// The lower-case name; "unknown" outside 0..6.
std::string_view FormatLevel(Level level);

}  // namespace velkor::log
