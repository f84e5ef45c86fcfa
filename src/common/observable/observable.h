// Fans values from one producer out to any number of subscribers without
// ever making the producer wait.
//
// The producer offers into the source Subscriber's bounded ring (Emit: no lock,
// no allocation beyond the value, a full ring drops the value). One fan-out
// task per Observer moves each value into every live subscription's ring,
// dropping it for a full one only; mux guards the subscription map and the
// closed flag, and is held only for one non-waiting distribution.
#pragma once

#include <memory>
#include <chrono>
#include <mutex>
#include <thread>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/exceptions/error.h"
#include "common/observable/done.h"
#include "common/observable/ring.h"
#include "runtime/task.h"

namespace velkor::common::observable {

namespace detail {
template <class T>
struct Queue {
  explicit Queue(size_t capacity) : ring(capacity) {}
  Ring<T> ring;
  Done done;  // also the queue's wake-up word

  // Never waits. Values after done are ignored.
  void Offer(T value) {
    if (done.Fired()) return;
    if (ring.TryPush(value)) done.Notify();
  }
  // A queued value first; nullopt once done with nothing left.
  //
  // An empty queue is first polled a few times at short naps, and only then
  // waited on: a producer that offers often then finds nobody to wake and
  // never pays for a wake-up call, while one that offers rarely wakes the
  // consumer at once.
  std::optional<T> Recv() {
    for (int naps = 0;; naps++) {
      uint32_t seen = done.Events();
      if (auto v = ring.TryPop()) return v;
      if (done.Fired()) return std::nullopt;
      if (naps < kNaps) {
        std::this_thread::sleep_for(kNap);
        continue;
      }
      done.WaitEvents(seen);
    }
  }
  static constexpr int kNaps = 8;
  static constexpr std::chrono::microseconds kNap{100};
};
}  // namespace detail

// The receiving end of a subscriber's queue, and the key of a subscription in
// its observer. The queue is never closed: watch the done signal with it.
template <class T>
class Subscription {
 public:
  Subscription() = default;
  std::optional<T> TryRecv() const { return q_ ? q_->ring.TryPop() : std::nullopt; }
  // Blocks for a value; nullopt once the done signal is set and the queue is
  // empty.
  std::optional<T> Recv() const { return q_ ? q_->Recv() : std::nullopt; }
  size_t Len() const { return q_ ? q_->ring.Len() : 0; }
  bool operator==(const Subscription& other) const { return q_ == other.q_; }
  explicit operator bool() const { return q_ != nullptr; }

 private:
  template <class>
  friend class Subscriber;
  template <class>
  friend class Observer;
  explicit Subscription(std::shared_ptr<detail::Queue<T>> q) : q_(std::move(q)) {}
  std::shared_ptr<detail::Queue<T>> q_;
};

template <class T>
struct SubscriptionHandle {
  Subscription<T> queue;
  Done done;
};

// A bounded queue plus a done signal.
template <class T>
class Subscriber {
 public:
  explicit Subscriber(size_t size) : q_(std::make_shared<detail::Queue<T>>(size)) {}

  SubscriptionHandle<T> Subscription() const {
    return {observable::Subscription<T>(q_), q_->done};
  }
  // Offers value if there is room at this moment; a full queue, or a done
  // signal, drops it. Never waits.
  void Emit(T value) const { q_->Offer(std::move(value)); }
  // "file already closed" the second time.
  Error Close() const {
    if (!q_->done.Fire()) return common::exceptions::ErrFileClosed();
    return {};
  }

 private:
  template <class>
  friend class Observer;
  std::shared_ptr<detail::Queue<T>> q_;
};

template <class T>
class Observer {
 public:
  Observer(std::shared_ptr<Subscriber<T>> source, size_t listener_size)
      : source_(std::move(source)), shared_(std::make_shared<Shared>()) {
    shared_->listener_size = listener_size;
    runtime::Go([shared = shared_, q = source_->q_] { Process(*shared, *q); },
                runtime::TaskOptions{.name = "observer", .stack_size = runtime::kSmallStack});
  }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  // Dropping an open observer closes it, so its fan-out task ends.
  ~Observer() { (void)Close(); }

  // Fails with "file already closed" after Close.
  Result<SubscriptionHandle<T>> Subscribe() {
    std::lock_guard lock(shared_->mux);
    if (shared_->done) return common::exceptions::ErrFileClosed();
    auto q = std::make_shared<detail::Queue<T>>(shared_->listener_size);
    shared_->listener.emplace(q.get(), q);
    return SubscriptionHandle<T>{Subscription<T>(q), q->done};
  }

  // Ends a recorded subscription (its done signal fires); unknown ones are
  // ignored. The queue keeps what it holds.
  void UnSubscribe(const Subscription<T>& subscription) {
    std::lock_guard lock(shared_->mux);
    auto it = shared_->listener.find(subscription.q_.get());
    if (it == shared_->listener.end()) return;
    it->second->done.Fire();
    shared_->listener.erase(it);
  }

  void Emit(T value) { source_->Emit(std::move(value)); }

  Error Close() {
    std::lock_guard lock(shared_->mux);
    if (shared_->done) return common::exceptions::ErrFileClosed();
    source_->q_->done.Fire();
    shared_->done = true;
    return {};
  }

 private:
  struct Shared {
    size_t listener_size = 0;
    std::mutex mux;
    std::unordered_map<const detail::Queue<T>*, std::shared_ptr<detail::Queue<T>>> listener;  // guarded by mux
    bool done = false;  // guarded by mux
  };

  static void Process(Shared& shared, detail::Queue<T>& source) {
    while (auto value = source.Recv()) {
      // The source ending wins over values still queued behind it.
      if (source.done.Fired()) break;
      std::lock_guard lock(shared.mux);
      for (auto& [key, q] : shared.listener) {
        if (!q->done.Fired()) q->Offer(*value);
      }
    }
    std::lock_guard lock(shared.mux);
    for (auto& [key, q] : shared.listener) q->done.Fire();
  }

  std::shared_ptr<Subscriber<T>> source_;
  std::shared_ptr<Shared> shared_;
};

template <class T>
std::shared_ptr<Observer<T>> NewObserver(std::shared_ptr<Subscriber<T>> source, size_t listener_size) {
  return std::make_shared<Observer<T>>(std::move(source), listener_size);
}

}  // namespace velkor::common::observable
