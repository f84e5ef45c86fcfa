/*
 * Counts heap allocations by standing in for the global operator new and delete, which pass the
 * work to malloc and free. Each allocation goes through Count, which raises a plain per-thread
 * counter and, unless the thread has opted out, a process-wide atomic one.
 */
#include "common/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> g_allocations{0};
thread_local uint64_t t_allocations = 0;
thread_local bool t_uncounted = false;

void Count() {
  t_allocations++;
  // The opt-out affects the shared total only; the thread's own counter has already gone up.
  if (!t_uncounted) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

namespace velkor::bench {

uint64_t Allocations() { return g_allocations.load(std::memory_order_relaxed); }
uint64_t ThreadAllocations() { return t_allocations; }
void UncountedThread() { t_uncounted = true; }

}  // namespace velkor::bench

void* operator new(size_t n) {
  Count();
  // malloc(0) may return null, which would look like a failure here, so an empty request takes one
  // byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, std::align_val_t a) {
  Count();
  size_t al = static_cast<size_t>(a);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at
  // alignment 64 become 128.
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
