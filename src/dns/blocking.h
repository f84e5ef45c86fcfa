// Blocking exchanges for callers that must not be held by them: the
// transports that wait on a task of their own (TCP, TLS, HTTPS, the system
// resolver, a detour) take their turn on a few shared tasks, so a burst of
// queries costs a queue entry each, not a task each. Tasks are made as work
// comes, up to kBlockingTasks, and end after kBlockingIdle without work.
#pragma once

#include <cstddef>
#include <functional>

#include "common/exceptions/error.h"
#include "runtime/clock.h"

namespace velkor::dns {

inline constexpr size_t kBlockingTasks = 32;
inline constexpr runtime::Duration kBlockingIdle = std::chrono::seconds(5);

// Queues fn for the next free task of the pool. An error, with fn dropped
// unrun, only when no task runs and none could be made.
Error RunBlocking(std::function<void()> fn);

// What an exchange that could not get a task fails with (wrapped).
const Error& ErrNoExchangeTask();

// Tasks of the pool now (for tests).
size_t BlockingTasks();

}  // namespace velkor::dns
