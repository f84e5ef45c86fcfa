#include "lwf/ndis/sync.h"

#include <unistd.h>

namespace velkor::lwf::ndis {

namespace {
thread_local KIRQL t_irql = PASSIVE_LEVEL;
std::atomic<SleepHook> g_hook{nullptr};
std::atomic<void*> g_hook_ctx{nullptr};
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

}  // namespace velkor::lwf::ndis
