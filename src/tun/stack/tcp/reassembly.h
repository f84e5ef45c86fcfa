// Out-of-order segments held until the hole before them fills. Pieces are
// stored as they came, trimmed so none overlap; the SACK blocks we advertise
// are the contiguous runs, the one holding the latest arrival first
// (RFC 2018).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "tun/stack/tcp/segment.h"
#include "tun/stack/tcp/seq.h"

namespace velkor::tun::stack::tcp {

class Reassembly {
 public:
  // Stores the bytes of data at seq that lie after rcv_nxt and are not held
  // yet. Returns the count newly stored.
  size_t Insert(Seq rcv_nxt, Seq seq, std::span<const uint8_t> data);
  // Calls fn(span) for each piece that now continues rcv_nxt, in order,
  // removing it; returns the new rcv_nxt.
  template <class Fn>
  Seq Pop(Seq rcv_nxt, Fn&& fn);
  size_t Bytes() const { return bytes_; }
  bool Empty() const { return pieces_.empty(); }
  // Up to out.size() blocks for the SACK option.
  uint8_t SackBlocks(std::span<SackBlock> out) const;
  void Clear();

 private:
  // Keys are offsets from a base near rcv_nxt so ordering survives wrap.
  int64_t Key(Seq s) const { return static_cast<int64_t>(static_cast<int32_t>(s - base_)); }
  Seq At(int64_t key) const { return base_ + static_cast<uint32_t>(key); }
  Seq base_ = 0;
  std::map<int64_t, std::vector<uint8_t>> pieces_;
  size_t bytes_ = 0;
  Seq last_ = 0;  // start of the latest stored piece
};

template <class Fn>
Seq Reassembly::Pop(Seq rcv_nxt, Fn&& fn) {
  int64_t floor = Key(rcv_nxt);
  while (!pieces_.empty()) {
    auto it = pieces_.begin();
    int64_t rs = it->first, re = rs + static_cast<int64_t>(it->second.size());
    if (rs > floor) break;
    if (re > floor) {
      fn(std::span<const uint8_t>(it->second).subspan(static_cast<size_t>(floor - rs)));
      floor = re;
    }
    bytes_ -= it->second.size();
    pieces_.erase(it);
  }
  return At(floor);
}

}  // namespace velkor::tun::stack::tcp
