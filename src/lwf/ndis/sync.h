// Spin and reader-writer locks, interlocked operations, processor levels and
// the waits of a kernel filter, over the standard library.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace velkor::lwf::ndis {

using KIRQL = uint8_t;
inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL DISPATCH_LEVEL = 2;

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL level, KIRQL* old);
void KeLowerIrql(KIRQL old);

struct NDIS_SPIN_LOCK {
  std::mutex m;
  KIRQL OldIrql = 0;
};
inline void NdisAllocateSpinLock(NDIS_SPIN_LOCK*) {}
inline void NdisFreeSpinLock(NDIS_SPIN_LOCK*) {}
void NdisAcquireSpinLock(NDIS_SPIN_LOCK* l);
void NdisReleaseSpinLock(NDIS_SPIN_LOCK* l);
inline void NdisDprAcquireSpinLock(NDIS_SPIN_LOCK* l) { l->m.lock(); }
inline void NdisDprReleaseSpinLock(NDIS_SPIN_LOCK* l) { l->m.unlock(); }

struct NDIS_RW_LOCK_EX {
  std::shared_mutex m;
};
inline void NdisAcquireRWLockRead(NDIS_RW_LOCK_EX* l) { l->m.lock_shared(); }
inline void NdisAcquireRWLockWrite(NDIS_RW_LOCK_EX* l) { l->m.lock(); }
inline void NdisReleaseRWLockRead(NDIS_RW_LOCK_EX* l) { l->m.unlock_shared(); }
inline void NdisReleaseRWLockWrite(NDIS_RW_LOCK_EX* l) { l->m.unlock(); }

// Interlocked operations on plain fields, so records keep their kernel shape.
inline int32_t InterlockedIncrement(int32_t* p) { return std::atomic_ref<int32_t>(*p).fetch_add(1) + 1; }
inline int32_t InterlockedDecrement(int32_t* p) { return std::atomic_ref<int32_t>(*p).fetch_sub(1) - 1; }
inline int32_t InterlockedAdd(int32_t* p, int32_t v) { return std::atomic_ref<int32_t>(*p).fetch_add(v) + v; }
inline int32_t InterlockedExchange(int32_t* p, int32_t v) { return std::atomic_ref<int32_t>(*p).exchange(v); }
inline uint32_t InterlockedExchangeU(uint32_t* p, uint32_t v) { return std::atomic_ref<uint32_t>(*p).exchange(v); }
inline int32_t InterlockedCompareExchange(int32_t* p, int32_t v, int32_t cmp) {
  std::atomic_ref<int32_t>(*p).compare_exchange_strong(cmp, v);
  return cmp;
}
inline int32_t ReadAcquire(const int32_t* p) {
  return std::atomic_ref<int32_t>(*const_cast<int32_t*>(p)).load(std::memory_order_acquire);
}
inline uint32_t ReadAcquireU(const uint32_t* p) {
  return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(p)).load(std::memory_order_acquire);
}

// Waits microseconds. Tests replace the wait with a hook so that a waiting
// pause makes progress without the clock (the hook is called instead).
void NdisMSleep(uint32_t microseconds);
using SleepHook = void (*)(void* ctx, uint32_t microseconds);
void SetSleepHook(SleepHook hook, void* ctx);

}  // namespace velkor::lwf::ndis
