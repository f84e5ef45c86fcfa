#include "transport/vrn/fec/autotune.h"

namespace velkor::transport::vrn::fec {

void AutoTune::Sample(bool bit, uint32_t seq) {
  pulses_[tail_] = Pulse{bit, seq};
  tail_ = (tail_ + 1) % kSamples;
  if (count_ < kSamples) {
    count_++;
  } else {
    head_ = (head_ + 1) % kSamples;
  }
}

int AutoTune::FindPeriod(bool bit) {
  if (count_ <= 2) return -1;
  for (int i = 0; i < count_; i++) sort_cache_[i] = pulses_[(head_ + i) % kSamples];
  // Insertion sort by wrap-around id order. Ids from the wire need not form
  // a consistent order, so the sort must stay inside the array whatever the
  // comparison says.
  for (int i = 1; i < count_; i++) {
    Pulse p = sort_cache_[i];
    int j = i - 1;
    while (j >= 0 && static_cast<int32_t>(p.seq - sort_cache_[j].seq) < 0) {
      sort_cache_[j + 1] = sort_cache_[j];
      j--;
    }
    sort_cache_[j + 1] = p;
  }
  int left = -1;
  for (int i = 1; i < count_; i++) {
    if (sort_cache_[i].seq != sort_cache_[i - 1].seq + 1) return -1;
    if (left < 0) {
      if (sort_cache_[i].bit == bit && sort_cache_[i - 1].bit != bit) left = i;
    } else if (sort_cache_[i].bit != bit && sort_cache_[i - 1].bit == bit) {
      return i - left;
    }
  }
  return -1;
}

}  // namespace velkor::transport::vrn::fec
