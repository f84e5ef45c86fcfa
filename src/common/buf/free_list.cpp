#include "common/buf/free_list.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "common/exceptions/error.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELKOR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKOR_ASAN 1
#endif
#endif
#ifdef VELKOR_ASAN
#include <sanitizer/asan_interface.h>
// Idle blocks are poisoned, so a use after Release shows up under ASan even
// though the storage was recycled rather than freed.
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace velkor::common::buf::detail {
namespace {

// Per-thread cache: one small stack of idle blocks per list. The stacks are
// plain thread-local data, so the fast path is a few loads; a separate
// guard object, touched once per thread, hands them back to the shared lists
// when the thread ends.
struct LocalCache {
  void* items[FreeList::kMaxLists][FreeList::kMaxLocal];
  int n[FreeList::kMaxLists];
  FreeList* owner[FreeList::kMaxLists];
};

// 0: not set up yet, 1: live, 2: the thread is ending (use the shared lists).
thread_local int tls_state = 0;
thread_local LocalCache tls_cache;  // trivially constructed, zero-initialised

struct CacheFlusher {
  ~CacheFlusher() {
    tls_state = 2;
    for (int i = 0; i < FreeList::kMaxLists; i++) {
      if (tls_cache.owner[i] != nullptr && tls_cache.n[i] > 0) {
        tls_cache.owner[i]->GiveBatch(tls_cache.items[i], tls_cache.n[i]);
      }
      tls_cache.n[i] = 0;
    }
  }
};
thread_local CacheFlusher tls_flusher;

// The thread's cache, or nullptr while the thread is ending.
inline LocalCache* Local() {
  if (tls_state == 1) [[likely]] return &tls_cache;
  if (tls_state == 2) return nullptr;
  (void)&tls_flusher;  // first use registers the flush at thread exit
  tls_state = 1;
  return &tls_cache;
}


int LocalCapFor(size_t block_size) {
  // About 128 KiB of idle blocks per class and thread, at least 2.
  size_t cap = (128 * 1024) / block_size;
  return static_cast<int>(std::clamp<size_t>(cap, 2, FreeList::kMaxLocal));
}

size_t SharedCapFor(size_t block_size) {
  // About 8 MiB of idle blocks per class for the whole process; 32 MiB for
  // blocks of 16 KiB and up, which bulk streams and a TUN device's reading
  // tasks take on one thread and give back on another in bursts: with less,
  // each burst frees blocks that the next one allocates and clears again.
  size_t keep = block_size >= 16384 ? (32u << 20) : (8u << 20);
  return std::clamp<size_t>(keep / block_size, 64, 4096);
}

// Only the largest class: a device's reading task fills those and a reader
// on its core gives them back. Smaller ones stay on the cheaper thread cache.
constexpr size_t kPerCpuFrom = 65536;
// About one core's L2 worth (2 MiB) of idle large blocks per CPU.
constexpr int kCpuCap = 32;

}  // namespace

// A CPU's idle blocks, most recently given on top. The lock is almost always
// free: only threads running on that CPU use it, unless one moved meanwhile.
struct alignas(64) FreeList::CpuStack {
  runtime::SpinMutex mu;
  int n = 0;  // guarded by mu
  void* items[kCpuCap];
};

FreeList::FreeList(int id, size_t block_size)
    : id_(id), block_size_(block_size), local_cap_(LocalCapFor(block_size)),
      shared_cap_(SharedCapFor(block_size)) {
  if (id < 0 || id >= kMaxLists) Panic("invalid pool index");
  shared_.reserve(shared_cap_);
  if (block_size >= kPerCpuFrom) {
    long n = sysconf(_SC_NPROCESSORS_CONF);
    cpu_count_ = static_cast<int>(std::clamp<long>(n, 1, 1024));
    cpus_ = new CpuStack[static_cast<size_t>(cpu_count_)];
  }
}

FreeList::CpuStack& FreeList::StackHere() {
  int cpu = sched_getcpu();  // read from the kernel-shared rseq area: cheap
  return cpus_[cpu > 0 ? cpu % cpu_count_ : 0];
}

void* FreeList::NewBlock() {
  void* p = std::calloc(1, block_size_);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* FreeList::Take() {
  void* block = nullptr;
  if (LocalCache* cp = Local()) {
    LocalCache& c = *cp;
    int& n = c.n[id_];
    if (n == 0) {
      c.owner[id_] = this;
      n = Refill(c.items[id_], local_cap_ / 2 > 0 ? local_cap_ / 2 : 1);
    }
    if (n > 0) block = c.items[id_][--n];
  } else {
    TakeBatch(&block, 1);
  }
  if (block == nullptr) return NewBlock();
  UNPOISON(block, block_size_);
  return block;
}

void FreeList::Give(void* block) {
  POISON(block, block_size_);
  LocalCache* cp = Local();
  if (cp == nullptr) {
    GiveBatch(&block, 1);
    return;
  }
  LocalCache& c = *cp;
  int& n = c.n[id_];
  c.owner[id_] = this;
  if (n == local_cap_) {
    int keep = local_cap_ / 2;
    Spill(c.items[id_] + keep, n - keep);
    n = keep;
  }
  c.items[id_][n++] = block;
}

int FreeList::Refill(void** out, int want) {
  if (cpus_ != nullptr) {
    CpuStack& s = StackHere();
    int n = 0;
    {
      std::lock_guard lock(s.mu);
      while (n < want && s.n > 0) out[n++] = s.items[--s.n];
    }
    if (n > 0) return n;
  }
  return TakeBatch(out, want);
}

void FreeList::Spill(void** blocks, int n) {
  if (cpus_ == nullptr) {
    GiveBatch(blocks, n);
    return;
  }
  CpuStack& s = StackHere();
  void* old[kCpuCap];
  int moved = 0, i = 0;
  {
    std::lock_guard lock(s.mu);
    if (s.n + n > kCpuCap) {
      // Full: the older half (bottom of the stack) goes to the shared list.
      moved = std::min(s.n, kCpuCap / 2);
      std::copy(s.items, s.items + moved, old);
      std::copy(s.items + moved, s.items + s.n, s.items);
      s.n -= moved;
    }
    for (; i < n && s.n < kCpuCap; i++) s.items[s.n++] = blocks[i];
  }
  if (moved) GiveBatch(old, moved);
  if (i < n) GiveBatch(blocks + i, n - i);
}

void FreeList::GiveBatch(void** blocks, int n) {
  int i = 0;
  {
    std::lock_guard lock(mu_);
    for (; i < n && shared_.size() < shared_cap_; i++) shared_.push_back(blocks[i]);
  }
  // The shared list is full: these go back to the system.
  for (; i < n; i++) {
    UNPOISON(blocks[i], block_size_);
    std::free(blocks[i]);
  }
}

int FreeList::TakeBatch(void** out, int want) {
  std::lock_guard lock(mu_);
  int n = 0;
  while (n < want && !shared_.empty()) {
    out[n++] = shared_.back();
    shared_.pop_back();
  }
  return n;
}

size_t FreeList::SharedIdle() {
  std::lock_guard lock(mu_);
  return shared_.size();
}

}  // namespace velkor::common::buf::detail
