/*
 * Carries out Windows-style calls on the in-process device layer and on poll, read and write.
 * CreateEvent records each event's reset mode in a locked map; setting, resetting and waiting look
 * the handle up there first, and CloseHandle uses the same map to tell events from devices. Device
 * statuses are turned into Windows error codes on the way out. Injected test faults are taken
 * before a wait or reset touches the event.
 */
#include "filterapi/system.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "common/winerror/winerror.h"
#include "lwf/ndis/device.h"
#include "lwf/ndis/event.h"
#include "tun/internal/winipcfg/registry.h"

namespace velkor::filterapi::system {

namespace ndis = lwf::ndis;
namespace winerror = common::winerror;

namespace {
std::mutex g_mu;
std::unordered_map<HANDLE, bool> g_events;  // guarded by g_mu: event handle -> manual reset
std::atomic<uint32_t> g_version{0};
std::atomic<int> g_fail_count{0};
std::atomic<uint32_t> g_fail_code{0};

constexpr uint32_t kDefaultVersion = 10;  // 10.0

// Takes one planned failure, if some are left. A failed exchange reloads n and the loop tests it
// again, so a count of 2 fails exactly two calls even with several threads, and the count never
// drops below zero.
bool InjectedFault(Error* err) {
  int n = g_fail_count.load();
  while (n > 0) {
    if (g_fail_count.compare_exchange_weak(n, n - 1)) {
      if (err != nullptr) *err = winerror::WinError(g_fail_code.load());
      return true;
    }
  }
  return false;
}

// 1 for a manual-reset event, 0 for an auto-reset one, -1 for an unknown handle.
int EventKind(HANDLE h) {
  std::lock_guard lock(g_mu);
  auto it = g_events.find(h);
  return it == g_events.end() ? -1 : int(it->second);
}

// Compared as unsigned, because failure statuses have the top bit set. A status not listed becomes
// the general failure code.
uint32_t StatusToWin32(ndis::NTSTATUS s) {
  switch (uint32_t(s)) {
    case uint32_t(ndis::STATUS_INVALID_PARAMETER): return winerror::kErrorInvalidParameter;
    case uint32_t(ndis::STATUS_INVALID_HANDLE): return winerror::kErrorInvalidHandle;
    case uint32_t(ndis::STATUS_ACCESS_VIOLATION): return 998;  // ERROR_NOACCESS
    case uint32_t(ndis::STATUS_INSUFFICIENT_RESOURCES): return 1450;  // ERROR_NO_SYSTEM_RESOURCES
    case 0xC000020A: return 183;  // address already exists: ERROR_ALREADY_EXISTS
    default: return winerror::kErrorGenFailure;
  }
}
}  // namespace

Result<HANDLE> CreateFile(const std::u16string& name) {
  HANDLE h = ndis::CreateFile(name.c_str());
  if (h == ndis::INVALID_HANDLE_VALUE) return winerror::WinError(winerror::kErrorFileNotFound);
  return h;
}

Error DeviceIoControl(HANDLE device, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                      uint32_t* bytesReturned) {
  uint32_t local = 0;
  ndis::NTSTATUS s =
      ndis::DeviceIoControl(device, code, in, inLength, out, outLength, bytesReturned ? bytesReturned : &local);
  if (ndis::NT_SUCCESS(s)) return {};
  // A read of an empty queue is refused on the packet path: that error is
  // made once.
  static const Error invalidParameter = winerror::WinError(winerror::kErrorInvalidParameter);
  uint32_t win = StatusToWin32(s);
  return win == winerror::kErrorInvalidParameter ? invalidParameter : winerror::WinError(win);
}

Error CloseHandle(HANDLE h) {
  {
    std::lock_guard lock(g_mu);
    // Erasing decides the kind of handle: a known event is closed here, and anything else is tried
    // as a device handle. The entry goes away with the event, so later calls on it report an
    // invalid handle.
    if (g_events.erase(h) != 0) {
      ndis::CloseEventHandle(h);
      return {};
    }
  }
  if (ndis::CloseHandle(h) != ndis::STATUS_SUCCESS) return winerror::WinError(winerror::kErrorInvalidHandle);
  return {};
}

HANDLE CreateEvent(bool manualReset, bool initialState) {
  HANDLE h = ndis::CreateEventHandle();
  if (h == 0) return 0;
  {
    std::lock_guard lock(g_mu);
    g_events[h] = manualReset;
  }
  // This must follow the insertion, because SetEvent looks the handle up in the map, and must run
  // after the lock is released, because that lookup takes the same mutex.
  if (initialState) (void)SetEvent(h);
  return h;
}

Error SetEvent(HANDLE event) {
  int fd = EventKind(event) < 0 ? -1 : ndis::EventHandleFd(event);
  if (fd < 0) return winerror::WinError(winerror::kErrorInvalidHandle);
  uint64_t one = 1;
  // A full counter is a set event as well.
  [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  return {};
}

Error ResetEvent(HANDLE event) {
  Error injected;
  if (InjectedFault(&injected)) return injected;
  int fd = EventKind(event) < 0 ? -1 : ndis::EventHandleFd(event);
  if (fd < 0) return winerror::WinError(winerror::kErrorInvalidHandle);
  uint64_t v;
  [[maybe_unused]] ssize_t n = read(fd, &v, sizeof v);  // non-blocking: nothing to take is a reset event
  return {};
}

uint32_t WaitForSingleObject(HANDLE event, uint32_t milliseconds, Error* err) {
  if (InjectedFault(err)) return kWaitFailed;
  int kind = EventKind(event);
  int fd = kind < 0 ? -1 : ndis::EventHandleFd(event);
  if (fd < 0) {
    if (err != nullptr) *err = winerror::WinError(winerror::kErrorInvalidHandle);
    return kWaitFailed;
  }
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so interrupted polls and lost races do not stretch the wait: with
  // 50 ms asked and 20 gone, the next poll gets at most 30. An infinite wait ignores it and keeps
  // the timeout at -1.
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds == kInfinite ? 0 : milliseconds);
  for (;;) {
    int timeout = -1;
    if (milliseconds != kInfinite) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = left < 0 ? 0 : int(left);
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      if (err != nullptr) *err = common::exceptions::Errno(errno);
      return kWaitFailed;
    }
    if (r == 0) return kWaitTimeout;
    // A manual-reset event keeps its count, so every waiter passes until ResetEvent drains it.
    if (kind == 1) return kWaitObject0;
    // Auto reset: the waiter that takes the count is the one released.
    uint64_t v;
    // Another waiter may empty the count between poll and this read. The read then fails and the
    // loop waits again for the time that is left.
    if (read(fd, &v, sizeof v) == sizeof v) return kWaitObject0;
    // The race was lost with no time left, so report a timeout instead of polling again.
    if (timeout == 0) return kWaitTimeout;
  }
}

