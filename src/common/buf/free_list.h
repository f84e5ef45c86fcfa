// Internal: a free list of equal-size blocks shared by every thread, fronted by
// a small per-thread cache so that the steady state takes no lock. The caches
// move blocks to and from the shared list in batches of half their size; the
// shared list keeps a bounded number of idle blocks and frees the rest.
// The largest blocks (64 KiB) pass through a stack per CPU between the thread
// caches and the shared list: they mostly flow from one thread to another (a
// device's reading task fills them, a stream reader on the same core gives
// them back), and the block last given back on a core is the one still in
// that core's cache when it is filled again.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "runtime/mutex.h"

namespace velkor::common::buf::detail {

class alignas(64) FreeList {
 public:
  // id indexes the per-thread cache slot (0 .. kMaxLists-1).
  FreeList(int id, size_t block_size);
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

  // A block of block_size bytes; a new one is zero-filled.
  void* Take();
  void Give(void* block);
  size_t BlockSize() const { return block_size_; }
  // Blocks idle in the shared list (for tests).
  size_t SharedIdle();

  static constexpr int kMaxLists = 16;  // 11 classes, records, spare ids for tests
  static constexpr int kMaxLocal = 32;

  // Called by a thread's cache when the thread ends.
  void GiveBatch(void** blocks, int n);
  int TakeBatch(void** out, int want);
  int LocalCap() const { return local_cap_; }
  int Id() const { return id_; }

 private:
  void* NewBlock();
  struct CpuStack;
  CpuStack& StackHere();
  // Between a thread's cache and the shared list: through this CPU's stack
  // where there is one.
  int Refill(void** out, int want);
  void Spill(void** blocks, int n);

  const int id_;
  const size_t block_size_;
  const int local_cap_;
  const size_t shared_cap_;
  // Held for a few loads and stores, but taken at a high rate where blocks
  // flow between threads (a device's reading task takes the large blocks
  // its stream readers give back): a locker spins before it sleeps.
  runtime::SpinMutex mu_;
  std::vector<void*> shared_;  // guarded by mu_; capacity reserved up front
  // Large blocks only (else null); never freed, like the lists themselves.
  CpuStack* cpus_ = nullptr;
  int cpu_count_ = 0;
};

// The free list of size class index (0..10), behind the default allocator.
FreeList& ClassList(int index);

}  // namespace velkor::common::buf::detail
