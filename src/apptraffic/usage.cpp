/*
 * Keeps downloaded bytes in a map from local date to per-program and per-adapter sums, with a
 * running month sum that lives only in memory. Load reads the map, and Roll must follow before the
 * first AddApp, AddLink or Today, because it sets the day they work on. Each add raises the day
 * and the month together, so Roll sums the month again only when the month changes. Save writes
 * the days alone, and only after something changed.
 */
#include "apptraffic/usage.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/filemanager/filemanager.h"

namespace velkor::apptraffic {

// With both maps empty a day is written as {}, not as two empty objects.
void JSONDescribe(json::Record<UsageDay>& r) {
  r.Name("apptraffic.usageDay");
  r.Field("Apps", &UsageDay::Apps, "apps,omitempty");
  r.Field("Links", &UsageDay::Links, "links,omitempty");
}

namespace {

struct LocalDate {
  int year, month, day;
};

LocalDate DateOf(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::string MonthKey(int year, int month) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d", year, month);
  return buf;
}

void AddInto(std::map<std::string, int64_t>& to, const std::map<std::string, int64_t>& from) {
  for (const auto& [k, v] : from) to[k] += v;
}

}  // namespace

std::string DayKey(std::chrono::system_clock::time_point t) {
  LocalDate d = DateOf(t);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

std::string UsagePath() {
  std::string dir = service::filemanager::UserConfigDir();
  if (dir.empty()) return "";
  return (std::filesystem::path(dir) / "velkor" / "app-usage.json").string();
}

Usage Usage::Load(std::string path) {
  Usage u;
  u.path_ = std::move(path);
  if (u.path_.empty()) return u;
  std::ifstream in(u.path_, std::ios::binary);
  if (!in) return u;
  std::stringstream text;
  text << in.rdbuf();
  std::string data = text.str();
  if (data.empty()) return u;
  std::map<std::string, std::optional<UsageDay>> file;
  if (json::Unmarshal(data, &file)) return u;  // corrupt: the next save replaces it
  for (auto& [key, day] : file) {
    // A null day is skipped. Keys are not checked to be dates: "zz" stays, as it sorts after every
    // month.
    if (day) u.days_[key] = std::move(*day);
  }
  return u;
}

void Usage::Roll(std::chrono::system_clock::time_point t) {
  std::string day = DayKey(t);
  if (day == today_key_) return;
  today_key_ = day;
  // Keeps what the file already holds for today and does not mark the record dirty, so a day
  // without traffic causes no write.
  days_.try_emplace(day);
  LocalDate d = DateOf(t);
  std::string month = MonthKey(d.year, d.month);
  if (month == month_key_) return;
  month_key_ = month;
  std::string previous = d.month == 1 ? MonthKey(d.year - 1, 12) : MonthKey(d.year, d.month - 1);
  month_ = {};
  for (auto it = days_.begin(); it != days_.end();) {
    // Keys are zero-padded, so text order is date order. In December 2026 previous is "2026-11":
    // "2026-10-31" sorts before it and goes, "2026-11-01" sorts after it and stays.
    if (it->first.compare(0, month.size(), month) == 0) {
      AddInto(month_.Apps, it->second.Apps);
      AddInto(month_.Links, it->second.Links);
    } else if (it->first < previous) {
      it = days_.erase(it);
      dirty_ = true;
      continue;
    }
    ++it;
  }
}

void Usage::AddApp(const std::string& key, int64_t bytes) {
  // Zero must not create an entry or mark the record dirty.
  if (bytes < 1) return;
  days_[today_key_].Apps[key] += bytes;
  month_.Apps[key] += bytes;
  dirty_ = true;
}

void Usage::AddLink(std::string_view name, int64_t bytes) {
  if (bytes < 1) return;
  std::string key(name);
  // The cast is needed because tolower is undefined for negative char values.
  for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
  days_[today_key_].Links[key] += bytes;
  month_.Links[key] += bytes;
  dirty_ = true;
}

void Usage::Save() {
  if (!dirty_ || path_.empty()) return;
  auto encoded = json::Marshal(days_);
  if (!encoded.Ok()) return;
  std::error_code ec;
  std::filesystem::path target(path_);
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return;
  }
  std::string tmp = path_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    const std::string& data = encoded.Value();
    out.write(data.data(), std::streamsize(data.size()));
    // Closing flushes the buffer, so a late write error shows in the check below, before the
    // rename can replace the good file.
    out.close();
    if (!out) return;
  }
  ::chmod(tmp.c_str(), 0644);
  std::filesystem::rename(tmp, target, ec);
  if (ec) return;
  dirty_ = false;
}

}  // namespace velkor::apptraffic
