/*
 * Collects the first bytes of many streams on one epoll loop. Add registers a socket under a fresh
 * id, and Run receives without blocking, takes out the entries that are finished or past their
 * deadline, and calls back once mu_ is released. An entry is always in entries_, deadlines_ and
 * per_source_ together, which is why Remove is the one way out. Add, Close and the timer reach the
 * sleeping loop through epoll itself or the eventfd. The task holds a reference to the reader, so
 * Close is needed before the reader can be destroyed.
 */
#include "protocol/vrn/server/stream_heads.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "protocol/vrn/server/stream_intake.h"
#include "runtime/task.h"

namespace velkor::protocol::vrn::server {

namespace exceptions = common::exceptions;

headReader::SourceKey headReader::KeyOf(const common::metadata::Socksaddr& source) {
  SourceKey k{};
  auto a = source.Addr.Unmap();
  if (a.Is4()) {
    auto b = a.As4();
    k[0] = 4;
    std::memcpy(k.data() + 1, b.data(), 4);
  } else if (a.Is6()) {
    // One host commonly holds a whole /64.
    auto b = a.As16();
    k[0] = 6;
    std::memcpy(k.data() + 1, b.data(), 8);
  }
  return k;
}

headReader::headReader(headLimits limits, Done done, runtime::Clock& clock, int epoll, int wake)
    : limits_(limits), done_(std::move(done)), clock_(clock), epoll_(epoll), wake_(wake) {}

// The descriptors outlive the task: a late timer or Close still wakes it.
headReader::~headReader() {
  ::close(wake_);
  ::close(epoll_);
}

std::shared_ptr<headReader> headReader::New(headLimits limits, Done done, runtime::Clock& clock) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return nullptr;
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Id 0 stands for the wake descriptor; stream ids start at 1 and are not reused.
  ev.data.u64 = 0;
  if (wake < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
    if (wake >= 0) ::close(wake);
    ::close(ep);
    return nullptr;
  }
  std::shared_ptr<headReader> r(new headReader(limits, std::move(done), clock, ep, wake));
  // The lambda's copy of r keeps the reader alive until Run returns. If the task does not start,
  // dropping r closes both descriptors.
  Error err = runtime::TryGo([r] { r->Run(); }, runtime::TaskOptions{.name = "vrn-heads", .stack_size = runtime::kSmallStack});
  return err ? nullptr : r;
}

void headReader::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

bool headReader::Add(streamHead&& head) {
  // Checked before head is moved from, so that on false the caller still has its stream whole.
  auto socket = std::dynamic_pointer_cast<common::socket::StreamConn>(head.conn);
  if (!socket) return false;
  int fd = -1;
  Error err = socket->Control([&](int raw) { fd = raw; });
  std::vector<Entry> evicted;
  const SourceKey key = KeyOf(head.metadata.Source);
  Entry e{std::move(head), socket, clock_.Now() + limits_.timeout, key, fd};
  if (!err) {
    std::lock_guard lock(mu_);
    if (closed_) {
      err = exceptions::ErrClosedPipe();
    } else if (per_source_[e.key] >= limits_.per_source) {
      // The lookup above creates a zero count when the limit is 0; it is erased so that refused
      // sources leave nothing behind.
      if (per_source_[e.key] == 0) per_source_.erase(e.key);
      err = exceptions::New("too many handshakes from ", e.head.metadata.Source.AddrString(), " (",
                            limits_.per_source, ")");
    } else {
      // Reached only by a source below its own limit, so a source over its limit evicts nobody.
      while (entries_.size() >= std::max<size_t>(limits_.max_pending, 1) && !deadlines_.empty()) {
        evicted.push_back(Remove(deadlines_.begin()->second));
      }
      const uint64_t id = next_id_++;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = id;
      // An event may come before the entry is in the table, but Run needs mu_ to look it up and so
      // finds it.
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        err = exceptions::Errno(errno);
      } else {
        per_source_[e.key]++;
        deadlines_.emplace(e.deadline, id);
        entries_.emplace(id, std::move(e));
        ArmLocked();
      }
    }
  }
  // Close callbacks run here on the caller's thread, after mu_ is released, so they may call into
  // the reader.
  for (auto& old : evicted) Refuse(std::move(old), exceptions::New("too many handshakes waiting"));
  if (err) Refuse(std::move(e), err);
  return true;
}

