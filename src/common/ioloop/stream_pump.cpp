#include "common/ioloop/stream_pump.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "common/exceptions/exceptions.h"

namespace velkor::common::ioloop {

namespace exceptions = common::exceptions;

namespace {

// The most one read takes; a direction reads at most kReadsPerEvent of them
// an event, so one busy stream does not hold the loop from the others.
constexpr size_t kScratch = 65536;
constexpr int kReadsPerEvent = 4;

std::atomic<size_t> running{0};

// The loop thread's scratch buffer, made on first use (a thread-local array
// would be part of every thread's TLS).
uint8_t* Scratch() {
  thread_local std::unique_ptr<uint8_t[]> b;
  if (!b) b.reset(new uint8_t[kScratch]);
  return b.get();
}

class Pump final : public RoundHook {
 public:
  Pump(Loop& loop, std::shared_ptr<socket::StreamConn> a, std::shared_ptr<socket::StreamConn> b, PumpOptions options,
       std::function<void(PumpResult)> done)
      : loop_(loop), timeouts_(options.timeouts), done_(std::move(done)) {
    side_[0].sock = std::move(a);
    side_[1].sock = std::move(b);
    PumpDirection* given[2] = {&options.up, &options.down};
    for (int i = 0; i < 2; i++) {
      side_[i].pump = this;
      side_[i].index = i;
      dir_[i].src = i;
      dir_[i].dst = 1 - i;
      dir_[i].head_left = given[i]->head.size();
      dir_[i].pending = std::move(given[i]->head);
      dir_[i].read_counters = std::move(given[i]->read_counters);
      dir_[i].write_counters = std::move(given[i]->write_counters);
    }
    timer_.SetCallback([this] { Due(); });
    running.fetch_add(1);
  }
  ~Pump() { running.fetch_sub(1); }

  // On the loop.
  void Begin() {
    last_ = loop_.Now();
    for (auto& s : side_) {
      s.ref = s.sock->HoldForLoop();
      if (!s.ref) return Finish({exceptions::ErrNetClosed()});
      s.fd = s.sock->RawFd();
    }
    for (auto& s : side_) {
      s.mask = Wanted(s.index);
      if (Error err = loop_.Watch(s.fd, s.mask, &s, &s.id)) return Finish({err});
      s.watched = true;
    }
    if (timeouts_.idle > runtime::Duration::zero()) loop_.Arm(timer_, last_ + timeouts_.idle);
    // What was read ahead goes out as soon as the destination takes it.
    for (auto& d : dir_) {
      if (!d.pending.empty() && !Flush(d)) return;
    }
    Update();
  }

  // Never begun: its loop ended first. Nothing of the loop's is touched.
  void Abandon() {
    finished_ = true;
    auto done = std::move(done_);
    if (done) done({LoopStopped()});
    delete this;
  }

  void OnRoundEnd() override { delete this; }

 private:
  struct Side final : Watcher {
    Pump* pump = nullptr;
    int index = 0;
    std::shared_ptr<socket::StreamConn> sock;
    socket::Fd::Ref ref;
    int fd = -1;
    uint64_t id = 0;
    uint32_t mask = 0;
    bool watched = false;
    void OnEvents(uint32_t events) override { pump->OnEvents(index, events); }
    void OnLoopStop() override { pump->Finish({LoopStopped()}); }
  };
  struct Dir {
    int src = 0, dst = 1;
    std::vector<uint8_t> pending;  // read, not yet taken by the destination
    size_t sent = 0;               // of pending
    bool eof = false;              // the source ended
    bool ended = false;            // and its destination was half-closed
    size_t head_left = 0;          // of pending, the head's bytes
    std::vector<network::CountFunc> read_counters, write_counters;
    bool Reading() const { return !eof && pending.empty(); }
  };

  uint32_t Wanted(int side) const {
    uint32_t m = 0;
    if (dir_[side].Reading()) m |= EPOLLIN | EPOLLRDHUP;
    if (!dir_[1 - side].pending.empty()) m |= EPOLLOUT;
    return m;
  }

  static const char* Name(const Dir& d) { return d.src == 0 ? "upload" : "download"; }
  static Error LoopStopped() {
    return exceptions::Cause(exceptions::ErrNetClosed(), "stream closed: its I/O loop stopped");
  }

