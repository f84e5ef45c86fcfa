// One direction's loop: wait until the source is readable holding no pipe,
// take an empty pipe from a shared pool, fill it with what has arrived and
// send all of it to the destination before the next fill (so a fill never
// finds the pipe full), and hand the empty pipe back once the source has
// nothing more. Idle connections hold no pipe, so no descriptors either.
#include "common/bufio/splice.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>

#include "common/bufio/counter.h"
#include "common/exceptions/exceptions.h"
#include "common/network/handshake.h"
#include "common/socket/socket.h"

namespace velkor::common::bufio {

namespace {

using socket::StreamConn;

StreamConn* TCPSocket(Object* o) {
  auto* s = dynamic_cast<StreamConn*>(o);
  if (s == nullptr || (s->Family() != AF_INET && s->Family() != AF_INET6)) return nullptr;
  return s;
}

struct Pipe {
  int r = -1, w = -1;
  size_t size = 0;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    r = fds[0];
    w = fds[1];
    // The system's size (64 KiB unless the user's pipe memory runs short):
    // larger pipes measured no faster and count against that memory.
    int got = fcntl(w, F_GETPIPE_SZ);
    size = got > 0 ? static_cast<size_t>(got) : 0;
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// Empty pipes between uses; a few are kept, the rest closed.
class PipePool {
 public:
  // An empty pipe, or the error that kept a new one from being made.
  Result<std::unique_ptr<Pipe>> Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto p = std::move(free_.back());
        free_.pop_back();
        return p;
      }
    }
    auto p = std::make_unique<Pipe>();
    if (p->r < 0) return exceptions::SyscallError("pipe2", errno);
    if (p->size == 0) return exceptions::SyscallError("fcntl", errno);
    return p;
  }
  // Only an empty pipe may come back.
  void Put(std::unique_ptr<Pipe> p) {
    std::lock_guard lock(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(p));
  }

 private:
  static constexpr size_t kKeep = 32;
  std::mutex mu_;
  std::vector<std::unique_ptr<Pipe>> free_;
};

PipePool& Pool() {
  static PipePool pool;
  return pool;
}

// splice(2) to a socket raises SIGPIPE on a broken connection (it has no
// MSG_NOSIGNAL). Unless the process ignores it, it is blocked on this thread
// for the copy and one raised meanwhile is taken before the mask returns.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &set_, &old_) != 0) return;
    active_ = !sigismember(&old_, SIGPIPE);
  }
  ~SigpipeBlock() {
    if (!active_) return;
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      timespec zero{};
      (void)sigtimedwait(&set_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_{};
  sigset_t old_{};
  bool active_ = false;
};

}  // namespace

CopyResult CopySplice(io::Writer* destination, io::Reader* source, Object* origin,
                      const std::vector<network::CountFunc>& read_counters,
                      const std::vector<network::CountFunc>& write_counters, bool* handled) {
  *handled = false;
  StreamConn* from = TCPSocket(source);
  StreamConn* to = TCPSocket(destination);
  if (from == nullptr || to == nullptr) return {};
  SigpipeBlock sigpipe;
  std::unique_ptr<Pipe> pipe;
  auto give_back = [&pipe] {
    if (pipe) Pool().Put(std::move(pipe));
  };
  const auto readable = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  };
  int64_t count = 0;
  bool first = true;
  for (;;) {
    if (!pipe) {
      // Deadlines and Close end this wait as they end a read.
      if (Error err = from->Read(readable)) {
        *handled = true;
        return {count, err};
      }
      auto got = Pool().Get();
      if (!got.Ok()) {
        if (first) return {};
        *handled = true;
        return {count, got.Err()};
      }
      pipe = std::move(*got);
    }
    io::IoResult in = from->SpliceToPipe(pipe->w, pipe->size, false);
    if (in.err) {
      if (exceptions::Is(in.err, exceptions::Errno(EAGAIN))) {
        give_back();
        continue;
      }
      // A socket splice will not take: nothing has moved yet, so buffers do it.
      if (first && exceptions::Is(in.err, exceptions::Errno(EINVAL))) {
        give_back();
        return {};
      }
      *handled = true;
      give_back();
      if (exceptions::Is(in.err, exceptions::ErrEOF())) return {count, Error()};
      return {count, in.err};
    }
    *handled = true;
    io::IoResult out = to->SpliceFromPipe(pipe->r, in.n);
    if (out.n > 0) {
      Count(read_counters, static_cast<int64_t>(out.n));
      Count(write_counters, static_cast<int64_t>(out.n));
      count += static_cast<int64_t>(out.n);
    }
    if (out.err) {
      pipe.reset();  // may still hold bytes: never reused
      if (first) return {count, network::ReportHandshakeFailure(origin, out.err)};
      return {count, out.err};
    }
    first = false;
  }
}

}  // namespace velkor::common::bufio
