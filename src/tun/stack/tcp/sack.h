// The sender's SACK scoreboard (RFC 6675): the ranges above snd_una that the
// peer reported holding, merged and in sequence order.
//
// A peer controls how many ranges there are; the board keeps at most
// kMaxRanges of them (a block that would open one more is ignored until
// ACKs clear some: SACK is advisory) and finds ranges by binary search, so
// the work per ACK stays bounded whatever the peer reports.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tun/stack/tcp/segment.h"
#include "tun/stack/tcp/seq.h"

namespace velkor::tun::stack::tcp {

class Scoreboard {
 public:
  static constexpr size_t kMaxRanges = 256;

  // Adds reported blocks that lie within (snd_una, snd_max]; returns whether
  // anything new was learnt.
  bool Update(std::span<const SackBlock> blocks, Seq snd_una, Seq snd_max);
  // Drops what snd_una now covers.
  void Advance(Seq snd_una);
  void Clear() {
    ranges_.clear();
    sacked_ = 0;
  }
  bool Empty() const { return ranges_.empty(); }
  uint64_t SackedBytes() const { return sacked_; }
  Seq HighestSacked() const { return ranges_.back().end; }
  bool IsSacked(Seq s) const;
  // The end of the sacked range holding s; s itself when none does.
  Seq SkipSacked(Seq s) const;
  // The end of the last hole: the start of the highest range when a hole
  // lies below it, else snd_una.
  Seq LastHoleEnd(Seq snd_una) const;
  // Sacked bytes at or above s.
  uint64_t SackedAbove(Seq s) const;
  // Sacked bytes within [from, to).
  uint64_t SackedIn(Seq from, Seq to) const;
  // The loss edge (RFC 6675 IsLost): every unsacked byte below it has more
  // than (dupthresh - 1) * mss sacked bytes, or dupthresh sacked ranges,
  // above it. snd_una when nothing is lost.
  Seq LostEdge(Seq snd_una, uint32_t dupthresh, uint32_t mss) const;
  // The first unsacked range [start, end) at or after from and below the
  // highest sacked byte; false when there is none.
  bool NextHole(Seq from, Seq* start, Seq* end) const;
  const std::vector<SackBlock>& Ranges() const { return ranges_; }

 private:
  // The first range that ends after s.
  std::vector<SackBlock>::const_iterator After(Seq s) const;

  std::vector<SackBlock> ranges_;
  uint64_t sacked_ = 0;
};

}  // namespace velkor::tun::stack::tcp
