/*
 * Lookup runs as a chain, LazyProc::Addr to Find to LazyDLL::Load, where Find and Load each
 * recheck their atomic under their own mutex and store nothing on failure.
 */
#include "tun/internal/wintun/dll.h"

#include "common/exceptions/exceptions.h"

namespace velkor::tun::internal::wintun {

namespace exceptions = common::exceptions;

Error LazyDLL::Load() {
  if (module_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mu_);
  // Another thread may have finished the load while this one waited; the mutex already orders that
  // store, so relaxed suffices.
  if (module_.load(std::memory_order_relaxed)) return {};
  auto lib = loader_();
  if (!lib.Ok()) return exceptions::Cause(lib.Err(), "unable to load library");
  owned_ = lib.Value();
  // Stored before module_, so a thread that sees module_ set also sees the base.
  base_.store(owned_->Base(), std::memory_order_release);
  module_.store(owned_.get(), std::memory_order_release);
  return {};
}

Error LazyProc::Find() {
  if (addr_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mu_);
  if (addr_.load(std::memory_order_relaxed)) return {};
  // Takes the library's mutex while holding this function's, never the reverse.
  if (Error err = dll_.Load())
    return exceptions::Cause(err, "error loading DLL: " + dll_.Name() + ", MODULE: " + name_ + ", error");
  auto addr = dll_.Module()->ProcAddressByName(name_);
  if (!addr.Ok()) return exceptions::Cause(addr.Err(), "error getting " + name_ + " address");
  addr_.store(addr.Value(), std::memory_order_release);
  return {};
}

uintptr_t LazyProc::Addr() {
  uintptr_t a = addr_.load(std::memory_order_acquire);
  if (a) return a;
  if (Error err = Find()) Panic(err.Text());
  return addr_.load(std::memory_order_acquire);
}

}  // namespace velkor::tun::internal::wintun
