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

// System time in 100-ns units since 1 January 1601 UTC. Tests replace the
// clock with a hook (nullptr restores the real one).
void KeQuerySystemTime(int64_t* time);
using SystemTimeHook = int64_t (*)(void* ctx);
void SetSystemTimeHook(SystemTimeHook hook, void* ctx);
// Whole seconds since 1 January 1980 00:00 UTC; false before 1980 or past
// the 32-bit range.
bool RtlTimeToSecondsSince1980(int64_t time, uint32_t* seconds);
// The system time of a Unix time in seconds.
constexpr int64_t SystemTimeFromUnix(int64_t unixSeconds) { return (unixSeconds + 11644473600LL) * 10000000LL; }

// 64-bit interlocked operations on plain fields.
// The atomic addition wraps; so does the returned sum.
inline int64_t InterlockedAdd64(int64_t* p, int64_t v) {
  return int64_t(uint64_t(std::atomic_ref<int64_t>(*p).fetch_add(v)) + uint64_t(v));
}
inline int64_t InterlockedExchange64(int64_t* p, int64_t v) { return std::atomic_ref<int64_t>(*p).exchange(v); }
inline int64_t ReadAcquire64(const int64_t* p) {
  return std::atomic_ref<int64_t>(*const_cast<int64_t*>(p)).load(std::memory_order_acquire);
}

}  // namespace velkor::lwf::ndis
