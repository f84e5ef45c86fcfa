// Events as the filter holds them: referenced objects behind the handles a
// user-mode client gives it. Each event is an eventfd, so a client waits on
// it with poll. Handles live in one process-wide table.
#pragma once

#include <cstdint>

#include "lwf/ndis/types.h"

namespace velkor::lwf::ndis {

struct KEVENT;

// Client side: a new auto-clearing event and its handle (0 when none could be
// made), the descriptor to poll, and closing the handle (the object lives on
// while referenced).
uint64_t CreateEventHandle();
int EventHandleFd(uint64_t handle);
void CloseEventHandle(uint64_t handle);
// Reads the event's count without blocking; true when it had been set.
bool ConsumeEvent(uint64_t handle);

// Driver side.
NTSTATUS ObReferenceObjectByHandle(uint64_t handle, KEVENT** out);
void ObDereferenceObject(KEVENT* ev);
void KeSetEvent(KEVENT* ev, int32_t increment, bool wait);
void KeClearEvent(KEVENT* ev);

// Event objects alive (referenced by a handle or by the driver).
int64_t LiveEvents();

}  // namespace velkor::lwf::ndis