  void OnEvents(int side, uint32_t events) {
    if (side_[0].sock->Closed() || side_[1].sock->Closed()) return Finish({exceptions::ErrNetClosed()});
    Dir& in = dir_[side];
    Dir& out = dir_[1 - side];
    const bool trouble = events & (EPOLLERR | EPOLLHUP);
    const bool wanted = Wanted(side) != 0;
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && !out.pending.empty() && !Flush(out)) return;
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) && in.Reading() && !Read(in)) return;
    if (trouble && !wanted) {
      // Gone with nothing left to move over it: a reset, or the peer's
      // whole close after ours.
      int e = 0;
      socklen_t len = sizeof e;
      (void)getsockopt(side_[side].fd, SOL_SOCKET, SO_ERROR, &e, &len);
      if (e != 0) return Finish({exceptions::Cause(exceptions::Errno(e), Name(dir_[1 - side]))});
      if (!dir_[1 - side].ended) return Finish({exceptions::Cause(exceptions::Errno(ECONNRESET), Name(dir_[1 - side]))});
    }
    Update();
  }

  // False once the pump finished.
  bool Read(Dir& d) {
    const int src = side_[d.src].fd, dst = side_[d.dst].fd;
    uint8_t* buf = Scratch();
    for (int i = 0; i < kReadsPerEvent; i++) {
      ssize_t n = ::read(src, buf, kScratch);
      if (n < 0) {
        if (errno == EINTR) {
          i--;
          continue;
        }
        if (errno == EAGAIN) return true;
        Finish({exceptions::Cause(exceptions::Errno(errno), Name(d))});
        return false;
      }
      if (n == 0) {
        d.eof = true;
        return EndDirection(d);
      }
      ssize_t w = ::send(dst, buf, size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno != EAGAIN && errno != EINTR) {
          Finish({exceptions::Cause(exceptions::Errno(errno), Name(d))});
          return false;
        }
        w = 0;
      }
      if (w > 0) Moved(d, w);
      if (w < n) {
        // The destination is full: the rest waits, and the source with it.
        d.pending.assign(buf + w, buf + n);
        d.sent = 0;
        return true;
      }
      if (size_t(n) < kScratch) return true;  // drained for now
    }
    return true;
  }

  bool Flush(Dir& d) {
    const int dst = side_[d.dst].fd;
    while (d.sent < d.pending.size()) {
      ssize_t w = ::send(dst, d.pending.data() + d.sent, d.pending.size() - d.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        Finish({exceptions::Cause(exceptions::Errno(errno), Name(d))});
        return false;
      }
      Moved(d, w);
      d.sent += size_t(w);
    }
    std::vector<uint8_t>().swap(d.pending);
    d.sent = 0;
    if (d.eof) return EndDirection(d);
    return true;
  }

  void Moved(Dir& d, ssize_t n) {
    last_ = loop_.Now();
    const size_t head = std::min(d.head_left, size_t(n));
    d.head_left -= head;
    for (const auto& c : d.write_counters) c(int64_t(n));
    if (size_t(n) > head) {
      for (const auto& c : d.read_counters) c(int64_t(size_t(n) - head));
    }
  }

  bool EndDirection(Dir& d) {
    if (d.ended || !d.pending.empty()) return true;
    d.ended = true;
    (void)::shutdown(side_[d.dst].fd, SHUT_WR);
    if (++ended_ == 2) {
      Finish({});
      return false;
    }
    // The other direction's time counts from this end.
    last_ = loop_.Now();
    const runtime::Duration limit = Limit();
    if (limit > runtime::Duration::zero()) loop_.Arm(timer_, last_ + limit);
    return true;
  }

  runtime::Duration Limit() const { return timeouts_.After(ended_); }

  void Due() {
    if (finished_) return;
    const runtime::Duration limit = Limit();
    if (limit <= runtime::Duration::zero()) return;
    const runtime::MonoTime due = last_ + limit;
    if (loop_.Now() < due) {
      loop_.Arm(timer_, due);
      return;
    }
    Finish({exceptions::Cause(exceptions::ErrIOTimeout(), "stream closed: nothing moved within its time-out"), true});
  }

  void Update() {
    for (auto& s : side_) {
      if (!s.watched) continue;
      if (dir_[s.index].eof && dir_[1 - s.index].ended) {
        // Read to its end and shut for writes: nothing more to hear from it,
        // and its hang-up would be reported every round while the other
        // direction drains.
        loop_.Unwatch(s.id, s.fd);
        s.watched = false;
        continue;
      }
      const uint32_t m = Wanted(s.index);
      if (m == s.mask) continue;
      if (Error err = loop_.Modify(s.id, s.fd, m)) return Finish({err});
      s.mask = m;
    }
  }

  void Finish(PumpResult result) {
    if (finished_) return;
    finished_ = true;
    loop_.Disarm(timer_);
    for (auto& s : side_) {
      if (s.watched) loop_.Unwatch(s.id, s.fd);
      s.watched = false;
      s.ref.Reset();
    }
    auto done = std::move(done_);
    if (done) done(std::move(result));
    // Freed once the round is over: an event of this round may still name it.
    loop_.AtRoundEnd(*this);
  }

  Loop& loop_;
  const bufio::StreamTimeouts timeouts_;
  std::function<void(PumpResult)> done_;
  Side side_[2];
  Dir dir_[2];
  Timer timer_;
  runtime::MonoTime last_{};
  int ended_ = 0;
  bool finished_ = false;
};

// The pump while it waits in its loop's queue: begun there, or ended where
// the queue drops it unrun (a loop that stopped first).
class PumpStart {
 public:
  explicit PumpStart(Pump* p) : p_(p) {}
  PumpStart(const PumpStart&) = delete;
  PumpStart& operator=(const PumpStart&) = delete;
  ~PumpStart() {
    if (p_) p_->Abandon();
  }
  void Begin() { std::exchange(p_, nullptr)->Begin(); }

 private:
  Pump* p_;
};

}  // namespace

void StartPump(Loop& loop, std::shared_ptr<socket::StreamConn> a, std::shared_ptr<socket::StreamConn> b,
               PumpOptions options, std::function<void(PumpResult)> done) {
  auto* p = new Pump(loop, std::move(a), std::move(b), std::move(options), std::move(done));
  if (loop.InLoop()) {
    p->Begin();
    return;
  }
  auto start = std::make_shared<PumpStart>(p);
  (void)loop.TryPost([start] { start->Begin(); });
}

size_t PumpsRunning() { return running.load(); }

}  // namespace velkor::common::ioloop
