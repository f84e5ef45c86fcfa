// The server messages waiting for their type handler, handled in order by
// one drainer task (no task per message).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/exceptions/error.h"
#include "data/coordinator.h"

namespace velkor::coordinator {

// An answer from the server, or null when none came.
using Answer = std::shared_ptr<const data::SMCMessage>;
using HandlerFunc = std::function<Error(const data::SMCMessage& message)>;

// At most kDispatchQueue pushes holding kDispatchBytes wait. A push that
// finds no room is dropped and counted: the reader never waits for a
// handler, so answers and pings are read while one is slow. Answers to this
// program's own requests always join the queue (they are as many as the
// requests it made).
inline constexpr size_t kDispatchQueue = 1024;
inline constexpr size_t kDispatchBytes = 16 << 20;

struct PushQueueHooks {
  // The type's handler; none when no handler is registered for it.
  std::function<std::optional<HandlerFunc>(int type)> handler;
  // The link was closed: what waits is dropped and no handler runs.
  std::function<bool()> closed;
  // Starts the drainer task (Drain); an error when no task could start.
  std::function<Error(std::function<void()> drain)> spawn;
};

class PushQueue {
 public:
  explicit PushQueue(PushQueueHooks hooks) : hooks_(std::move(hooks)) {}

  // Queues message for its type handler, never waiting (size: its bytes on
  // the wire): a push (answer false) that finds the queue full is dropped.
  // Nothing without a handler of its type.
  void Dispatch(Answer message, size_t size, bool answer);
  // Runs the handlers of what waits, one after another, until none is left.
  void Drain();
  // Server messages waiting for their type handler.
  size_t Queued();
  // Pushes dropped for want of room in the queue.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  struct Item {
    Answer message;
    size_t size = 0;
  };

  PushQueueHooks hooks_;
  std::mutex mu_;  // never held with the link's lock
  std::deque<Item> queue_;
  size_t bytes_ = 0;      // of the queued messages
  bool running_ = false;  // a drainer task runs
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace velkor::coordinator
