/*
 * Wraps the event calls of the system layer around one atomic handle that copies share. Wait,
 * Signal and Reset each load the handle once and work on that value, so the check and the call see
 * the same handle. A default-made event has no holder and reads as handle 0, which counts as
 * invalid.
 */
#include "filterapi/safe_event.h"

#include "common/exceptions/exceptions.h"

namespace velkor::filterapi {

namespace {
bool Valid(system::HANDLE h) { return h != 0 && h != system::kInvalidHandle; }
Error InvalidHandle() { return common::exceptions::New("invalid handle"); }
}  // namespace

SafeEvent SafeEvent::Create(bool manualReset, bool initialState) {
  return SafeEvent(std::make_shared<SafeObjectHandle>(system::CreateEvent(manualReset, initialState)));
}

system::HANDLE SafeEvent::Raw() const { return holder_ ? holder_->handle.load() : 0; }
bool SafeEvent::IsValid() const { return Valid(Raw()); }

std::pair<uint32_t, Error> SafeEvent::Wait(uint32_t milliseconds) const {
  system::HANDLE h = Raw();
  if (!Valid(h)) return {system::kWaitFailed, InvalidHandle()};
  Error err;
  uint32_t r = system::WaitForSingleObject(h, milliseconds, &err);
  return {r, err};
}

Error SafeEvent::Signal() const {
  system::HANDLE h = Raw();
  if (!Valid(h)) return InvalidHandle();
  return system::SetEvent(h);
}

Error SafeEvent::Reset() const {
  system::HANDLE h = Raw();
  if (!Valid(h)) return InvalidHandle();
  return system::ResetEvent(h);
}

Error SafeEvent::Close() {
  if (!IsValid()) return {};
  // The exchange gives the handle to one caller only, so copies closing at the same time cannot
  // close it twice.
  system::HANDLE h = holder_->handle.exchange(0);
  if (!Valid(h)) return {};  // closed by another copy meanwhile
  return system::CloseHandle(h);
}

}  // namespace velkor::filterapi
