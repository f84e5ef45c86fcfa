// Congestion control behind a small hook table: the control block reports
// what happened (bytes acknowledged, loss found by recovery, a time-out) and
// reads cwnd and ssthresh. NewReno (RFC 5681/6582) and CUBIC (RFC 9438).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace velkor::tun::stack::tcp {

struct CongestionState {
  uint32_t mss = 1460;
  uint64_t cwnd = 0;
  uint64_t ssthresh = UINT64_MAX;
  bool in_recovery = false;
};

class CongestionControl {
 public:
  virtual ~CongestionControl() = default;
  virtual std::string_view Name() const = 0;
  virtual void Init(CongestionState& s) = 0;
  // New data acknowledged outside recovery; rtt is the latest smoothed RTT.
  virtual void OnAck(CongestionState& s, uint64_t acked, std::chrono::nanoseconds now,
                     std::chrono::nanoseconds srtt) = 0;
  // Loss detected by fast retransmit: entering recovery with flight bytes out.
  virtual void OnLoss(CongestionState& s, uint64_t flight, std::chrono::nanoseconds now) = 0;
  // Recovery ended (all data outstanding at entry acknowledged).
  virtual void OnRecoveryEnd(CongestionState& s) = 0;
  // Retransmission time-out.
  virtual void OnTimeout(CongestionState& s, uint64_t flight, std::chrono::nanoseconds now) = 0;
  // The last reduction was spurious (a time-out the peer's timestamps show
  // was not needed): back to cwnd and ssthresh from before it.
  virtual void Undo(CongestionState& s, uint64_t cwnd, uint64_t ssthresh) = 0;
};

std::unique_ptr<CongestionControl> NewReno();
std::unique_ptr<CongestionControl> NewCubic();

}  // namespace velkor::tun::stack::tcp
