// A token bucket of the download limits, in bytes on the meter's nanosecond
// clock. Every operation holds the bucket's own mutex.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace velkor::apptraffic {

class Bucket {
 public:
  // The cap in bytes per second; the burst is the larger of a quarter of it
  // and 65,536, and tokens above the new burst are dropped.
  void SetRate(int64_t cap) {
    std::lock_guard lock(mu_);
    cap_ = cap;
    rate_ = double(cap) / 1e9;
    burst_ = std::max(0.25 * double(cap), 65536.0);
    tokens_ = std::min(tokens_, burst_);
  }
  void Fill() {
    std::lock_guard lock(mu_);
    tokens_ = burst_;
  }
  // True when n bytes may pass; a refusal takes nothing.
  bool Take(int64_t n, int64_t now) {
    std::lock_guard lock(mu_);
    Refill(now);
    if (tokens_ < double(n)) return false;
    tokens_ -= double(n);
    return true;
  }
  // Nanoseconds to wait for n bytes already taken (tokens may go negative).
  int64_t Delay(int64_t n, int64_t now) {
    std::lock_guard lock(mu_);
    Refill(now);
    tokens_ -= double(n);
    if (tokens_ >= 0 || rate_ <= 0) return 0;
    return int64_t(-tokens_ / rate_);
  }
  int64_t RateNow() {
    std::lock_guard lock(mu_);
    return cap_;
  }
  double Tokens() {
    std::lock_guard lock(mu_);
    return tokens_;
  }

 private:
  void Refill(int64_t now) {
    if (last_ != 0 && last_ < now) tokens_ = std::min(burst_, tokens_ + double(now - last_) * rate_);
    last_ = now;
  }

  std::mutex mu_;
  double rate_ = 0;  // bytes per nanosecond
  int64_t cap_ = 0;
  double burst_ = 0;
  double tokens_ = 0;
  int64_t last_ = 0;  // 0: never used
};

}  // namespace velkor::apptraffic