// The id must be in entries_ and mu_ held. Several entries can share a deadline, so the one to
// erase is found by its id.
headReader::Entry headReader::Remove(uint64_t id) {
  auto it = entries_.find(id);
  Entry e = std::move(it->second);
  entries_.erase(it);
  (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, e.fd, nullptr);
  for (auto [d, end] = deadlines_.equal_range(e.deadline); d != end; ++d) {
    if (d->second == id) {
      deadlines_.erase(d);
      break;
    }
  }
  auto s = per_source_.find(e.key);
  if (s != per_source_.end() && --s->second == 0) per_source_.erase(s);
  return e;
}

void headReader::Refuse(Entry e, const Error& why) {
  refused_.fetch_add(1);
  (void)e.head.conn->Close();
  if (e.head.on_close) e.head.on_close(why);
}

// Keeps at most one timer, for the earliest deadline or sooner. A timer left over from a removed
// entry stays: set for 5 s with the next deadline at 7 s, it wakes Run, which finds nothing
// expired and arms 7 s.
void headReader::ArmLocked() {
  if (fired_.exchange(false)) timer_ = 0;
  if (deadlines_.empty()) return;
  const runtime::MonoTime first = deadlines_.begin()->first;
  if (timer_ != 0 && timer_at_ <= first) return;
  if (timer_ != 0) (void)clock_.Cancel(timer_);
  std::weak_ptr<headReader> weak = weak_from_this();
  timer_at_ = first;
  timer_ = clock_.Schedule(first, [weak] {
    if (auto self = weak.lock()) {
      // Set before the wake, so that the loop it wakes knows the timer is spent and schedules a
      // new one.
      self->fired_.store(true);
      self->Wake();
    }
  });
}

// Called under mu_, so the receive must not block. True also covers a failed or ended stream,
// which is handed on with the bytes it has.
bool headReader::ReadSome(Entry& e) {
  auto& b = e.head.bytes;
  const size_t have = b.size();
  // A receive into no space would return 0 and look like the stream's end.
  if (have >= kStreamHeadMax) return true;
  b.resize(kStreamHeadMax);
  ssize_t got = -1;
  int err = 0;
  Error closed = e.socket->Control([&](int fd) {
    got = ::recv(fd, b.data() + have, b.size() - have, MSG_DONTWAIT);
    // Saved at once, before later calls can change errno.
    err = errno;
  });
  b.resize(have + (got > 0 ? static_cast<size_t>(got) : 0));
  if (closed) return true;
  if (got > 0) return scanStreamHead(b);
  if (got == 0) return true;  // ended: judged on what came
  return err != EAGAIN && err != EWOULDBLOCK && err != EINTR;
}

void headReader::Close() {
  bool own_task;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // A callback on the task may call Close; waiting there would block the task on its own end.
    own_task = std::this_thread::get_id() == run_thread_;
  }
  Wake();
  // Once Close returns nothing here runs a callback or reads the clock.
  if (!own_task) finished_.Wait();
}

size_t headReader::Pending() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void headReader::Run() {
  {
    std::lock_guard lock(mu_);
    run_thread_ = std::this_thread::get_id();
  }
  epoll_event evs[64];
  for (;;) {
    int n = ::epoll_wait(epoll_, evs, 64, -1);
    if (n < 0 && errno != EINTR) break;
    std::vector<streamHead> finished;
    std::vector<Entry> expired;
    {
      std::lock_guard lock(mu_);
      if (closed_) break;
      for (int i = 0; i < n; i++) {
        const uint64_t id = evs[i].data.u64;
        if (id == 0) {
          uint64_t count;
          (void)!::read(wake_, &count, sizeof count);
          continue;
        }
        // Add may have evicted this stream between epoll_wait and the lock; its event then finds
        // no entry.
        auto it = entries_.find(id);
        if (it != entries_.end() && ReadSome(it->second)) finished.push_back(Remove(id).head);
      }
      // Deadlines are looked at after the reads, so a head completed in this same round is still
      // handed on.
      const runtime::MonoTime now = clock_.Now();
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        expired.push_back(Remove(deadlines_.begin()->second));
      }
      ArmLocked();
    }
    for (auto& h : finished) done_(std::move(h));
    for (auto& e : expired) Refuse(std::move(e), exceptions::ErrIOTimeout());
  }
  std::vector<Entry> left;
  {
    std::lock_guard lock(mu_);
    // Set here too for the case that epoll_wait failed, so that a later Add refuses its stream
    // instead of leaving it unwatched.
    closed_ = true;
    while (!entries_.empty()) left.push_back(Remove(entries_.begin()->first));
    if (timer_ != 0) (void)clock_.Cancel(timer_);
    timer_ = 0;
  }
  for (auto& e : left) Refuse(std::move(e), exceptions::ErrClosedPipe());
  // Last, after the final callbacks, because Close waits for it.
  finished_.Fire();
}

}  // namespace velkor::protocol::vrn::server
