// Bounded channels (capacity > 0) and rendezvous channels (capacity 0), and a
// Select over channel operations and signals.
//
// A rendezvous Send parks its value and returns once a receiver took it. A
// non-blocking send (TrySend, or a send case in Select) succeeds on a
// rendezvous channel only while more receivers are blocked than values are
// parked, so the value goes straight to a waiting receiver.
//
// A bounded channel keeps its values in a ring of sequence-numbered slots
// (the bounded queue of D. Vyukov): a send claims a slot by one
// compare-and-swap on the send position and publishes it with the slot's
// sequence number, a receive likewise, so the two ends share no lock and a
// hand-off between running tasks costs a few cache lines. The closed mark is
// the top bit of the send position, so no slot is claimed after Close; a
// receive reports the end only once every claimed slot was taken.
//
// Blocked Send and Recv spin a little, then sleep on the channel's own futex
// words and are woken one at a time, and only when someone sleeps; the Waiter
// list is only for Selects, so a channel no Select waits on pays nothing for
// them. Sleepers and wakers follow the event-count pattern: a sleeper counts
// itself, then re-checks the ring; a waker changes the ring, then reads the
// count (a full fence on each side), so one of them always sees the other.
//
// A rendezvous channel (capacity 0) keeps its parked values in a queue under
// the channel's mutex.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "runtime/futex.h"
#include "runtime/spin.h"
#include "runtime/signal.h"
#include "runtime/waitable.h"

namespace velkor::runtime {

template <class T>
class Chan final : public Waitable {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {
    if (capacity_ == 0) return;
    ring_ = static_cast<Slot*>(AllocateZeroed(RingBytes()));
    if (ring_ == nullptr) throw std::bad_alloc();
  }
  ~Chan() override {
    if (ring_ == nullptr) return;
    if constexpr (!std::is_trivially_destructible_v<T>) {
      // Only claimed positions can hold a value, so untouched slots stay untouched.
      const uint64_t sent = send_pos_.load(std::memory_order_acquire) & ~kClosedBit;
      for (uint64_t p = recv_pos_.load(std::memory_order_acquire); p < sent; p++) {
        const size_t i = p % capacity_;
        if (LoadSeq(i, std::memory_order_acquire) == 2 * p + 1) ValueAt(i)->~T();
      }
    }
    FreeZeroed(ring_, RingBytes());
  }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is queued (bounded) or taken (rendezvous); false
  // when the channel is or becomes closed before that.
  bool Send(T value) {
    if (capacity_ > 0) {
      for (;;) {
        Step r = SpinThenSleep(send_event_, send_sleepers_, [&] { return TryPush(value); });
        if (r == kDone) AfterPush();
        if (r != kAgain) return r == kDone;
      }
    }
    std::unique_lock lock(mu_);
    if (closed_) return false;
    uint64_t seq = Push(std::move(value));
    while (!closed_ && taken_ <= seq) Sleep(lock, send_event_, rv_send_sleepers_);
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
    if (capacity_ > 0) {
      if (TryPush(value) != kDone) return false;
      AfterPush();
      return true;
    }
    std::lock_guard lock(mu_);
    return TrySendLocked(value);
  }

