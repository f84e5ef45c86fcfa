// Libraries bound lazily by name: a library record loads its library once,
// on first use, and a function record finds its function in it once; both
// publish what they found atomically, so later calls pay one atomic read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/exceptions/error.h"

namespace velkor::tun::internal::wintun {

// A loaded library as the binding sees it.
class Library {
 public:
  virtual ~Library() = default;
  virtual Result<uintptr_t> ProcAddressByName(std::string_view name) = 0;
  virtual uintptr_t Base() const = 0;
  // Its functions take the Windows x64 calling convention (an image mapped
  // by the in-memory loader); otherwise the platform's own.
  virtual bool WindowsABI() const = 0;
};

using LibraryLoader = std::function<Result<std::shared_ptr<Library>>()>;

class LazyDLL {
 public:
  LazyDLL(std::string name, LibraryLoader loader) : name_(std::move(name)), loader_(std::move(loader)) {}
  // Loads once; a failure is "unable to load library: %w" and is retried on
  // the next call.
  Error Load();
  Library* Module() const { return module_.load(std::memory_order_acquire); }
  uintptr_t Base() const { return base_.load(std::memory_order_acquire); }
  const std::string& Name() const { return name_; }

 private:
  const std::string name_;
  const LibraryLoader loader_;
  std::mutex mu_;
  std::shared_ptr<Library> owned_;
  std::atomic<uintptr_t> base_{0};
  std::atomic<Library*> module_{nullptr};
};

class LazyProc {
 public:
  LazyProc(LazyDLL& dll, std::string name) : dll_(dll), name_(std::move(name)) {}
  Error Find();
  // The address; a function that cannot be found stops the program with
  // Find's error text.
  uintptr_t Addr();
  const std::string& Name() const { return name_; }
  LazyDLL& DLL() const { return dll_; }

  // Calls the function with the library's calling convention.
  template <class R, class... A>
  R Call(A... args) {
    uintptr_t addr = Addr();
#if defined(__x86_64__) && !defined(_WIN32)
    if (dll_.Module()->WindowsABI()) return reinterpret_cast<R(__attribute__((ms_abi)) *)(A...)>(addr)(args...);
#endif
    return reinterpret_cast<R (*)(A...)>(addr)(args...);
  }

 private:
  LazyDLL& dll_;
  const std::string name_;
  std::mutex mu_;
  std::atomic<uintptr_t> addr_{0};
};

}  // namespace velkor::tun::internal::wintun
