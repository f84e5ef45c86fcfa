// A mutex for short critical sections: a blocked locker spins a little on
// the word before it sleeps on it. A plain mutex sends every contended lock
// through the kernel, and a sleep and wake-up cost far more than a lookup
// held under the lock. One 32-bit word: 0 free, 1 held, 2 held with sleepers.
// Taking it is a sequentially consistent step, so a holder that then reads a
// flag and a flag writer that then reads Held cannot both miss each other.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/futex.h"
#include "runtime/spin.h"

namespace velkor::runtime {

class SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  bool try_lock() {
    uint32_t free = 0;
    return word_.compare_exchange_strong(free, 1, std::memory_order_seq_cst, std::memory_order_relaxed);
  }

  void lock() {
    if (try_lock()) return;
    for (int i = 0; i < kSpins; i++) {
      CpuRelax();
      if (word_.load(std::memory_order_relaxed) == 0 && try_lock()) return;
    }
    // From here on the word says someone sleeps: the unlock that frees it wakes one.
    while (word_.exchange(2, std::memory_order_seq_cst) != 0) FutexWait(word_, 2);
  }

  bool Held() const { return word_.load(std::memory_order_seq_cst) != 0; }

  void unlock() {
    if (word_.exchange(0, std::memory_order_release) == 2) FutexWake(word_, 1);
  }

 private:
  static constexpr int kSpins = 128;
  std::atomic<uint32_t> word_{0};
};

}  // namespace velkor::runtime