uint32_t GetVersion() {
  uint32_t v = g_version.load();
  return v == 0 ? kDefaultVersion : v;
}

Result<std::string> RegQueryString(const std::string& keyPath, const std::string& name) {
  namespace registry = tun::internal::winipcfg::registry;
  auto key = registry::Key::Open(keyPath, registry::kQueryValue);
  if (!key.Ok()) return key.Err();
  auto v = key->GetStringValue(name);
  // The key is closed whether or not the value was found; v already holds the text or the error.
  key->Close();
  return v;
}

CallerMemory::CallerMemory(const void* address, size_t length) : address_(address) {
  ndis::RegisterCallerMemory(address, length);
}
CallerMemory::~CallerMemory() {
  if (address_ != nullptr) ndis::UnregisterCallerMemory(address_);
}
CallerMemory& CallerMemory::operator=(CallerMemory&& o) noexcept {
  if (this != &o) {
    // The old registration is dropped before the new address is taken over, and the source is
    // cleared below, so each registration is removed by one owner.
    if (address_ != nullptr) ndis::UnregisterCallerMemory(address_);
    address_ = o.address_;
    o.address_ = nullptr;
  }
  return *this;
}

void SetVersionForTesting(uint32_t version) { g_version.store(version); }
void FailEventsForTesting(int count, uint32_t code) {
  // The code is stored before the count, so a thread that sees the new count also reads the new
  // code.
  g_fail_code.store(code);
  g_fail_count.store(count);
}

}  // namespace velkor::filterapi::system
