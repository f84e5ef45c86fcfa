// Bytes downloaded per local calendar day, per program and per adapter, for
// the current and the previous month; kept in "app-usage.json". No lock of
// its own: the meter uses it under its mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace velkor::apptraffic {

struct UsageDay {
  std::map<std::string, int64_t> Apps;   // path key -> bytes
  std::map<std::string, int64_t> Links;  // lower-cased adapter name -> bytes
};
void JSONDescribe(json::Record<UsageDay>& r);

// "2026-12-14" of the local date of t.
std::string DayKey(std::chrono::system_clock::time_point t);

// The user's configuration folder + "velkor/app-usage.json"; empty when
// there is no such folder.
std::string UsagePath();

class Usage {
 public:
  // Missing, unreadable, empty or corrupt files give an empty record.
  static Usage Load(std::string path);

  // Moves today and the month to the local date of t; a new month sums its
  // days again and drops days older than the previous month.
  void Roll(std::chrono::system_clock::time_point t);
  void AddApp(const std::string& key, int64_t bytes);
  void AddLink(std::string_view name, int64_t bytes);
  // Writes path + ".tmp" and renames it over the file, when dirty. Failures
  // keep the record dirty for the next save.
  void Save();

  const std::map<std::string, UsageDay>& Days() const { return days_; }
  const UsageDay& Today() const { return days_.at(today_key_); }
  const UsageDay& Month() const { return month_; }
  bool Dirty() const { return dirty_; }
  // The meter's tick count for this record; true on every 60th.
  bool CountTick() { return ++ticks_ % 60 == 0; }

 private:
  std::string path_;
  std::map<std::string, UsageDay> days_;
  std::string today_key_, month_key_;
  UsageDay month_;
  bool dirty_ = false;
  int64_t ticks_ = 0;
};

}  // namespace velkor::apptraffic
