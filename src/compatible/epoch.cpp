#include "compatible/epoch.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

namespace velkor::compatible::epoch {

namespace {

// Every change of the epoch is a read-modify-write, so a reader that loads a
// later epoch than a block's is ordered after the block was unlinked.
std::atomic<uint64_t> g_epoch{1};

struct Record {
  std::atomic<uint64_t> active{0};  // the epoch its guard entered, 0 when none
  std::atomic<bool> in_use{false};
  Record* next = nullptr;
  int depth = 0;  // only its owning thread touches it
};
std::atomic<Record*> g_records{nullptr};  // records are never freed

Record* Acquire() {
  for (Record* r = g_records.load(std::memory_order_acquire); r; r = r->next) {
    bool free = false;
    if (!r->in_use.load(std::memory_order_relaxed) &&
        r->in_use.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      return r;
    }
  }
  auto* r = new Record;
  r->in_use.store(true, std::memory_order_relaxed);
  Record* head = g_records.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!g_records.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
  return r;
}

// Hands the thread's record back when the thread ends.
struct Owner {
  Record* record = nullptr;
  ~Owner() {
    if (record) record->in_use.store(false, std::memory_order_release);
  }
};
thread_local Owner t_owner;

Record* Mine() {
  if (!t_owner.record) t_owner.record = Acquire();
  return t_owner.record;
}

struct Block {
  void* ptr;
  void (*deleter)(void*);
  uint64_t epoch;
};

std::mutex g_mu;
// Never destroyed, so blocks still waiting at exit stay reachable.
std::vector<Block>& g_retired = *new std::vector<Block>;  // guarded by g_mu
size_t g_since_reclaim = 0;                               // guarded by g_mu

// The oldest epoch a guard still holds, or the maximum when none does.
uint64_t OldestActive() {
  std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with the fence in Guard()
  uint64_t oldest = std::numeric_limits<uint64_t>::max();
  for (Record* r = g_records.load(std::memory_order_acquire); r; r = r->next) {
    uint64_t e = r->active.load(std::memory_order_acquire);
    if (e != 0 && e < oldest) oldest = e;
  }
  return oldest;
}

// Takes out the blocks no guard can reach; frees them after the lock.
std::vector<Block> TakeFreeable() {
  uint64_t oldest = OldestActive();
  std::vector<Block> out;
  size_t keep = 0;
  for (auto& b : g_retired) {
    if (b.epoch < oldest) {
      out.push_back(b);
    } else {
      g_retired[keep++] = b;
    }
  }
  g_retired.resize(keep);
  return out;
}

void FreeAll(const std::vector<Block>& blocks) {
  for (const auto& b : blocks) b.deleter(b.ptr);
}

constexpr size_t kReclaimEvery = 64;

}  // namespace

Guard::Guard() : record_(Mine()) {
  auto* r = static_cast<Record*>(record_);
  if (r->depth++ > 0) return;
  r->active.store(g_epoch.load(std::memory_order_acquire), std::memory_order_relaxed);
  // The announcement is seen by a writer's scan before this reader loads
  // any pointer, or the reader sees the writer's unlink.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

Guard::~Guard() {
  auto* r = static_cast<Record*>(record_);
  if (--r->depth == 0) r->active.store(0, std::memory_order_release);
}

void Retire(void* block, void (*deleter)(void*)) {
  std::vector<Block> freeable;
  {
    std::lock_guard lock(g_mu);
    // Tagged with the epoch before the increment: readers that enter from
    // now on see a later one and can't reach the block.
    uint64_t e = g_epoch.fetch_add(1, std::memory_order_acq_rel);
    g_retired.push_back(Block{block, deleter, e});
    if (++g_since_reclaim >= kReclaimEvery) {
      g_since_reclaim = 0;
      freeable = TakeFreeable();
    }
  }
  FreeAll(freeable);
}

size_t Reclaim() {
  std::vector<Block> freeable;
  size_t left;
  {
    std::lock_guard lock(g_mu);
    g_epoch.fetch_add(1, std::memory_order_acq_rel);
    freeable = TakeFreeable();
    left = g_retired.size();
  }
  FreeAll(freeable);
  return left;
}

}  // namespace velkor::compatible::epoch
