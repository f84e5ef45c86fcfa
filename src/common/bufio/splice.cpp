// One direction's loop: fill the pipe from the source with what has arrived,
// then send all of it to the destination before the next fill, so a fill
// never finds the pipe full and EAGAIN always means the socket is not ready.
#include "common/bufio/splice.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/bufio/counter.h"
#include "common/exceptions/exceptions.h"
#include "common/network/handshake.h"
#include "common/socket/socket.h"

namespace velkor::common::bufio {

namespace {

using socket::StreamConn;

// The pipe's capacity and the most one fill asks for: bigger than a 64 KiB
// merged segment so a fill rarely stops at a page-slot limit.
constexpr int kPipeSize = 1 << 20;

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
    int got = fcntl(w, F_SETPIPE_SZ, kPipeSize);
    if (got < 0) got = fcntl(w, F_GETPIPE_SZ);
    size = got > 0 ? static_cast<size_t>(got) : 0;
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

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
  Pipe pipe;
  if (pipe.size == 0) return {};
  SigpipeBlock sigpipe;
  int64_t count = 0;
  bool first = true;
  for (;;) {
    io::IoResult in = from->SpliceToPipe(pipe.w, pipe.size);
    if (in.err) {
      // A socket splice will not take: nothing has moved yet, so buffers do it.
      if (first && exceptions::Is(in.err, exceptions::Errno(EINVAL))) return {};
      *handled = true;
      if (exceptions::Is(in.err, exceptions::ErrEOF())) return {count, Error()};
      return {count, in.err};
    }
    *handled = true;
    io::IoResult out = to->SpliceFromPipe(pipe.r, in.n);
    if (out.n > 0) {
      Count(read_counters, static_cast<int64_t>(out.n));
      Count(write_counters, static_cast<int64_t>(out.n));
      count += static_cast<int64_t>(out.n);
    }
    if (out.err) {
      if (first) return {count, network::ReportHandshakeFailure(origin, out.err)};
      return {count, out.err};
    }
    first = false;
  }
}

}  // namespace velkor::common::bufio
