// Spin-wait and barrier help for code that polls shared state briefly
// before it sleeps.
#pragma once

#include <atomic>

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

}  // namespace velkor::runtime
