// Out-of-order segments held until the hole before them fills. Pieces are
// stored trimmed so none overlap; a piece that continues the one before it
// is appended to it. The SACK blocks we advertise are the contiguous runs,
// the one holding the latest arrival first (RFC 2018).
//
// Memory is counted as it is really spent: each piece's storage and its
// bookkeeping, not only its payload, so a peer that sends one-byte pieces
// pays for what it costs. Over the budget the highest pieces are dropped
// (the sender still holds them: SACKed data may be reneged).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <vector>

#include "tun/stack/tcp/segment.h"
#include "tun/stack/tcp/seq.h"

namespace velkor::tun::stack::tcp {

class Reassembly {
 public:
  // The bookkeeping of one piece (its map node and two allocator headers),
  // rounded up.
  static constexpr size_t kPieceOverhead = 128;
  // Appending stops growing a piece past this, so slack stays small.
  static constexpr size_t kMaxGrow = 64 << 10;
  // Pieces a SACK block's run is followed across; a longer run is reported
  // in part (still data we hold).
  static constexpr int kMaxRunWalk = 32;

  // Stores the bytes of data at seq that lie after rcv_nxt and are not held
  // yet, then drops the highest pieces while Cost() is above budget.
  // Returns the count newly stored (before that pruning).
  size_t Insert(Seq rcv_nxt, Seq seq, std::span<const uint8_t> data,
                size_t budget = std::numeric_limits<size_t>::max());
  // Calls fn(span) for each piece that now continues rcv_nxt, in order,
  // removing it; returns the new rcv_nxt.
  template <class Fn>
  Seq Pop(Seq rcv_nxt, Fn&& fn);
  size_t Bytes() const { return bytes_; }
  // Memory held: storage capacity plus per-piece overhead.
  size_t Cost() const { return cost_; }
  size_t Pieces() const { return pieces_.size(); }
  bool Empty() const { return pieces_.empty(); }
  // Up to out.size() blocks for the SACK option.
  uint8_t SackBlocks(std::span<SackBlock> out) const;
  void Clear();

 private:
  using Map = std::map<int64_t, std::vector<uint8_t>>;
  // Keys are offsets from a base near rcv_nxt so ordering survives wrap.
  int64_t Key(Seq s) const { return static_cast<int64_t>(static_cast<int32_t>(s - base_)); }
  Seq At(int64_t key) const { return base_ + static_cast<uint32_t>(key); }
  static int64_t End(Map::const_iterator it) { return it->first + static_cast<int64_t>(it->second.size()); }
  static size_t PieceCost(const std::vector<uint8_t>& v) { return v.capacity() + kPieceOverhead; }
  void Erase(Map::iterator it);
  void Prune(size_t budget);
  // The run of contiguous pieces around it, followed at most kMaxRunWalk
  // pieces each way.
  SackBlock RunAround(Map::const_iterator it) const;

  Seq base_ = 0;
  Map pieces_;
  size_t bytes_ = 0;
  size_t cost_ = 0;
  Seq last_ = 0;  // start of the latest stored piece
};

template <class Fn>
Seq Reassembly::Pop(Seq rcv_nxt, Fn&& fn) {
  int64_t floor = Key(rcv_nxt);
  while (!pieces_.empty()) {
    auto it = pieces_.begin();
    int64_t rs = it->first, re = End(it);
    if (rs > floor) break;
    if (re > floor) {
      fn(std::span<const uint8_t>(it->second).subspan(static_cast<size_t>(floor - rs)));
      floor = re;
    }
    Erase(it);
  }
  return At(floor);
}

}  // namespace velkor::tun::stack::tcp
