/*
 * Moving forward clears the ring blocks being entered, so the single bit test at the end serves
 * new and late counters alike.
 */
#include "transport/wireguard/replay.h"

namespace velkor::transport::wireguard {

void ReplayFilter::Reset() {
  last_ = 0;
  ring_.fill(0);
}

bool ReplayFilter::Validate(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    uint64_t current = last_ / kBlockBits;
    uint64_t diff = block - current;
    // A jump of over 128 blocks laps the ring, so clearing every block once is enough.
    if (diff > kBlocks) diff = kBlocks;
    for (uint64_t i = 1; i <= diff; i++) ring_[(current + i) % kBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindow) {
    return false;
  }
  uint64_t bit = uint64_t(1) << (counter % kBlockBits);
  uint64_t& word = ring_[block % kBlocks];
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace velkor::transport::wireguard
