/*
 * Lets readers mark sections cheaply while a writer defers deletion until none can still hold a
 * block. Section moves its thread's count to odd on entry and even on exit; Retirer collects
 * unlinked blocks and, in Reclaim, compares saved counts with current ones. Both sides share the
 * record list under g_mu and the fence choice Init makes once.
 */
#include "common/grace/grace.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

namespace velkor::common::grace {

namespace {

std::once_flag g_init;
bool g_fence = true;  // set once, before any reader has a record

std::mutex g_mu;
std::vector<Reader*>& All() {  // guarded by g_mu; records live for the process
  static auto* v = new std::vector<Reader*>;
  return *v;
}
std::vector<Reader*>& Free() {  // guarded by g_mu
  static auto* v = new std::vector<Reader*>;
  return *v;
}

void Init() {
  std::call_once(g_init, [] {
    // The private expedited command works only after this registration; a nonzero result keeps the
    // full fences on both sides.
    g_fence = syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) != 0;
  });
}

thread_local Reader* t_reader = nullptr;

// Gives the record back when its thread ends (its count is even then).
struct Holder {
  Reader* r = nullptr;
  ~Holder() {
    if (!r) return;
    std::lock_guard lock(g_mu);
    Free().push_back(r);
    t_reader = nullptr;
  }
};
thread_local Holder t_holder;

Reader* Acquire() {
  Init();
  Reader* r;
  {
    std::lock_guard lock(g_mu);
    // Reusing the records of ended threads keeps the list from growing with each new thread.
    if (!Free().empty()) {
      r = Free().back();
      Free().pop_back();
    } else {
      r = new Reader;
      All().push_back(r);
    }
  }
  t_holder.r = r;
  t_reader = r;
  return r;
}

void Barrier() {
  if (g_fence || syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

}  // namespace

Section::Section() : r_(t_reader ? t_reader : Acquire()) {
  s_ = r_->seq.load(std::memory_order_relaxed);  // only this thread writes it
  // An odd count means an outer section is open: 4 becomes 5 on entry, a nested section leaves 5
  // alone, and the outer exit stores 6.
  nested_ = s_ & 1;
  if (nested_) return;
  r_->seq.store(s_ + 1, std::memory_order_relaxed);
  if (g_fence) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the writer's membarrier orders the rest
  }
}

Section::~Section() {
  if (!nested_) r_->seq.store(s_ + 2, std::memory_order_release);
}

Retirer::~Retirer() {
  for (auto& b : batches_) {
    for (auto& x : b.blocks) x.deleter(x.ptr);
  }
  for (auto& x : pending_) x.deleter(x.ptr);
}

void Retirer::Retire(void* block, void (*deleter)(void*)) { pending_.push_back({block, deleter}); }

size_t Retirer::Waiting() const {
  size_t n = pending_.size();
  for (const auto& b : batches_) n += b.blocks.size();
  return n;
}

void Retirer::Reclaim() {
  if (pending_.empty() && batches_.empty()) return;
  Init();
  // Must precede the snapshot, so a reader whose odd count is missed there cannot still find the
  // unlinked blocks.
  Barrier();
  Batch next;
  {
    std::lock_guard lock(g_mu);
    next.readers = All();
  }
  next.seqs.reserve(next.readers.size());
  for (Reader* r : next.readers) next.seqs.push_back(r->seq.load(std::memory_order_acquire));
  std::vector<Block> freeable;
  for (auto it = batches_.begin(); it != batches_.end();) {
    bool clear = true;
    for (size_t i = 0; i < it->readers.size() && clear; i++) {
      uint64_t then = it->seqs[i];
      // With 5 saved, the batch waits while the count is 5; 6 or 7 means that section ended, and a
      // later one cannot reach the blocks.
      clear = !(then & 1) || it->readers[i]->seq.load(std::memory_order_acquire) != then;
    }
    if (!clear) {
      ++it;
      continue;
    }
    freeable.insert(freeable.end(), it->blocks.begin(), it->blocks.end());
    it = batches_.erase(it);
  }
  if (!pending_.empty()) {
    next.blocks.swap(pending_);
    // Blocks no reader was inside for at the snapshot can go at once.
    bool clear = true;
    for (uint64_t s : next.seqs) clear = clear && !(s & 1);
    if (clear) {
      freeable.insert(freeable.end(), next.blocks.begin(), next.blocks.end());
    } else {
      batches_.push_back(std::move(next));
    }
  }
  // Deleters run after g_mu is released and both lists are settled.
  for (auto& x : freeable) x.deleter(x.ptr);
}

}  // namespace velkor::common::grace
