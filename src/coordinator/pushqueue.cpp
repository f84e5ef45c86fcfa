#include "coordinator/pushqueue.h"

#include "data/records.h"

namespace velkor::coordinator {

void PushQueue::Dispatch(Answer message, size_t size, bool answer) {
  if (!hooks_.handler(static_cast<int>(message->type()))) return;
  std::unique_lock lock(mu_);
  if (!answer && (queue_.size() >= kDispatchQueue || bytes_ + size > kDispatchBytes)) {
    dropped_.fetch_add(1);
    return;
  }
  bytes_ += size;
  queue_.push_back({std::move(message), size});
  if (running_) return;
  running_ = true;
  lock.unlock();
  if (hooks_.spawn([this] { Drain(); })) {
    // No task: what waits is not handled (the next message tries again).
    lock.lock();
    running_ = false;
    queue_.clear();
    bytes_ = 0;
  }
}

void PushQueue::Drain() {
  for (;;) {
    bool closed = hooks_.closed();
    Answer message;
    {
      std::lock_guard lock(mu_);
      // A closed link runs no more handlers.
      if (closed) {
        queue_.clear();
        bytes_ = 0;
      }
      if (queue_.empty()) {
        running_ = false;
        return;
      }
      message = std::move(queue_.front().message);
      bytes_ -= queue_.front().size;
      queue_.pop_front();
    }
    auto fn = hooks_.handler(static_cast<int>(message->type()));
    if (!fn || !*fn) continue;
    try {
      (void)(*fn)(*message);
    } catch (...) {
      // A failing type handler must not end the link.
    }
  }
}

size_t PushQueue::Queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace velkor::coordinator
