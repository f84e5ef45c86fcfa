// The log section of the engine's options.
#pragma once

#include <optional>
#include <string>

namespace velkor::json {
template <class T>
class Record;
}

namespace velkor::option {

struct LogOptions {
  bool Disabled = false;
  std::string Level{};  // a level name; empty: the most verbose ("trace")
  std::string Output{};  // empty: the engine's default sink; "stderr", "stdout" or a file path
  bool Timestamp = false;
  bool DisableColor = false;  // set in code only, never in JSON
  std::optional<bool> DNS{};  // absent or true: DNS lines are written
  bool operator==(const LogOptions&) const = default;
};

void JSONDescribe(json::Record<LogOptions>& r);

}  // namespace velkor::option
