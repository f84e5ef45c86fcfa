#include "tun/stack/tcp/reassembly.h"

#include <algorithm>

namespace velkor::tun::stack::tcp {

size_t Reassembly::Insert(Seq rcv_nxt, Seq seq, std::span<const uint8_t> data) {
  if (data.empty()) return 0;
  if (pieces_.empty()) base_ = rcv_nxt;
  int64_t start = Key(seq);
  int64_t end = start + static_cast<int64_t>(data.size());
  int64_t floor = Key(rcv_nxt);
  if (end <= floor) return 0;
  if (start < floor) start = floor;
  size_t stored = 0;
  auto put = [&](int64_t s, int64_t e) {
    if (e <= s) return;
    auto first = data.begin() + (s - Key(seq));
    pieces_.emplace(s, std::vector<uint8_t>(first, first + (e - s)));
    bytes_ += static_cast<size_t>(e - s);
    stored += static_cast<size_t>(e - s);
    last_ = At(s);
  };
  // Fill the gaps of [start, end) between pieces already held.
  auto it = pieces_.upper_bound(start);
  if (it != pieces_.begin()) {
    auto prev = std::prev(it);
    int64_t pe = prev->first + static_cast<int64_t>(prev->second.size());
    if (pe > start) start = pe;
  }
  while (start < end) {
    if (it == pieces_.end() || it->first >= end) {
      put(start, end);
      break;
    }
    put(start, it->first);
    start = std::max(start, it->first + static_cast<int64_t>(it->second.size()));
    ++it;
  }
  if (stored == 0) last_ = seq;
  return stored;
}

uint8_t Reassembly::SackBlocks(std::span<SackBlock> out) const {
  if (out.empty() || pieces_.empty()) return 0;
  std::vector<SackBlock> runs;
  int64_t rs = 0, re = 0;
  bool open = false;
  for (auto& [s, d] : pieces_) {
    int64_t e = s + static_cast<int64_t>(d.size());
    if (open && s == re) {
      re = e;
      continue;
    }
    if (open) runs.push_back({At(rs), At(re)});
    rs = s;
    re = e;
    open = true;
  }
  runs.push_back({At(rs), At(re)});
  uint8_t n = 0;
  for (auto& r : runs) {
    if (SeqLE(r.start, last_) && SeqLT(last_, r.end)) {
      out[n++] = r;
      break;
    }
  }
  for (auto& r : runs) {
    if (n >= out.size()) break;
    if (n > 0 && out[0] == r) continue;
    out[n++] = r;
  }
  return n;
}

void Reassembly::Clear() {
  pieces_.clear();
  bytes_ = 0;
}

}  // namespace velkor::tun::stack::tcp
