// The RTT estimate. Unlike the textbook form the variance moves by 1/32 when
// the sample lies below srtt - rttvar, and srtt has no floor of 1.
#include <algorithm>
#include <cstdlib>

#include "transport/vrn/vrn.h"

namespace velkor::transport::vrn {

void Vrn::UpdateAck(int32_t rtt) {
  if (rx_srtt == 0) {
    rx_srtt = rtt;
    rx_rttvar = rtt >> 1;
  } else {
    int32_t delta = rtt - rx_srtt;
    rx_srtt += delta >> 3;
    if (rtt < rx_srtt - rx_rttvar) {
      rx_rttvar += (std::abs(delta) - rx_rttvar) >> 5;
    } else {
      rx_rttvar += (std::abs(delta) - rx_rttvar) >> 2;
    }
  }
  uint32_t rto = static_cast<uint32_t>(rx_srtt) + std::max(interval, static_cast<uint32_t>(4 * rx_rttvar));
  rx_rto = std::min(std::max(rto, rx_minrto), kRtoMax);
}

}  // namespace velkor::transport::vrn
