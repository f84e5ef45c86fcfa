/*
 * Keeps recent log lines per id within two byte bounds, one for each id and one for the whole
 * store. Add charges each line and each new id to running totals, trims the id's own oldest lines,
 * then evicts whole ids in creation order. Readers get copies made under the same mutex, so later
 * evictions do not touch them.
 */
#include "log/capture.h"

namespace velkor::log {

size_t CaptureStore::LineCost(const std::string& text) {
  static const size_t inline_capacity = std::string().capacity();
  // A text within the string's inline capacity has no heap block; a longer one costs its capacity,
  // a terminator and the allocator's header.
  size_t heap = text.capacity() > inline_capacity ? text.capacity() + 1 + kAllocHeader : 0;
  return sizeof(CapturedLine) + heap;
}

void CaptureStore::Add(uint32_t id, runtime::WallTime at, log::Level level, std::string text) {
  std::lock_guard lock(mu_);
  auto [it, created] = buffers_.try_emplace(id);
  if (created) {
    order_.push_back(id);
    total_ += kEntryCost;
  }
  Buffer& b = it->second;
  // Measured before the move below takes the text's buffer away.
  size_t n = LineCost(text);
  b.lines.push_back(CapturedLine{at, level, std::move(text)});
  b.bytes += n;
  total_ += n;
  // The newest line always stays, however long.
  while (b.bytes > per_id_ && b.lines.size() > 1) {
    size_t old = LineCost(b.lines.front().Text);
    b.lines.pop_front();
    b.bytes -= old;
    total_ -= old;
  }
  // Creation order, not last use, picks the victim, so the id just written may go; b must not be
  // used after this loop.
  while (total_ > total_limit_ && order_.size() >= 2) {
    uint32_t oldest = order_.front();
    order_.pop_front();
    auto victim = buffers_.find(oldest);
    if (victim == buffers_.end()) continue;
    total_ -= kEntryCost + victim->second.bytes;
    buffers_.erase(victim);
  }
}

size_t CaptureStore::IDs() {
  std::lock_guard lock(mu_);
  return buffers_.size();
}

std::vector<CapturedLine> CaptureStore::Lines(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = buffers_.find(id);
  if (it == buffers_.end()) return {};
  return {it->second.lines.begin(), it->second.lines.end()};
}

size_t CaptureStore::TotalBytes() {
  std::lock_guard lock(mu_);
  return total_;
}

CaptureStore& Captures() {
  // Never destroyed: loggers on other tasks may still log while the process exits.
  static auto* store = new CaptureStore();
  return *store;
}

std::vector<CapturedLine> ConnectionLines(uint32_t id) { return Captures().Lines(id); }

}  // namespace velkor::log
