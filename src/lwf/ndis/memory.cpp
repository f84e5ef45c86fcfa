/*
 * Hands out zeroed heap blocks counted per tag and builds two reuse layers on them: lookaside
 * lists and network buffer list pools. A header in front of each block records its tag, so the
 * free side finds the right counter by itself. Both layers chain freed items and allocate a new
 * block only when the chain is empty, so the global allocation count stands still while items are
 * reused. Tag counters are atomics, the failure injection state has a mutex, and each list or pool
 * has its own spin lock. Teardown takes no lock, so all use must have ended first.
 */
#include "lwf/ndis/memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace velkor::lwf::ndis {

namespace {
// Per-tag counts in a small fixed table: tags are few and known.
constexpr int kTags = 64;
struct TagCount {
  std::atomic<uint32_t> tag{0};
  std::atomic<int64_t> live{0};
};
TagCount g_tags[kTags];
std::atomic<uint64_t> g_allocations{0};
std::mutex g_fail_mu;
uint32_t g_fail_tag = 0;      // guarded by g_fail_mu
int64_t g_fail_skip = -1;     // guarded by g_fail_mu

// Finds the counter of a tag or claims the first empty entry for it without a lock. When two
// threads race for an entry, the loser accepts it if the winner stored the same tag and otherwise
// moves on. Entries are not given back, and with all 64 taken a new tag gets nullptr and goes
// uncounted.
TagCount* Slot(uint32_t tag) {
  for (auto& t : g_tags) {
    uint32_t cur = t.tag.load();
    if (cur == tag) return &t;
    if (cur == 0) {
      uint32_t expected = 0;
      if (t.tag.compare_exchange_strong(expected, tag) || expected == tag) return &t;
    }
  }
  return nullptr;
}

// Counts down matching allocations and fires once. With a skip of 1 the first call lowers it to 0
// and passes, the second fails and sets -1, which turns injection off.
bool ShouldFail(uint32_t tag) {
  std::lock_guard lock(g_fail_mu);
  if (g_fail_skip < 0 || tag != g_fail_tag) return false;
  if (g_fail_skip == 0) {
    g_fail_skip = -1;
    return true;
  }
  g_fail_skip--;
  return false;
}

struct Header {
  uint32_t tag;
  uint32_t pad;
  size_t size;
};
// The block handed out starts right after the header, so a multiple of 16 keeps the alignment that
// calloc gave.
static_assert(sizeof(Header) % 16 == 0);
}  // namespace

void* ExAllocatePoolWithTag(size_t size, uint32_t tag) {
  if (ShouldFail(tag)) return nullptr;
  auto* h = static_cast<Header*>(std::calloc(1, sizeof(Header) + size));
  if (h == nullptr) return nullptr;
  h->tag = tag;
  h->size = size;
  g_allocations.fetch_add(1);
  if (TagCount* t = Slot(tag)) t->live.fetch_add(1);
  return h + 1;
}

void ExFreePoolWithTag(void* p, uint32_t tag) {
  if (p == nullptr) return;
  Header* h = static_cast<Header*>(p) - 1;
  // The counter follows the tag stored at allocation, not the argument.
  if (TagCount* t = Slot(h->tag)) t->live.fetch_sub(1);
  std::free(h);
}

int64_t PoolTagCount(uint32_t tag) {
  TagCount* t = Slot(tag);
  return t == nullptr ? 0 : t->live.load();
}

uint64_t PoolAllocations() { return g_allocations.load(); }

void PoolFailAfter(uint32_t tag, int64_t skip) {
  std::lock_guard lock(g_fail_mu);
  g_fail_tag = tag;
  g_fail_skip = skip;
}

void ExInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l, size_t size, uint32_t tag, uint16_t depth) {
  l->Free = nullptr;
  l->Count = 0;
  l->Depth = depth == 0 ? 256 : depth;
  // A free block holds the chain link in its own first word, so it must be at least pointer-sized.
  l->Size = size < sizeof(void*) ? sizeof(void*) : size;
  l->Tag = tag;
}

void* ExAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l) {
  NdisAcquireSpinLock(&l->Lock);
  void* p = l->Free;
  if (p != nullptr) {
    std::memcpy(&l->Free, p, sizeof(void*));
    l->Count--;
  }
  NdisReleaseSpinLock(&l->Lock);
  if (p != nullptr) {
    // Wipes the old link and contents, so a reused block is zeroed like a new one.
    std::memset(p, 0, l->Size);
    return p;
  }
  return ExAllocatePoolWithTag(l->Size, l->Tag);
}

void ExFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l, void* p) {
  NdisAcquireSpinLock(&l->Lock);
  if (l->Count < l->Depth) {
    std::memcpy(p, &l->Free, sizeof(void*));
    l->Free = p;
    l->Count++;
    // Clearing p marks the block as kept; with the list at its depth p stays set and is freed
    // after the lock is released.
    p = nullptr;
  }
  NdisReleaseSpinLock(&l->Lock);
  if (p != nullptr) ExFreePoolWithTag(p, l->Tag);
}

void ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l) {
  while (l->Free != nullptr) {
    void* p = l->Free;
    std::memcpy(&l->Free, p, sizeof(void*));
    ExFreePoolWithTag(p, l->Tag);
  }
  l->Count = 0;
}

// A pooled list is one allocation: list, net buffer, descriptor, data.
struct NET_BUFFER_LIST_POOL {
  NET_BUFFER_LIST_POOL_PARAMETERS params;
  NDIS_SPIN_LOCK lock;
  NET_BUFFER_LIST* free = nullptr;  // guarded by lock
  int64_t in_use = 0;               // guarded by lock
};

namespace {
// The list must stay the first member: its address is cast back to the whole record and is also
// what gets freed.
struct PooledList {
  NET_BUFFER_LIST nbl;
  NET_BUFFER nb;
  MDL mdl;
};
}  // namespace

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE, const NET_BUFFER_LIST_POOL_PARAMETERS* p) {
  void* mem = ExAllocatePoolWithTag(sizeof(NET_BUFFER_LIST_POOL), p->PoolTag);
  if (mem == nullptr) return nullptr;
  auto* pool = new (mem) NET_BUFFER_LIST_POOL;
  pool->params = *p;
  return pool;
}

void NdisFreeNetBufferListPool(NDIS_HANDLE h) {
  auto* pool = static_cast<NET_BUFFER_LIST_POOL*>(h);
  if (pool == nullptr) return;
  while (pool->free != nullptr) {
    NET_BUFFER_LIST* l = pool->free;
    pool->free = l->Next;
    ExFreePoolWithTag(l, pool->params.PoolTag);
  }
  // The tag is copied out because the destructor ends the life of the params that hold it.
  uint32_t tag = pool->params.PoolTag;
  pool->~NET_BUFFER_LIST_POOL();
  ExFreePoolWithTag(pool, tag);
}

NET_BUFFER_LIST* NdisAllocateNetBufferList(NDIS_HANDLE h, uint16_t, uint16_t) {
  auto* pool = static_cast<NET_BUFFER_LIST_POOL*>(h);
  NdisAcquireSpinLock(&pool->lock);
  NET_BUFFER_LIST* l = pool->free;
  if (l != nullptr) pool->free = l->Next;
  // Counted before the memory is known to exist, so a failed allocation below has to take it back.
  pool->in_use++;
  NdisReleaseSpinLock(&pool->lock);
  if (l == nullptr) {
    size_t data = pool->params.fAllocateNetBuffer ? pool->params.DataSize : 0;
    void* mem = ExAllocatePoolWithTag(sizeof(PooledList) + data, pool->params.PoolTag);
    if (mem == nullptr) {
      NdisAcquireSpinLock(&pool->lock);
      pool->in_use--;
      NdisReleaseSpinLock(&pool->lock);
      return nullptr;
    }
    l = &(new (mem) PooledList)->nbl;
  }
  auto* pl = reinterpret_cast<PooledList*>(l);
  uint8_t* data = reinterpret_cast<uint8_t*>(pl + 1);
  // Headers are rebuilt on every allocation, which undoes changes by the last user. The data bytes
  // are left alone, so only a newly allocated list has them zeroed.
  pl->nbl = NET_BUFFER_LIST{};
  pl->nbl.Pool = pool;
  if (pool->params.fAllocateNetBuffer) {
    pl->mdl = MDL{nullptr, data, pool->params.DataSize, false};
    pl->nb = NET_BUFFER{};
    pl->nb.MdlChain = pl->nb.CurrentMdl = pool->params.DataSize ? &pl->mdl : nullptr;
    pl->nb.DataLength = pool->params.DataSize;
    pl->nbl.FirstNetBuffer = &pl->nb;
  }
  return l;
}

void NdisFreeNetBufferList(NET_BUFFER_LIST* l) {
  NET_BUFFER_LIST_POOL* pool = l->Pool;
  NdisAcquireSpinLock(&pool->lock);
  // Overwrites the link to the next list, so a caller freeing a chain must read Next before this
  // call. Only this one list goes back.
  l->Next = pool->free;
  pool->free = l;
  pool->in_use--;
  NdisReleaseSpinLock(&pool->lock);
}

bool NdisIsNetBufferListFromPool(const NET_BUFFER_LIST* l, NDIS_HANDLE pool) {
  return pool != nullptr && l->Pool == pool;
}

int64_t NetBufferListPoolInUse(NDIS_HANDLE h) {
  auto* pool = static_cast<NET_BUFFER_LIST_POOL*>(h);
  NdisAcquireSpinLock(&pool->lock);
  int64_t n = pool->in_use;
  NdisReleaseSpinLock(&pool->lock);
  return n;
}

}  // namespace velkor::lwf::ndis
