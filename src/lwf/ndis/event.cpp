/*
 * Keeps each event as an eventfd with a reference count. An open handle owns one reference and
 * each ObReferenceObjectByHandle adds another; whichever is released last closes the descriptor.
 * Setting adds to the eventfd's counter and reading resets it to zero, which is what makes events
 * clear themselves.
 */
#include "lwf/ndis/event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace velkor::lwf::ndis {

struct KEVENT {
  int fd = -1;
  std::atomic<int32_t> refs{1};
};

namespace {
std::mutex g_event_mu;
std::unordered_map<uint64_t, KEVENT*> g_handles;  // guarded by g_event_mu
uint64_t g_next = 0x100;                          // guarded by g_event_mu; handles look like kernel ones
std::atomic<int64_t> g_live{0};

void Unref(KEVENT* ev) {
  // fetch_sub gives the old value, so 1 means this was the last reference.
  if (ev->refs.fetch_sub(1) == 1) {
    close(ev->fd);
    delete ev;
    g_live.fetch_sub(1);
  }
}
}  // namespace

uint64_t CreateEventHandle() {
  // Non-blocking, so reading an unset event returns at once instead of hanging.
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return 0;
  auto* ev = new KEVENT;
  ev->fd = fd;
  g_live.fetch_add(1);
  std::lock_guard lock(g_event_mu);
  uint64_t h = g_next;
  g_next += 4;
  g_handles[h] = ev;
  return h;
}

int EventHandleFd(uint64_t handle) {
  std::lock_guard lock(g_event_mu);
  auto it = g_handles.find(handle);
  return it == g_handles.end() ? -1 : it->second->fd;
}

void CloseEventHandle(uint64_t handle) {
  KEVENT* ev = nullptr;
  {
    std::lock_guard lock(g_event_mu);
    auto it = g_handles.find(handle);
    if (it == g_handles.end()) return;
    ev = it->second;
    g_handles.erase(it);
  }
  Unref(ev);
}

bool ConsumeEvent(uint64_t handle) {
  int fd = EventHandleFd(handle);
  uint64_t v = 0;
  // One read takes the whole count: after three sets it returns true once, then false.
  return fd >= 0 && read(fd, &v, sizeof v) == sizeof v && v > 0;
}

NTSTATUS ObReferenceObjectByHandle(uint64_t handle, KEVENT** out) {
  std::lock_guard lock(g_event_mu);
  auto it = g_handles.find(handle);
  if (it == g_handles.end()) return STATUS_INVALID_HANDLE;
  // Counted under the table lock, so a concurrent close cannot free the event between lookup and
  // increment.
  it->second->refs.fetch_add(1);
  *out = it->second;
  return STATUS_SUCCESS;
}

void ObDereferenceObject(KEVENT* ev) {
  if (ev != nullptr) Unref(ev);
}

void KeSetEvent(KEVENT* ev, int32_t, bool) {
  uint64_t one = 1;
  // A full counter means the event is already set.
  [[maybe_unused]] ssize_t n = write(ev->fd, &one, sizeof one);
}

void KeClearEvent(KEVENT* ev) {
  uint64_t v;
  [[maybe_unused]] ssize_t n = read(ev->fd, &v, sizeof v);
}

int64_t LiveEvents() { return g_live.load(); }

}  // namespace velkor::lwf::ndis
