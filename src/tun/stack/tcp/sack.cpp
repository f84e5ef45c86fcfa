/*
 * Keeps the reported ranges as a sorted list in which neighbours are disjoint and do not touch,
 * with sacked_ equal to the sum of their lengths. Update folds new blocks in and Advance cuts away
 * what the cumulative ACK covers; both must keep the order and the sum together. The queries rely
 * on that order, either through After's binary search or by walking down from the top.
 */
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
    // Here it is the first range ending at or after b.start. If the block ends before that range
    // starts, nothing merges and a new entry is needed; a block that merges is taken even at the
    // cap.
    if ((it == ranges_.end() || SeqLT(e, it->start)) && ranges_.size() >= kMaxRanges) continue;  // would open one more
    while (it != ranges_.end() && SeqLE(it->start, e)) {
      s = SeqMin(s, it->start);
      e = SeqMax(e, it->end);
      ++it;
    }
    uint64_t old = 0;
    for (auto k = first; k != it; ++k) old += k->end - k->start;
    uint64_t now = e - s;
    if (now > old) changed = true;
    // The merged range covers all the ranges it replaces, so now is at least old and the
    // difference cannot wrap. With [300, 400) held, block [400, 450) gives old 100, now 150, and
    // adds 50.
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
      // The first range to survive may straddle snd_una and loses its lower part: [300, 450) at
      // 320 becomes [320, 450) and sacked_ falls by 20. Later ranges lie higher, so the walk
      // stops.
      if (SeqLT(r.start, snd_una)) {
        sacked_ -= snd_una - r.start;
        r.start = snd_una;
      }
      break;
    }
  }
  ranges_.erase(ranges_.begin(), ranges_.begin() + static_cast<long>(drop));
}

std::vector<SackBlock>::const_iterator Scoreboard::After(Seq s) const {
  return std::upper_bound(ranges_.begin(), ranges_.end(), s,
                          [](Seq x, const SackBlock& r) { return SeqLT(x, r.end); });
}

bool Scoreboard::IsSacked(Seq s) const {
  auto it = After(s);
  return it != ranges_.end() && SeqLE(it->start, s);
}

Seq Scoreboard::SkipSacked(Seq s) const {
  auto it = After(s);
  return it != ranges_.end() && SeqLE(it->start, s) ? it->end : s;
}

Seq Scoreboard::LastHoleEnd(Seq snd_una) const {
  if (ranges_.empty() || !SeqGT(ranges_.back().start, snd_una)) return snd_una;
  return ranges_.back().start;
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
  for (auto it = After(from); it != ranges_.end() && SeqLT(it->start, to); ++it)
    n += SeqMin(it->end, to) - SeqMax(it->start, from);
  return n;
}

// Walks down from the highest range, summing bytes and ranges until either limit is met. With
// dupthresh 3, mss 1000 and ranges of 1000 bytes at 5000, 7000 and 9000, the sum passes 2000 at
// the third, so the edge is 5000.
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
  auto it = After(from);
  if (it == ranges_.end()) return false;
  if (SeqLE(it->start, from)) {
    // from is sacked: the hole after its range, if a range follows.
    from = it->end;
    // Neighbours do not touch, so a following range leaves a hole of at least one byte.
    if (++it == ranges_.end()) return false;
  }
  *start = from;
  *end = it->start;
  return true;
}

}  // namespace velkor::tun::stack::tcp
