// Round-trip estimation and retransmission time-out (RFC 6298), with the
// exponential back-off of consecutive time-outs.
#pragma once

#include <chrono>

namespace velkor::tun::stack::tcp {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kInitialRto = std::chrono::seconds(1);
// The floor under the computed time-out. Peers of this stack usually sit
// across a device on the same host, with round trips of microseconds, and
// a receiver that answers a burst with one ACK stalls the sender when that
// ACK is lost: only the time-out moves it on. Linux's 200 ms made that cost
// dominate under loss. 5 ms is five ticks of the 1 ms timestamp clock the
// estimate is taken from, and well above scheduling noise; a time-out that
// was not needed (a peer's delayed ACK) is found from the timestamps and
// undone (Eifel), so it costs one segment. Remote peers have larger
// measured round trips and never reach the floor.
inline constexpr Duration kMinRto = std::chrono::milliseconds(5);
inline constexpr Duration kMaxRto = std::chrono::seconds(120);

class RttEstimator {
 public:
  void Sample(Duration rtt);
  // The time-out including back-off.
  Duration Rto() const;
  void Backoff() {
    if (backoff_ < 16) ++backoff_;
  }
  void ResetBackoff() { backoff_ = 0; }
  int BackoffCount() const { return backoff_; }
  bool HasSample() const { return has_sample_; }
  Duration Srtt() const { return srtt_; }
  Duration MinRtt() const { return min_rtt_; }

 private:
  bool has_sample_ = false;
  Duration srtt_{0};
  Duration rttvar_{0};
  Duration rto_ = kInitialRto;
  Duration min_rtt_{0};
  int backoff_ = 0;
};

}  // namespace velkor::tun::stack::tcp
