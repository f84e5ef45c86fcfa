#include "common/socket/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/exceptions/exceptions.h"

namespace velkor::common::socket {

using exceptions::ErrIOTimeout;
using exceptions::ErrNetClosed;

namespace {

// One wake-up eventfd per thread: a thread parks in at most one call at a
// time, so nobody else ever drains it. A stray wake-up (written after the
// call left) only costs one extra retry of the next wait on this thread.
struct ThreadWake {
  int efd = -1;
  ~ThreadWake() {
    if (efd >= 0) close(efd);
  }
};

// The thread's eventfd, made on its first wait; -1 (errno set) when the
// process is out of descriptors, which the wait reports instead of parking.
int ThreadEventFd() {
  thread_local ThreadWake wake;
  if (wake.efd < 0) wake.efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return wake.efd;
}

int64_t Nanos(MonoTime t) { return t.time_since_epoch().count(); }

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Fd::Fd(int fd) : fd_(fd) {
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Fd::~Fd() {
  // Never closed through Close: nobody can hold a reference any more.
  if (!(state_.load() & kClosedBit)) ::close(fd_);
}

Fd::Ref Fd::Acquire() {
  // Never counts a reference once closed: one that came and went after the
  // last call left would close the number a second time, and by then the
  // kernel may have given it to another descriptor.
  uint64_t cur = state_.load(std::memory_order_relaxed);
  do {
    if (cur & kClosedBit) return Ref();
  } while (!state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
  return Ref(this);
}

Fd::Ref Fd::AcquireWatched() {
  watched_.store(true, std::memory_order_release);
  Ref ref = Acquire();
  // A Close between the two saw no watcher, and this reference is empty.
  return ref;
}

void Fd::Unref() {
  uint64_t now = state_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (now == kClosedBit) ::close(fd_);
}

Error Fd::Close() {
  uint64_t prev = state_.fetch_or(kClosedBit, std::memory_order_acq_rel);
  if (prev & kClosedBit) return ErrNetClosed();
  WakeAll();
  // A loop waits in no call of ours: the shutdown wakes its watch.
  if (watched_.load(std::memory_order_acquire)) (void)::shutdown(fd_, SHUT_RDWR);
  Unref();  // the open state's reference
  return Error();
}

size_t Fd::Parked() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

bool Fd::Closed() const { return state_.load(std::memory_order_acquire) & kClosedBit; }

void Fd::WakeAll() {
  std::lock_guard lock(mu_);
  for (int efd : waiters_) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(efd, &one, sizeof one);
  }
}

Error Fd::SetDeadline(MonoTime t) {
  if (Closed()) return ErrNetClosed();
  read_deadline_.store(Nanos(t));
  write_deadline_.store(Nanos(t));
  WakeAll();
  return Error();
}

Error Fd::SetReadDeadline(MonoTime t) {
  if (Closed()) return ErrNetClosed();
  read_deadline_.store(Nanos(t));
  WakeAll();
  return Error();
}

Error Fd::SetWriteDeadline(MonoTime t) {
  if (Closed()) return ErrNetClosed();
  write_deadline_.store(Nanos(t));
  WakeAll();
  return Error();
}

Error Fd::Prepare(Direction d) const {
  if (Closed()) return ErrNetClosed();
  int64_t dl = (d == Direction::kRead ? read_deadline_ : write_deadline_).load();
  if (dl != 0 && dl <= NowNanos()) return ErrIOTimeout();
  return Error();
}

Error Fd::Wait(Direction d, int also) {
  int efd = ThreadEventFd();
  if (efd < 0) return exceptions::SyscallError("eventfd", errno);
  int64_t dl;
  {
    // Registered before the state is read: a change after this point wakes us.
    std::lock_guard lock(mu_);
    waiters_.push_back(efd);
  }
  auto unregister = [&] {
    std::lock_guard lock(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), efd);
    if (it != waiters_.end()) waiters_.erase(it);
  };
  Error err = Prepare(d);
  if (err) {
    unregister();
    return err;
  }
  dl = DeadlineOf(d).load();
  timespec ts{};
  timespec* tsp = nullptr;
  if (dl != 0) {
    int64_t left = std::max<int64_t>(dl - NowNanos(), 0);
    ts.tv_sec = left / 1000000000;
    ts.tv_nsec = left % 1000000000;
    tsp = &ts;
  }
  pollfd fds[3] = {{fd_, static_cast<short>(d == Direction::kRead ? POLLIN : POLLOUT), 0},
                   {efd, POLLIN, 0},
                   {also, POLLIN, 0}};
  int n = ppoll(fds, also >= 0 ? 3 : 2, tsp, nullptr);
  if (n > 0 && (fds[1].revents & POLLIN)) {
    uint64_t v;
    [[maybe_unused]] ssize_t r = read(efd, &v, sizeof v);
  }
  unregister();
  // Close and passed deadlines are reported by the caller's next Prepare.
  return Prepare(d);
}

}  // namespace velkor::common::socket