  // Blocks for a value; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    if (capacity_ > 0) {
      std::optional<T> out;
      for (;;) {
        Step r = SpinThenSleep(recv_event_, recv_sleepers_, [&] { return TryPop(out); });
        if (r == kDone) AfterPop();
        if (r != kAgain) return out;
      }
    }
    std::unique_lock lock(mu_);
    receivers_++;
    waiters_.WakeAll();  // a parked select-send may now go through
    while (queue_.empty() && !closed_) Sleep(lock, recv_event_, rv_recv_sleepers_);
    receivers_--;
    if (queue_.empty()) return std::nullopt;
    return PopLocked();
  }

  // A value if one is ready. *closed (when given) tells a closed, drained channel.
  std::optional<T> TryRecv(bool* closed = nullptr) {
    if (capacity_ > 0) {
      std::optional<T> out;
      Step r = TryPop(out);
      if (closed) *closed = r == kClosed;
      if (r == kDone) AfterPop();
      return out;
    }
    std::lock_guard lock(mu_);
    if (closed) *closed = queue_.empty() && closed_;
    if (queue_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Idempotent. Queued values stay receivable; blocked senders fail.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (capacity_ > 0) {
      send_pos_.fetch_or(kClosedBit, std::memory_order_seq_cst);
      FullFence();
      // Every sleeper re-checks: senders fail, receivers drain or end.
      for (auto* e : {&recv_event_, &send_event_}) {
        e->fetch_add(1, std::memory_order_relaxed);
        FutexWake(*e, INT_MAX);
      }
      waiters_.WakeAll();
      return;
    }
    WakeAll(recv_event_, rv_recv_sleepers_);
    WakeAll(send_event_, rv_send_sleepers_);
    waiters_.WakeAll();
  }

  bool Closed() const {
    if (capacity_ > 0) return (send_pos_.load(std::memory_order_acquire) & kClosedBit) != 0;
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Len() const {
    if (capacity_ > 0) {
      uint64_t sent = send_pos_.load(std::memory_order_acquire) & ~kClosedBit;
      uint64_t taken = recv_pos_.load(std::memory_order_acquire);
      return sent > taken ? std::min<size_t>(sent - taken, capacity_) : 0;
    }
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  size_t Cap() const { return capacity_; }

  void AddWaiter(Waiter* w) override {
    std::lock_guard lock(mu_);
    waiters_.Add(w);
    parked_.fetch_add(1, std::memory_order_seq_cst);
    // The Select tries its cases after this: see the ring's changes, or be seen.
    FullFence();
  }
  void RemoveWaiter(Waiter* w) override {
    std::lock_guard lock(mu_);
    waiters_.Remove(w);
    parked_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Select support: a receiving case counts as a blocked receiver while it
  // waits (which only a rendezvous channel asks about).
  void AddReceiver(Waiter* w) {
    if (capacity_ > 0) return AddWaiter(w);
    std::lock_guard lock(mu_);
    receivers_++;
    waiters_.Add(w);
    waiters_.WakeAll();
  }
  void RemoveReceiver(Waiter* w) {
    if (capacity_ > 0) return RemoveWaiter(w);
    std::lock_guard lock(mu_);
    receivers_--;
    waiters_.Remove(w);
  }
  // A send case's attempt.
  bool TrySelectSend(T& value) { return TrySend(value); }
  bool TrySendLocked(T& value) {
    if (closed_) return false;
    if (capacity_ > 0 ? queue_.size() >= capacity_ : receivers_ <= queue_.size()) return false;
    Push(std::move(value));
    return true;
  }
  // Ready receive: a value, or the closed mark.
  bool TryRecvInto(std::optional<T>& out, bool& closed) {
    if (capacity_ > 0) {
      Step r = TryPop(out);
      if (r == kEmpty) return false;
      if (r == kDone) AfterPop();
      closed = r == kClosed;
      return true;
    }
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

  // ---- the bounded ring ----
  enum Step { kDone, kFull, kEmpty = kFull, kClosed, kAgain };
  static constexpr uint64_t kClosedBit = uint64_t{1} << 63;
  static constexpr int kSpins = 512;

  // A slot is free for the send at position p when seq == 2p, holds the
  // value of that send when seq == 2p + 1, and is free again for the next lap
  // when seq == 2(p + capacity). (Doubling keeps "full" and "free for the
  // next lap" apart on a ring of one slot.) Slot i stores seq - 2i, so a
  // zeroed slot is free for the first lap and the ring needs no writes when
  // made: a large ring comes from fresh zero pages, and only the pages its
  // positions reach are ever backed by memory. The value is raw storage,
  // live exactly while seq says the slot is full.
  struct Slot {
    uint64_t seq;
    alignas(T) unsigned char value[sizeof(T)];
  };
  // Rings from this size up are mapped as fresh pages, smaller ones calloc'ed.
  static constexpr size_t kMapFrom = 32 * 1024;

  size_t RingBytes() const { return capacity_ * sizeof(Slot); }
  static void* AllocateZeroed(size_t bytes) {
    if (bytes < kMapFrom) return std::calloc(1, bytes);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  static void FreeZeroed(void* p, size_t bytes) {
    if (bytes < kMapFrom) {
      std::free(p);
    } else {
      ::munmap(p, bytes);
    }
  }
  uint64_t LoadSeq(size_t i, std::memory_order order) const {
    return std::atomic_ref<uint64_t>(ring_[i].seq).load(order) + 2 * i;
  }
  void StoreSeq(size_t i, uint64_t seq, std::memory_order order) {
    std::atomic_ref<uint64_t>(ring_[i].seq).store(seq - 2 * i, order);
  }
  T* ValueAt(size_t i) { return std::launder(reinterpret_cast<T*>(ring_[i].value)); }

  // Moves value in only when a slot was claimed.
  Step TryPush(T& value) {
    uint64_t pos = send_pos_.load(std::memory_order_relaxed);
    for (;;) {
      if (pos & kClosedBit) return kClosed;
      const size_t i = pos % capacity_;
      uint64_t seq = LoadSeq(i, std::memory_order_acquire);
      auto dif = static_cast<int64_t>(seq - 2 * pos);
      if (dif == 0) {
        if (send_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          ::new (static_cast<void*>(ring_[i].value)) T(std::move(value));
          StoreSeq(i, 2 * pos + 1, std::memory_order_release);
          return kDone;
        }
      } else if (dif < 0) {
        return kFull;
      } else {
        pos = send_pos_.load(std::memory_order_relaxed);
      }
    }
  }

  // kClosed only once closed and every claimed slot was taken; a claimed
  // slot still being written counts as empty (its sender wakes us).
  Step TryPop(std::optional<T>& out) {
    uint64_t pos = recv_pos_.load(std::memory_order_relaxed);
    for (;;) {
      const size_t i = pos % capacity_;
      uint64_t seq = LoadSeq(i, std::memory_order_acquire);
      auto dif = static_cast<int64_t>(seq - (2 * pos + 1));
      if (dif == 0) {
        if (recv_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          T* v = ValueAt(i);
          out.emplace(std::move(*v));
          v->~T();
          StoreSeq(i, 2 * (pos + capacity_), std::memory_order_release);
          return kDone;
        }
      } else if (dif < 0) {
        uint64_t sent = send_pos_.load(std::memory_order_acquire);
        if ((sent & kClosedBit) && (sent & ~kClosedBit) == pos) return kClosed;
        return kEmpty;
      } else {
        pos = recv_pos_.load(std::memory_order_relaxed);
      }
    }
  }

  // Runs attempt until it is done or final, spinning first, then sleeping on
  // event; kAgain after a wake-up (the caller loops).
  template <class Attempt>
  static Step SpinThenSleep(std::atomic<uint32_t>& event, std::atomic<uint32_t>& sleepers, Attempt attempt) {
    for (int i = 0; i < kSpins; i++) {
      Step r = attempt();
      if (r != kFull) return r;
      CpuRelax();
    }
    uint32_t seen = event.load(std::memory_order_acquire);
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    FullFence();
    Step r = attempt();
    if (r == kFull) FutexWait(event, seen);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    return r == kFull ? kAgain : r;
  }

  void AfterPush() { AfterChange(recv_event_, recv_sleepers_); }
  void AfterPop() { AfterChange(send_event_, send_sleepers_); }
  void AfterChange(std::atomic<uint32_t>& event, std::atomic<uint32_t>& sleepers) {
    FullFence();
    if (sleepers.load(std::memory_order_relaxed) > 0) {
      event.fetch_add(1, std::memory_order_release);
      FutexWake(event, 1);
    }
    if (parked_.load(std::memory_order_relaxed) > 0) {
      std::lock_guard lock(mu_);
      waiters_.WakeAll();
    }
  }

  uint64_t Push(T value) {
    uint64_t seq = pushed_++;
    queue_.push_back(Item{seq, std::move(value)});
    WakeOne(recv_event_, rv_recv_sleepers_);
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
      WakeOne(send_event_, rv_send_sleepers_);
    } else {
      WakeAll(send_event_, rv_send_sleepers_);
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
  // Bounded: the ring and its two positions, each on a line of its own.
  Slot* ring_ = nullptr;
  alignas(64) std::atomic<uint64_t> send_pos_{0};
  alignas(64) std::atomic<uint64_t> recv_pos_{0};
  alignas(64) std::atomic<uint32_t> recv_sleepers_{0};
  alignas(64) std::atomic<uint32_t> send_sleepers_{0};
  std::atomic<uint32_t> parked_{0};  // Select waiters
  alignas(64) mutable std::mutex mu_;
  std::deque<Item> queue_;
  uint64_t pushed_ = 0;
  uint64_t taken_ = 0;
  size_t receivers_ = 0;
  bool closed_ = false;
  // Blocked Send and Recv calls sleep on these counts.
  alignas(64) std::atomic<uint32_t> send_event_{0};
  alignas(64) std::atomic<uint32_t> recv_event_{0};
  // Rendezvous sleepers, under mu_.
  size_t rv_send_sleepers_ = 0, rv_recv_sleepers_ = 0;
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
  bool TryFire() override { return ch_.TrySelectSend(value_); }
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

// A wake-up channel (capacity 1) made on first use: a record kept by the
// thousand (a relay's pipe session) pays nothing for one nobody waits on.
// A waiter takes it with Get before it looks for what it waits for, so a
// Notify after that look finds it; a Notify before any Get has nobody to wake.
class LazyEvent {
 public:
  LazyEvent() = default;
  LazyEvent(const LazyEvent&) = delete;
  LazyEvent& operator=(const LazyEvent&) = delete;
  ~LazyEvent() { delete ch_.load(std::memory_order_acquire); }
  Chan<bool>& Get() {
    Chan<bool>* ch = ch_.load(std::memory_order_acquire);
    if (ch != nullptr) return *ch;
    auto* made = new Chan<bool>(1);
    if (ch_.compare_exchange_strong(ch, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *ch;
  }
  void Notify() {
    if (Chan<bool>* ch = ch_.load(std::memory_order_acquire)) {
      bool v = true;
      (void)ch->TrySend(v);
    }
  }

 private:
  std::atomic<Chan<bool>*> ch_{nullptr};
};

}  // namespace velkor::runtime
