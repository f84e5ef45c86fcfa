// The sender's SACK scoreboard (RFC 6675): the ranges above snd_una that the
// peer reported holding, merged and in sequence order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tun/stack/tcp/segment.h"
#include "tun/stack/tcp/seq.h"

namespace velkor::tun::stack::tcp {

class Scoreboard {
 public:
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
  std::vector<SackBlock> ranges_;
  uint64_t sacked_ = 0;
};

}  // namespace velkor::tun::stack::tcp
