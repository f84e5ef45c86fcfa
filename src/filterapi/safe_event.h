// A system event behind a shared holder: copies wrap the same event, and a
// Close through any of them leaves every copy invalid.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/exceptions/error.h"
#include "filterapi/system.h"

namespace velkor::filterapi {

struct SafeObjectHandle {
  explicit SafeObjectHandle(system::HANDLE h) : handle(h) {}
  std::atomic<system::HANDLE> handle;
};

class SafeEvent {
 public:
  SafeEvent() = default;
  explicit SafeEvent(std::shared_ptr<SafeObjectHandle> holder) : holder_(std::move(holder)) {}
  // A new unnamed event; invalid when it could not be made.
  static SafeEvent Create(bool manualReset, bool initialState);

  // The wait result, 0xFFFFFFFF with "invalid handle" on an invalid handle.
  std::pair<uint32_t, Error> Wait(uint32_t milliseconds) const;
  Error Signal() const;
  Error Reset() const;
  Error Close();
  bool IsValid() const;
  const std::shared_ptr<SafeObjectHandle>& Get() const { return holder_; }
  system::HANDLE Raw() const;

 private:
  std::shared_ptr<SafeObjectHandle> holder_;
};

}  // namespace velkor::filterapi
