// The RTT estimate. Unlike the textbook form the variance moves by 1/32 when
// the sample lies below srtt - rttvar, and srtt has no floor of 1.
#include <algorithm>
#include <cstdlib>

#include "transport/vrn/vrn.h"

namespace velkor::transport::vrn {

bool RttSampleInWindow(int32_t rtt) { return rtt >= 0 && static_cast<uint32_t>(rtt) <= kRttSampleMax; }

void Vrn::UpdateAck(int32_t rtt) {
  // In 64 bits: a peer picks the timestamps it echoes, and 4 x rttvar of a
  // sample near 2^31 would not fit in 32.
  int64_t srtt = rx_srtt, var = rx_rttvar;
  const int64_t sample = rtt;
  if (srtt == 0) {
    srtt = sample;
    var = sample >> 1;
  } else {
    int64_t delta = sample - srtt;
    srtt += delta >> 3;
    if (sample < srtt - var) {
      var += (std::abs(delta) - var) >> 5;
    } else {
      var += (std::abs(delta) - var) >> 2;
    }
  }
  constexpr int64_t kFieldMax = INT32_MAX;
  rx_srtt = static_cast<int32_t>(std::clamp<int64_t>(srtt, INT32_MIN, kFieldMax));
  rx_rttvar = static_cast<int32_t>(std::clamp<int64_t>(var, INT32_MIN, kFieldMax));
  int64_t rto = srtt + std::max<int64_t>(interval, 4 * var);
  rx_rto = static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(rto, rx_minrto), kRtoMax));
}

}  // namespace velkor::transport::vrn
