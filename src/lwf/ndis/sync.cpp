/*
 * Emulates processor levels, spin locks, waits and the system clock with a thread-local level, a
 * standard mutex and POSIX calls. The wait and the clock first look for an installed hook and fall
 * back to the real service. Each hook has a context pointer beside it, and its setter stores the
 * context first, so a caller that sees the new hook also sees its context.
 */
#include "lwf/ndis/sync.h"

#include <time.h>
#include <unistd.h>

namespace velkor::lwf::ndis {

namespace {
thread_local KIRQL t_irql = PASSIVE_LEVEL;
std::atomic<SleepHook> g_hook{nullptr};
std::atomic<void*> g_hook_ctx{nullptr};
std::atomic<SystemTimeHook> g_time_hook{nullptr};
std::atomic<void*> g_time_ctx{nullptr};
// Unix time 315532800 (1 January 1980) maps to 0, since 11644473600 + 315532800 gives this
// constant.
constexpr int64_t kSeconds1601To1980 = 11960006400LL;
}  // namespace

KIRQL KeGetCurrentIrql() { return t_irql; }
void KeRaiseIrql(KIRQL level, KIRQL* old) {
  *old = t_irql;
  t_irql = level;
}
void KeLowerIrql(KIRQL old) { t_irql = old; }

void NdisAcquireSpinLock(NDIS_SPIN_LOCK* l) {
  l->m.lock();
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  l->OldIrql = old;
}

void NdisReleaseSpinLock(NDIS_SPIN_LOCK* l) {
  // Read while the mutex is still held, because the next owner overwrites OldIrql.
  KIRQL old = l->OldIrql;
  l->m.unlock();
  KeLowerIrql(old);
}

void NdisMSleep(uint32_t us) {
  if (SleepHook h = g_hook.load()) {
    h(g_hook_ctx.load(), us);
    return;
  }
  usleep(us);
}

void SetSleepHook(SleepHook hook, void* ctx) {
  g_hook_ctx.store(ctx);
  g_hook.store(hook);
}

void KeQuerySystemTime(int64_t* time) {
  if (SystemTimeHook h = g_time_hook.load()) {
    *time = h(g_time_ctx.load());
    return;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  *time = SystemTimeFromUnix(ts.tv_sec) + ts.tv_nsec / 100;
}

void SetSystemTimeHook(SystemTimeHook hook, void* ctx) {
  g_time_ctx.store(ctx);
  g_time_hook.store(hook);
}

bool RtlTimeToSecondsSince1980(int64_t time, uint32_t* seconds) {
  int64_t s = time / 10000000LL - kSeconds1601To1980;
  if (s < 0 || s > int64_t(UINT32_MAX)) return false;
  *seconds = uint32_t(s);
  return true;
}

}  // namespace velkor::lwf::ndis
