// The device's throughput estimate: bytes read and written together,
// measured in windows of 500 ms with atomics only. A reader spins on an
// empty ring (up to 12.5 us) only while the last measured rate is at least
// 100 MB/s and no older than one second.
#pragma once

#include <atomic>
#include <cstdint>

namespace velkor::tun {

inline constexpr int64_t kRateMeasurementGranularity = 500'000'000;  // ns
inline constexpr uint64_t kSpinloopRateThreshold = 100'000'000;       // bytes per second
inline constexpr int64_t kSpinloopDuration = 12'500;                  // ns
inline constexpr int64_t kRateFreshness = 1'000'000'000;              // ns

class RateJuggler {
 public:
  // Counts bytes at now (monotonic ns); past a window's end one caller
  // publishes the window's rate and starts the next window. Bytes other
  // callers add during the publish are not counted.
  void Update(uint64_t count, int64_t now) {
    uint64_t total = next_byte_count_.fetch_add(count) + count;
    int64_t period = now - next_start_time_.load();
    if (period < kRateMeasurementGranularity) return;
    int32_t expected = 0;
    if (!changing_.compare_exchange_strong(expected, 1)) return;
    next_start_time_.store(now);
    current_.store(total * 1'000'000'000ull / uint64_t(period));
    next_byte_count_.store(0);
    changing_.store(0);
  }
  bool SpinAllowed(int64_t start) const {
    return current_.load() >= kSpinloopRateThreshold && start - next_start_time_.load() <= kRateFreshness;
  }
  uint64_t Current() const { return current_.load(); }

 private:
  std::atomic<uint64_t> current_{0};
  std::atomic<uint64_t> next_byte_count_{0};
  std::atomic<int64_t> next_start_time_{0};
  std::atomic<int32_t> changing_{0};
};

}  // namespace velkor::tun
