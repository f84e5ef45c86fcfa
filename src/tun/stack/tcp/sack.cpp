#include "tun/stack/tcp/sack.h"

#include <algorithm>

namespace velkor::tun::stack::tcp {

bool Scoreboard::Update(std::span<const SackBlock> blocks, Seq snd_una, Seq snd_max) {
  bool changed = false;
  for (SackBlock b : blocks) {
    if (!SeqLT(b.start, b.end)) continue;
    if (SeqLE(b.end, snd_una) || SeqGT(b.end, snd_max)) continue;  // stale or bogus
    if (SeqLT(b.start, snd_una)) b.start = snd_una;
    // Insert and merge.
    auto it = std::lower_bound(ranges_.begin(), ranges_.end(), b,
                               [](const SackBlock& a, const SackBlock& x) { return SeqLT(a.end, x.start); });
    Seq s = b.start, e = b.end;
    auto first = it;
    while (it != ranges_.end() && SeqLE(it->start, e)) {
      s = SeqMin(s, it->start);
      e = SeqMax(e, it->end);
      ++it;
    }
    uint64_t old = 0;
    for (auto k = first; k != it; ++k) old += k->end - k->start;
    uint64_t now = e - s;
    if (now > old) changed = true;
    sacked_ += now - old;
    it = ranges_.erase(first, it);
    ranges_.insert(it, SackBlock{s, e});
  }
  return changed;
}

void Scoreboard::Advance(Seq snd_una) {
  size_t drop = 0;
  for (auto& r : ranges_) {
    if (SeqLE(r.end, snd_una)) {
      sacked_ -= r.end - r.start;
      ++drop;
    } else {
      if (SeqLT(r.start, snd_una)) {
        sacked_ -= snd_una - r.start;
        r.start = snd_una;
      }
      break;
    }
  }
  ranges_.erase(ranges_.begin(), ranges_.begin() + static_cast<long>(drop));
}

bool Scoreboard::IsSacked(Seq s) const {
  for (auto& r : ranges_) {
    if (SeqLT(s, r.start)) return false;
    if (SeqLT(s, r.end)) return true;
  }
  return false;
}

uint64_t Scoreboard::SackedAbove(Seq s) const {
  uint64_t n = 0;
  for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it) {
    if (SeqLE(it->end, s)) break;
    n += SeqLT(it->start, s) ? it->end - s : it->end - it->start;
  }
  return n;
}

uint64_t Scoreboard::SackedIn(Seq from, Seq to) const {
  uint64_t n = 0;
  for (auto& r : ranges_) {
    if (SeqLE(r.end, from)) continue;
    if (SeqGE(r.start, to)) break;
    n += SeqMin(r.end, to) - SeqMax(r.start, from);
  }
  return n;
}

Seq Scoreboard::LostEdge(Seq snd_una, uint32_t dupthresh, uint32_t mss) const {
  uint64_t bytes = 0;
  uint32_t count = 0;
  for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it) {
    bytes += it->end - it->start;
    if (bytes > uint64_t{dupthresh - 1} * mss || ++count >= dupthresh)
      return SeqMax(it->start, snd_una);
  }
  return snd_una;
}

bool Scoreboard::NextHole(Seq from, Seq* start, Seq* end) const {
  for (auto& r : ranges_) {
    if (SeqLE(r.end, from)) continue;
    if (SeqLT(from, r.start)) {
      *start = from;
      *end = r.start;
      return true;
    }
    from = r.end;
  }
  return false;
}

}  // namespace velkor::tun::stack::tcp
