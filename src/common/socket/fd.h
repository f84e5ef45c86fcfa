// The descriptor core under every socket: a non-blocking descriptor, its read
// and write deadlines, and the wait for readiness.
//
// A blocking call tries the system call first; on EAGAIN it parks in ppoll on
// the descriptor and on its own thread's wake-up eventfd. Changing a deadline
// or closing writes to the eventfd of every parked call, which then re-reads
// the state, so deadlines move and Close wakes blocked calls at once.
//
// The descriptor is closed only when the last call in flight has left (a
// reference count), so a number reused by the kernel is never touched.
// mu_ guards waiters_ only; the flags and deadlines are atomics so the
// non-blocking path takes no lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/exceptions/error.h"
#include "runtime/clock.h"

namespace velkor::common::socket {

using runtime::MonoTime;

enum class Direction { kRead, kWrite };

class Fd {
 public:
  // Takes ownership of a descriptor; it is switched to non-blocking mode.
  explicit Fd(int fd);
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  // Marks the descriptor closed, wakes every parked call and closes it once
  // the calls in flight have left. A second call gives ErrNetClosed.
  Error Close();
  bool Closed() const;

  // MonoTime{} clears a deadline.
  Error SetDeadline(MonoTime t);
  Error SetReadDeadline(MonoTime t);
  Error SetWriteDeadline(MonoTime t);

  // A call in flight keeps the descriptor open. Acquire fails with
  // ErrNetClosed after Close.
  class Ref {
   public:
    Ref() = default;
    explicit Ref(Fd* fd) : fd_(fd) {}
    Ref(Ref&& o) noexcept : fd_(o.fd_) { o.fd_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
      if (this != &o) {
        Reset();
        fd_ = o.fd_;
        o.fd_ = nullptr;
      }
      return *this;
    }
    ~Ref() {
      if (fd_) fd_->Unref();
    }
    explicit operator bool() const { return fd_ != nullptr; }
    void Reset() {
      if (fd_) fd_->Unref();
      fd_ = nullptr;
    }

   private:
    Fd* fd_ = nullptr;
  };
  Ref Acquire();
  // A reference held while an I/O loop watches the descriptor, parked in
  // no call: Close then also shuts the descriptor down, so the loop hears
  // of it (end of stream) and lets go. Empty once closed.
  Ref AcquireWatched();

  // Calls parked in Wait right now (for tests and diagnostics).
  size_t Parked();

  // The raw number, for calls made while a Ref is held.
  int Raw() const { return fd_; }

  // Before an operation: ErrNetClosed, ErrIOTimeout when the direction's
  // deadline has passed, else no error.
  Error Prepare(Direction d) const;
  // Parks until the descriptor may be ready in that direction, a deadline
  // change or Close. Returns ErrNetClosed, ErrIOTimeout, or no error (retry).
  // also, when not negative: another descriptor whose readability ends the
  // wait as well.
  Error Wait(Direction d, int also = -1);

 private:
  void Unref();
  void WakeAll();
  std::atomic<int64_t>& DeadlineOf(Direction d) {
    return d == Direction::kRead ? read_deadline_ : write_deadline_;
  }

  const int fd_;
  static constexpr uint64_t kClosedBit = uint64_t{1} << 63;
  // The closed bit plus the number of references; the open state holds one.
  std::atomic<uint64_t> state_{1};
  // Nanoseconds since the monotonic epoch; 0 = none.
  std::atomic<int64_t> read_deadline_{0};
  std::atomic<int64_t> write_deadline_{0};
  std::atomic<bool> watched_{false};

  std::mutex mu_;
  std::vector<int> waiters_;  // eventfds of parked calls
};

}  // namespace velkor::common::socket
