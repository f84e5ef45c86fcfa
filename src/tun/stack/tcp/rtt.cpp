/*
 * Turns round-trip samples into a smoothed mean, a variation and a clamped time-out. Back-off is
 * applied when Rto is read and not stored in rto_, so resetting it brings the computed value
 * straight back.
 */
#include "tun/stack/tcp/rtt.h"

#include <algorithm>

namespace velkor::tun::stack::tcp {

void RttEstimator::Sample(Duration rtt) {
  if (rtt <= Duration{0}) rtt = std::chrono::microseconds(1);
  if (!has_sample_) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
    min_rtt_ = rtt;
    has_sample_ = true;
  } else {
    Duration delta = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
    // The variation goes first: delta measures the sample against the mean before this sample
    // moves it.
    rttvar_ = (3 * rttvar_ + delta) / 4;
    srtt_ = (7 * srtt_ + rtt) / 8;
    min_rtt_ = std::min(min_rtt_, rtt);
  }
  // The granularity term is folded into the floor.
  rto_ = std::clamp(srtt_ + std::max<Duration>(4 * rttvar_, std::chrono::milliseconds(1)), kMinRto, kMaxRto);
}

Duration RttEstimator::Rto() const {
  Duration r = rto_;
  for (int i = 0; i < backoff_ && r < kMaxRto; ++i) r *= 2;
  return std::min(r, kMaxRto);
}

}  // namespace velkor::tun::stack::tcp
