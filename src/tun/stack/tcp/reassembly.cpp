#include "tun/stack/tcp/reassembly.h"

#include <algorithm>

namespace velkor::tun::stack::tcp {

void Reassembly::Erase(Map::iterator it) {
  bytes_ -= it->second.size();
  cost_ -= PieceCost(it->second);
  pieces_.erase(it);
}

size_t Reassembly::Insert(Seq rcv_nxt, Seq seq, std::span<const uint8_t> data, size_t budget) {
  if (data.empty()) return 0;
  if (pieces_.empty()) base_ = rcv_nxt;
  int64_t start = Key(seq);
  int64_t end = start + static_cast<int64_t>(data.size());
  int64_t floor = Key(rcv_nxt);
  if (end <= floor) return 0;
  if (start < floor) start = floor;
  size_t stored = 0;
  // Stores [s, e) of the data; prev is the piece before s, if any.
  auto put = [&](int64_t s, int64_t e, Map::iterator prev) {
    if (e <= s) return;
    auto first = data.begin() + (s - Key(seq));
    size_t n = static_cast<size_t>(e - s);
    if (prev != pieces_.end() && End(prev) == s &&
        (prev->second.size() + n <= prev->second.capacity() || prev->second.capacity() < kMaxGrow)) {
      cost_ -= PieceCost(prev->second);
      std::vector<uint8_t>& v = prev->second;
      size_t need = v.size() + n;
      // Grow by at most 16 KiB beyond the need: slack counts against the
      // buffer too.
      if (need > v.capacity()) v.reserve(std::max(need, std::min(2 * v.capacity(), need + (16 << 10))));
      v.insert(v.end(), first, first + static_cast<long>(n));
      cost_ += PieceCost(prev->second);
    } else {
      auto it = pieces_.emplace_hint(pieces_.upper_bound(s), s, std::vector<uint8_t>(first, first + static_cast<long>(n)));
      cost_ += PieceCost(it->second);
    }
    bytes_ += n;
    stored += n;
    last_ = At(s);
  };
  // Fill the gaps of [start, end) between pieces already held.
  auto it = pieces_.upper_bound(start);
  Map::iterator prev = pieces_.end();
  if (it != pieces_.begin()) {
    prev = std::prev(it);
    int64_t pe = End(prev);
    if (pe > start) start = pe;
  }
  while (start < end) {
    if (it == pieces_.end() || it->first >= end) {
      put(start, end, prev);
      break;
    }
    put(start, it->first, prev);
    start = std::max(start, End(it));
    prev = it;
    ++it;
  }
  if (stored == 0) last_ = seq;
  Prune(budget);
  return stored;
}

void Reassembly::Prune(size_t budget) {
  // The highest pieces go first, as they are the last the stream needs.
  while (cost_ > budget && !pieces_.empty()) Erase(std::prev(pieces_.end()));
}

SackBlock Reassembly::RunAround(Map::const_iterator it) const {
  int64_t rs = it->first, re = End(it);
  auto l = it;
  for (int i = 0; i < kMaxRunWalk && l != pieces_.begin(); ++i) {
    auto p = std::prev(l);
    if (End(p) != rs) break;
    rs = p->first;
    l = p;
  }
  auto r = std::next(it);
  for (int i = 0; i < kMaxRunWalk && r != pieces_.end() && r->first == re; ++i, ++r) re = End(r);
  return {At(rs), At(re)};
}

uint8_t Reassembly::SackBlocks(std::span<SackBlock> out) const {
  if (out.empty() || pieces_.empty()) return 0;
  uint8_t n = 0;
  // The run holding the latest arrival.
  auto at = pieces_.upper_bound(Key(last_));
  if (at != pieces_.begin()) {
    auto p = std::prev(at);
    if (Key(last_) < End(p)) out[n++] = RunAround(p);
  }
  // Then the highest runs, walking down from the top.
  auto it = pieces_.end();
  while (n < out.size() && it != pieces_.begin()) {
    --it;
    SackBlock run = RunAround(it);
    // Step to the first piece of this run (or as far as the walk went).
    while (it != pieces_.begin() && At(it->first) != run.start) --it;
    if (n > 0 && (out[0] == run || (SeqLE(out[0].start, run.start) && SeqLE(run.end, out[0].end)))) continue;
    out[n++] = run;
  }
  return n;
}

void Reassembly::Clear() {
  pieces_.clear();
  bytes_ = 0;
  cost_ = 0;
}

}  // namespace velkor::tun::stack::tcp
