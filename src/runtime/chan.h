// Bounded channels (capacity > 0) and rendezvous channels (capacity 0), and a
// Select over channel operations and signals.
//
// A rendezvous Send parks its value and returns once a receiver took it. A
// non-blocking send (TrySend, or a send case in Select) succeeds on a
// rendezvous channel only while more receivers are blocked than values are
// parked, so the value goes straight to a waiting receiver.
//
// Blocking Send and Recv sleep on the channel's own futex words and are woken
// one at a time, and only when someone sleeps; the Waiter list is only for
// Selects, so a channel no Select waits on pays nothing for them.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/futex.h"
#include "runtime/signal.h"
#include "runtime/waitable.h"

namespace velkor::runtime {

template <class T>
class Chan final : public Waitable {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is queued (bounded) or taken (rendezvous); false
  // when the channel is or becomes closed before that.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      while (!closed_ && queue_.size() >= capacity_) Sleep(lock, send_event_, send_sleepers_);
      if (closed_) return false;
      Push(std::move(value));
      return true;
    }
    if (closed_) return false;
    uint64_t seq = Push(std::move(value));
    while (!closed_ && taken_ <= seq) Sleep(lock, send_event_, send_sleepers_);
    if (taken_ > seq) return true;
    // Closed before anyone took it: withdraw the value.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->seq == seq) {
        queue_.erase(it);
        break;
      }
    }
    return false;
  }

  // Sends without blocking; on failure the value stays with the caller.
  bool TrySend(T& value) {
    std::lock_guard lock(mu_);
    return TrySendLocked(value);
  }

  // Blocks for a value; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    receivers_++;
    waiters_.WakeAll();  // a parked select-send may now go through
    while (queue_.empty() && !closed_) Sleep(lock, recv_event_, recv_sleepers_);
    receivers_--;
    if (queue_.empty()) return std::nullopt;
    return PopLocked();
  }

  // A value if one is ready. *closed (when given) tells a closed, drained channel.
  std::optional<T> TryRecv(bool* closed = nullptr) {
    std::lock_guard lock(mu_);
    if (closed) *closed = queue_.empty() && closed_;
    if (queue_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Idempotent. Queued values stay receivable; blocked senders fail.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    WakeAll(recv_event_, recv_sleepers_);
    WakeAll(send_event_, send_sleepers_);
    waiters_.WakeAll();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  size_t Cap() const { return capacity_; }

  void AddWaiter(Waiter* w) override {
    std::lock_guard lock(mu_);
    waiters_.Add(w);
  }
  void RemoveWaiter(Waiter* w) override {
    std::lock_guard lock(mu_);
    waiters_.Remove(w);
  }

  // Select support: a receiving case counts as a blocked receiver while it waits.
  void AddReceiver(Waiter* w) {
    std::lock_guard lock(mu_);
    receivers_++;
    waiters_.Add(w);
    waiters_.WakeAll();
  }
  void RemoveReceiver(Waiter* w) {
    std::lock_guard lock(mu_);
    receivers_--;
    waiters_.Remove(w);
  }
  bool TrySendLocked(T& value) {
    if (closed_) return false;
    if (capacity_ > 0 ? queue_.size() >= capacity_ : receivers_ <= queue_.size()) return false;
    Push(std::move(value));
    return true;
  }
  // Ready receive: a value, or the closed mark.
  bool TryRecvInto(std::optional<T>& out, bool& closed) {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      out = PopLocked();
      closed = false;
      return true;
    }
    if (closed_) {
      out.reset();
      closed = true;
      return true;
    }
    return false;
  }
  std::mutex& Mutex() { return mu_; }

 private:
  struct Item {
    uint64_t seq;
    T value;
  };

  uint64_t Push(T value) {
    uint64_t seq = pushed_++;
    queue_.push_back(Item{seq, std::move(value)});
    WakeOne(recv_event_, recv_sleepers_);
    waiters_.WakeAll();
    return seq;
  }
  T PopLocked() {
    T v = std::move(queue_.front().value);
    queue_.pop_front();
    taken_++;
    // A bounded sender only needs room, which one wake-up hands over; each
    // rendezvous sender waits for its own value to be taken.
    if (capacity_ > 0) {
      WakeOne(send_event_, send_sleepers_);
    } else {
      WakeAll(send_event_, send_sleepers_);
    }
    waiters_.WakeAll();
    return v;
  }
  // A sleeper reads the event's count under mu_ and sleeps only while it is
  // unchanged, so a wake-up between its unlock and its sleep is not lost. The
  // waker takes the sleeper off the count, so later changes do not wake it
  // again before it ran (a count may stay too high after an early return,
  // which costs one needless wake-up, never a lost one). Wake-ups happen
  // under mu_, so the channel outlives every one; callers re-check their
  // condition.
  static void Sleep(std::unique_lock<std::mutex>& lock, std::atomic<uint32_t>& event, size_t& sleepers) {
    uint32_t seen = event.load(std::memory_order_relaxed);
    sleepers++;
    lock.unlock();
    FutexWait(event, seen);
    lock.lock();
  }
  static void WakeOne(std::atomic<uint32_t>& event, size_t& sleepers) {
    if (sleepers == 0) return;
    sleepers--;
    event.fetch_add(1, std::memory_order_relaxed);
    FutexWake(event, 1);
  }
  static void WakeAll(std::atomic<uint32_t>& event, size_t& sleepers) {
    if (sleepers == 0) return;
    sleepers = 0;
    event.fetch_add(1, std::memory_order_relaxed);
    FutexWake(event, INT_MAX);
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Item> queue_;
  uint64_t pushed_ = 0;
  uint64_t taken_ = 0;
  size_t receivers_ = 0;
  bool closed_ = false;
  // Blocked Send and Recv calls sleep on these counts.
  std::atomic<uint32_t> send_event_{0}, recv_event_{0};
  size_t send_sleepers_ = 0, recv_sleepers_ = 0;
  // Parked Selects.
  WaiterList waiters_;
};

// One case of a Select.
class SelectCase {
 public:
  virtual ~SelectCase() = default;
  virtual bool TryFire() = 0;
  virtual void Park(Waiter* w) = 0;
  virtual void Unpark(Waiter* w) = 0;
};

template <class T>
class RecvCase final : public SelectCase {
 public:
  RecvCase(Chan<T>& ch, std::optional<T>& out, bool* closed = nullptr)
      : ch_(ch), out_(out), closed_(closed) {}
  bool TryFire() override {
    bool closed = false;
    if (!ch_.TryRecvInto(out_, closed)) return false;
    if (closed_) *closed_ = closed;
    return true;
  }
  void Park(Waiter* w) override { ch_.AddReceiver(w); }
  void Unpark(Waiter* w) override { ch_.RemoveReceiver(w); }

 private:
  Chan<T>& ch_;
  std::optional<T>& out_;
  bool* closed_;
};

// Sends value when chosen; a closed channel never becomes ready.
template <class T>
class SendCase final : public SelectCase {
 public:
  SendCase(Chan<T>& ch, T& value) : ch_(ch), value_(value) {}
  bool TryFire() override {
    std::lock_guard<std::mutex> lock(ch_.Mutex());
    return ch_.TrySendLocked(value_);
  }
  void Park(Waiter* w) override { ch_.AddWaiter(w); }
  void Unpark(Waiter* w) override { ch_.RemoveWaiter(w); }

 private:
  Chan<T>& ch_;
  T& value_;
};

class SignalCase final : public SelectCase {
 public:
  explicit SignalCase(Signal& s) : s_(s) {}
  bool TryFire() override { return s_.Fired(); }
  void Park(Waiter* w) override { s_.AddWaiter(w); }
  void Unpark(Waiter* w) override { s_.RemoveWaiter(w); }

 private:
  Signal& s_;
};

// Waits until one case is ready, performs it and returns its index; cases are
// tried in the order given. With nonblocking set, returns -1 when none is ready.
int Select(std::initializer_list<SelectCase*> cases, bool nonblocking = false);

}  // namespace velkor::runtime
