/*
 * Finds the store lazily behind a double-checked flag: once it is found, a call costs one acquire
 * load and never takes the mutex.
 */
#include "adapter/fakeip_ranges.h"

namespace velkor::adapter {

bool FakeIPRanges::Contains(const common::netip::Addr& a) {
  if (!found_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    if (!found_.load(std::memory_order_relaxed)) {
      runtime::MonoTime now = clock_.Now();
      if (now < nextTry_) return false;
      // Set before the lookup, so a failed one also waits out the second.
      nextTry_ = now + std::chrono::seconds(1);
      auto m = manager_.lock();
      auto transport = m ? m->FakeIP() : nullptr;
      store_ = transport ? transport->Store() : nullptr;
      if (!store_) return false;
      // Pairs with the acquire load above: whoever sees true also sees store_.
      found_.store(true, std::memory_order_release);
    }
  }
  return store_->Contains(a);
}

}  // namespace velkor::adapter
