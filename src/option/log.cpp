/*
 * Binds the fields of the log options to their JSON keys for the codec.
 */
#include "option/log.h"

#include "json/json.h"

namespace velkor::option {

void JSONDescribe(json::Record<LogOptions>& r) {
  r.Name("option.LogOptions");
  r.Field("Disabled", &LogOptions::Disabled, "disabled,omitempty");
  r.Field("Level", &LogOptions::Level, "level,omitempty");
  r.Field("Output", &LogOptions::Output, "output,omitempty");
  r.Field("Timestamp", &LogOptions::Timestamp, "timestamp,omitempty");
  r.Field("DisableColor", &LogOptions::DisableColor, "-");
  // An absent value drops the key, while a set false is still written.
  r.Field("DNS", &LogOptions::DNS, "dns,omitempty");
}

}  // namespace velkor::option
