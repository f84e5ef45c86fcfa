// Spin-wait and barrier help for code that polls shared state briefly
// before it sleeps.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace velkor::runtime {

// One spin-wait step: tells the processor this is a busy loop.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A full memory barrier. ThreadSanitizer does not model fences (and warns
// about them), so under it the barrier is the processor's own instruction.
inline void FullFence() {
#if defined(__SANITIZE_THREAD__) && (defined(__x86_64__) || defined(__i386__))
  asm volatile("mfence" ::: "memory");
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Whether a spin before a sleep still pays: each spin that found what it
// waited for earns a credit (up to 4 in hand), each that did not costs one;
// out of credit, one spin in 16 is tried anyway in case the pace picked up.
// Not thread-safe: one per spinning task or per guarded object.
class SpinCredit {
 public:
  bool ShouldSpin() { return credit_ > 0 || ++skipped_ % kProbeEvery == 0; }
  void Paid() { credit_ = std::min<uint8_t>(credit_ + 1, kMax); }
  void Wasted() {
    if (credit_ > 0) --credit_;
  }

 private:
  static constexpr uint8_t kMax = 4;
  static constexpr uint8_t kProbeEvery = 16;
  uint8_t credit_ = kMax;
  uint8_t skipped_ = 0;
};

}  // namespace velkor::runtime
