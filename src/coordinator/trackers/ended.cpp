/*
 * Keeps a bounded memory of log ids by connection, and merges the captured lines of several log
 * ids into one list. The map holds the records and the deque the order of first arrival; both
 * change under one mutex and hold the same keys. Ids found by Get or Matching can be passed to
 * LogLinesOf, which does not use that memory itself.
 */
#include "coordinator/trackers/ended.h"

#include <algorithm>
#include <set>

namespace velkor::coordinator::trackers {

namespace {

std::string Key(const common::uuid::UUID& id) { return std::string(id.bytes.begin(), id.bytes.end()); }

}  // namespace

void EndedLogIDs::Remember(const common::uuid::UUID& id, uint32_t log_id, std::string profile, std::string title) {
  if (log_id == 0) return;
  std::string key = Key(id);
  std::lock_guard lock(mu_);
  // The key is copied into the map here, so it can be moved into order_ below. Only a new key is
  // queued; a second queue entry would later evict a record too early.
  auto [it, added] = by_id_.insert_or_assign(key, Logged{log_id, std::move(profile), std::move(title)});
  if (added) order_.push_back(std::move(key));
  while (order_.size() > kEndedLogMemory) {
    by_id_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<EndedLogIDs::Logged> EndedLogIDs::Get(const common::uuid::UUID& id) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(Key(id));
  if (it == by_id_.end()) return std::nullopt;
  // Returns a copy, as the record may be evicted once the mutex is released.
  return it->second;
}

std::vector<uint32_t> EndedLogIDs::Matching(
    const std::function<bool(uint32_t log_id, std::string_view profile, std::string_view title)>& pred) {
  std::vector<uint32_t> out;
  std::lock_guard lock(mu_);
  for (const auto& [key, l] : by_id_) {
    // pred runs with mu_ held, so it must not call back into this object. The ids come in no set
    // order.
    if (pred(l.log_id, l.profile, l.title)) out.push_back(l.log_id);
  }
  return out;
}

size_t EndedLogIDs::Size() {
  std::lock_guard lock(mu_);
  return by_id_.size();
}

std::string LevelName(int level) {
  static const char* const kNames[] = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};
  if (level < 0 || level > 6) return "unknown";
  return kNames[level];
}

std::vector<adapter::ConnectionLogLine> LogLinesOf(const std::vector<uint32_t>& ids, size_t limit,
                                                  log::CaptureStore& store) {
  std::vector<log::CapturedLine> lines;
  std::set<uint32_t> taken;
  for (uint32_t id : ids) {
    if (id == 0 || !taken.insert(id).second) continue;
    auto got = store.Lines(id);
    lines.insert(lines.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }
  // Stable, so lines with equal times keep the order of ids and, within one id, the store's. It
  // compares full times, before they are cut to ms below.
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.At < b.At; });
  // 6,000 lines with a limit of 5,000 start at index 1,000; a limit of 0 keeps them all.
  size_t first = limit > 0 && lines.size() > limit ? lines.size() - limit : 0;
  std::vector<adapter::ConnectionLogLine> out;
  out.reserve(lines.size() - first);
  for (size_t i = first; i < lines.size(); i++) {
    adapter::ConnectionLogLine l;
    l.At = std::chrono::duration_cast<std::chrono::milliseconds>(lines[i].At.time_since_epoch()).count();
    l.Level = LevelName(static_cast<int>(lines[i].Level));
    l.Text = std::move(lines[i].Text);
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace velkor::coordinator::trackers
