/*
 * Sizes the congestion window, in bytes, by two interchangeable rules. Both share slow start below
 * ssthresh; above it, Reno adds a step that shrinks as the window grows, while Cubic follows a
 * curve over the time since the last reduction. Losses and time-outs lower cwnd and set ssthresh,
 * and the next OnAck picks the phase by comparing the two. The window lives in the caller's
 * CongestionState but the curve in the Cubic object, so one instance serves one connection.
 */
#include "tun/stack/tcp/congestion.h"

#include <algorithm>
#include <cmath>

namespace velkor::tun::stack::tcp {

namespace {

constexpr uint64_t kInitialWindowSegments = 10;  // RFC 6928

void SlowStartOrAvoid(CongestionState& s, uint64_t acked) {
  if (s.cwnd < s.ssthresh) {
    s.cwnd += std::min<uint64_t>(acked, 2ull * s.mss);  // RFC 3465 limit L=2
  } else {
    // With mss 1460 and cwnd 14600 a call adds 146 bytes, so ten add about one mss. The floor of 1
    // keeps the window growing once the division gives 0.
    s.cwnd += std::max<uint64_t>(1, uint64_t{s.mss} * s.mss / std::max<uint64_t>(s.cwnd, 1));
  }
}

class Reno final : public CongestionControl {
 public:
  std::string_view Name() const override { return "reno"; }
  void Init(CongestionState& s) override { s.cwnd = kInitialWindowSegments * s.mss; }
  void OnAck(CongestionState& s, uint64_t acked, std::chrono::nanoseconds, std::chrono::nanoseconds) override {
    SlowStartOrAvoid(s, acked);
  }
  void OnLoss(CongestionState& s, uint64_t flight, std::chrono::nanoseconds) override {
    s.ssthresh = std::max<uint64_t>(flight / 2, 2ull * s.mss);
    s.cwnd = s.ssthresh;
  }
  void OnRecoveryEnd(CongestionState& s) override { s.cwnd = std::max<uint64_t>(s.ssthresh, 2ull * s.mss); }
  void OnTimeout(CongestionState& s, uint64_t flight, std::chrono::nanoseconds) override {
    s.ssthresh = std::max<uint64_t>(flight / 2, 2ull * s.mss);
    // ssthresh is at least two mss, so a window of one mss restarts in slow start.
    s.cwnd = s.mss;
  }
  void Undo(CongestionState& s, uint64_t cwnd, uint64_t ssthresh) override {
    // The larger value wins, so growth since the reduction is not lost.
    s.cwnd = std::max(s.cwnd, cwnd);
    s.ssthresh = ssthresh;
  }
};

// CUBIC window growth in segments: W(t) = C (t - K)^3 + Wmax.
class Cubic final : public CongestionControl {
 public:
  std::string_view Name() const override { return "cubic"; }
  void Init(CongestionState& s) override { s.cwnd = kInitialWindowSegments * s.mss; }

  void OnAck(CongestionState& s, uint64_t acked, std::chrono::nanoseconds now,
             std::chrono::nanoseconds srtt) override {
    if (s.cwnd < s.ssthresh) {
      SlowStartOrAvoid(s, acked);
      return;
    }
    if (epoch_start_ < 0) {
      epoch_start_ = Seconds(now);
      double cw = static_cast<double>(s.cwnd) / s.mss;
      if (w_max_ <= cw) {
        k_ = 0;
        w_max_ = cw;
      } else {
        // The time the curve needs to climb back to w_max_: from 70 segments to 100 it is cbrt(30
        // / 0.4), about 4.2 s.
        k_ = std::cbrt((w_max_ - cw) / kC);
      }
      w_est_ = cw;
    }
    // Adding srtt aims at the window wanted one round trip ahead.
    double t = Seconds(now) - epoch_start_ + Seconds(srtt);
    double target = kC * std::pow(t - k_, 3) + w_max_;
    double cw = static_cast<double>(s.cwnd) / s.mss;
    // Reno-friendly estimate (RFC 9438 4.3).
    w_est_ += kAlpha * static_cast<double>(acked) / s.mss / cw;
    target = std::max(target, w_est_);
    if (target > cw) {
      // Spreads the gap over one window of ACKs: at cw 70 and target 77, 1460 acknowledged bytes
      // add 146. The cap at acked limits growth to slow-start pace.
      double inc = (target - cw) / cw * static_cast<double>(acked);
      s.cwnd += std::max<uint64_t>(1, static_cast<uint64_t>(std::min(inc, static_cast<double>(acked))));
    } else {
      s.cwnd += std::max<uint64_t>(1, uint64_t{s.mss} * acked / std::max<uint64_t>(s.cwnd, 1) / 100);
    }
  }

  void OnLoss(CongestionState& s, uint64_t flight, std::chrono::nanoseconds) override {
    Reduce(s);
  }
  void OnRecoveryEnd(CongestionState& s) override { s.cwnd = std::max<uint64_t>(s.ssthresh, 2ull * s.mss); }
  void OnTimeout(CongestionState& s, uint64_t flight, std::chrono::nanoseconds) override {
    Reduce(s);
    s.cwnd = s.mss;
  }
  void Undo(CongestionState& s, uint64_t cwnd, uint64_t ssthresh) override {
    s.cwnd = std::max(s.cwnd, cwnd);
    s.ssthresh = ssthresh;
    w_max_ = prior_w_max_;
    k_ = prior_k_;
    epoch_start_ = -1;  // the curve restarts from the restored window
  }

 private:
  static constexpr double kC = 0.4;
  static constexpr double kBeta = 0.7;
  static constexpr double kAlpha = 3 * (1 - kBeta) / (1 + kBeta);
  static double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

  // Saves the curve for Undo before changing it. A loss at 80 segments under a w_max_ of 100
  // lowers w_max_ to 68, which leaves room for other flows, and ssthresh to 56 segments.
  void Reduce(CongestionState& s) {
    double cw = static_cast<double>(s.cwnd) / s.mss;
    prior_w_max_ = w_max_;
    prior_k_ = k_;
    // Fast convergence.
    w_max_ = cw < w_max_ ? cw * (1 + kBeta) / 2 : cw;
    s.ssthresh = std::max<uint64_t>(static_cast<uint64_t>(static_cast<double>(s.cwnd) * kBeta), 2ull * s.mss);
    s.cwnd = s.ssthresh;
    epoch_start_ = -1;
  }

  double epoch_start_ = -1;
  double w_max_ = 0;
  double k_ = 0;
  double w_est_ = 0;
  double prior_w_max_ = 0;
  double prior_k_ = 0;
};

}  // namespace

std::unique_ptr<CongestionControl> NewReno() { return std::make_unique<Reno>(); }
std::unique_ptr<CongestionControl> NewCubic() { return std::make_unique<Cubic>(); }

}  // namespace velkor::tun::stack::tcp
