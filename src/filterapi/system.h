// The system calls the driver client makes, in their Windows shape, over the
// in-process control device and events of lwf/ndis and the registry store:
// device handles, events (eventfd behind the layer's handle table: set is a
// non-zero count, a manual-reset wait polls, an auto-reset wait takes the
// count), the system version and registry text values. Failures are Windows
// error codes (winerror).
#pragma once

#include <cstdint>
#include <string>

#include "common/exceptions/error.h"

namespace velkor::filterapi::system {

using HANDLE = uint64_t;
inline constexpr HANDLE kInvalidHandle = ~uint64_t(0);

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

// "\\.\NAME" opened for reading and writing; kInvalidHandle and the error
// (2 when no such device) on failure.
Result<HANDLE> CreateFile(const std::u16string& name);
// One buffered request; a refused request gives the Windows error of its
// status (87 for an invalid parameter).
Error DeviceIoControl(HANDLE device, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                      uint32_t* bytesReturned);
// Device or event handle.
Error CloseHandle(HANDLE h);

// 0 when the event could not be made.
HANDLE CreateEvent(bool manualReset, bool initialState);
Error SetEvent(HANDLE event);
Error ResetEvent(HANDLE event);
// kWaitObject0, kWaitTimeout, or kWaitFailed with the error.
uint32_t WaitForSingleObject(HANDLE event, uint32_t milliseconds, Error* err = nullptr);

// Major version in the low byte, minor in the next: 10.0.
uint32_t GetVersion();

// The text value `name` of the key below HKEY_LOCAL_MACHINE.
Result<std::string> RegQueryString(const std::string& keyPath, const std::string& name);

// The memory a client lets the driver reach through the addresses inside its
// requests (on Windows, every address of the process; here the layer probes
// addresses against what is registered). Records and address arrays passed by
// address live in such memory.
class CallerMemory {
 public:
  CallerMemory() = default;
  CallerMemory(const void* address, size_t length);
  ~CallerMemory();
  CallerMemory(CallerMemory&& o) noexcept : address_(o.address_) { o.address_ = nullptr; }
  CallerMemory& operator=(CallerMemory&& o) noexcept;
  CallerMemory(const CallerMemory&) = delete;
  CallerMemory& operator=(const CallerMemory&) = delete;

 private:
  const void* address_ = nullptr;
};

// Test hooks: the version GetVersion reports (0 restores 10.0), and the next
// `count` waits and resets failing with `code`.
void SetVersionForTesting(uint32_t version);
void FailEventsForTesting(int count, uint32_t code);

}  // namespace velkor::filterapi::system
