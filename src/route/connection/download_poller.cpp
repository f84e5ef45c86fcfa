#include "route/connection/download_poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/exceptions/exceptions.h"
#include "common/network/write_round.h"
#include "runtime/short_turns.h"
#include "runtime/task.h"

namespace velkor::route::connection {

namespace exceptions = common::exceptions;
using common::metadata::Socksaddr;

namespace {
// Datagrams taken off one socket per turn; the rest wait for the next round,
// so one busy flow does not hold up the others.
constexpr size_t kBatch = 16;
// Room for any UDP payload: nothing is cut.
constexpr size_t kSlot = 65536;
// A watched socket waits for its turn among every flow the poller serves,
// and its peer may answer a burst at once: a relay's pipe that fills a gap
// hands the game a window of messages together, and their answers come back
// together. The default buffer (some 90 datagrams of 1 KB) dropped the last
// of them, with nothing to resend them. This holds a window of 256 answers
// of 1,400 bytes as the kernel counts them (it doubles what is asked).
constexpr int kReadBuffer = 1 << 20;

// Raises the socket's receive buffer to kReadBuffer, never lowers it.
// SO_RCVBUFFORCE passes net.core.rmem_max with CAP_NET_ADMIN; without it
// SO_RCVBUF gives what the cap allows.
void RaiseReadBuffer(int fd) {
  int now = 0;
  socklen_t len = sizeof now;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &now, &len) == 0 && now >= 2 * kReadBuffer) return;
  const int bytes = kReadBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}
}  // namespace

DownloadPoller* DownloadPoller::Shared() {
  static std::mutex mu;
  static DownloadPoller* shared = nullptr;
  std::lock_guard lock(mu);
  if (shared != nullptr) return shared;
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (epoll < 0 || wake < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev) != 0) {
    if (epoll >= 0) close(epoll);
    if (wake >= 0) close(wake);
    return nullptr;  // tried again by the next flow
  }
  auto* p = new DownloadPoller(epoll, wake);
  p->area_.resize(kBatch * kSlot);
  // It serves every flow of the process for its lifetime.
  if (runtime::TryGo([p] { p->Run(); }, {"packet-download", runtime::kSmallStack})) {
    close(epoll);
    close(wake);
    delete p;
    return nullptr;
  }
  shared = p;
  return shared;
}

DownloadPoller* DownloadPoller::On(common::ioloop::Loop& loop) {
  static std::mutex mu;
  // Never destroyed, as the loops are not.
  static auto* pollers = new std::map<common::ioloop::Loop*, DownloadPoller*>();
  std::lock_guard lock(mu);
  DownloadPoller*& p = (*pollers)[&loop];
  if (p == nullptr) {
    p = new DownloadPoller(loop);
    p->area_.resize(kBatch * kSlot);
  }
  return p;
}

DownloadPoller* DownloadPoller::For(const runtime::Context& ctx) {
  if (common::ioloop::Loop* loop = common::ioloop::LoopOf(ctx)) return On(*loop);
  return Shared();
}

void DownloadPoller::Entry::OnEvents(uint32_t) {
  if (Error err = poller->ReadBatch(*this)) poller->Finish(id, err);
}

uint64_t DownloadPoller::Watch(std::shared_ptr<common::socket::UDPConn> socket, std::optional<Socksaddr> peer,
                               common::network::ReadWaitOptions options, Deliver deliver, End end) {
  common::socket::UDPConn* raw = socket.get();
  (void)raw->Control(RaiseReadBuffer);
  uint64_t id;
  Entry* entry;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    auto e = std::make_unique<Entry>(this, id, std::move(socket), std::move(peer), options, std::move(deliver),
                                     std::move(end));
    entry = e.get();
    entries_[id] = std::move(e);
  }
  if (loop_ != nullptr) {
    // Watched from the loop's own thread; the entry stays until Finish
    // runs there.
    loop_->Post([this, id, entry] {
      Error ctl = entry->socket->Control(
          [&](int fd) { entry->watched = !loop_->Watch(fd, EPOLLIN, entry, &entry->watch); });
      if (ctl || !entry->watched) Finish(id, ctl ? ctl : exceptions::ErrClosedPipe());
    });
    return id;
  }
  bool added = false;
  Error ctl = raw->Control([&](int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    added = epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
  });
  if (ctl || !added) {
    std::unique_ptr<Entry> gone;  // released outside the lock
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      gone = std::move(it->second);
      entries_.erase(it);
    }
    return 0;
  }
  return id;
}

void DownloadPoller::Unwatch(uint64_t id, Error err) {
  if (loop_ != nullptr) {
    loop_->Post([this, id, err = std::move(err)] { Finish(id, err); });
    return;
  }
  {
    std::lock_guard lock(mu_);
    ending_.emplace_back(id, std::move(err));
  }
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

void DownloadPoller::Finish(uint64_t id, const Error& err) {
  std::unique_ptr<Entry> e;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    e = std::move(it->second);
    entries_.erase(it);
  }
  if (loop_ != nullptr) {
    if (e->watched) {
      Error open = e->socket->Control([&](int fd) { loop_->Unwatch(e->watch, fd); });
      if (open) loop_->Unwatch(e->watch, -1);  // closed: it left the set with its descriptor
    }
    e->watched = false;
    e->end(err);
    return;
  }
  // A closed socket has left the set with its descriptor already.
  (void)e->socket->Control([&](int fd) { (void)epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); });
  e->end(err);
}

Error DownloadPoller::ReadBatch(Entry& e) {
  // Only what recvmmsg reads is set: a round per reply must not clear
  // some 3 KiB of headers it never looks at.
  std::array<mmsghdr, kBatch> msgs;
  std::array<iovec, kBatch> iov;
  std::array<sockaddr_storage, kBatch> from;
  int got = 0, failure = 0;
  Error read = e.socket->WithFdFor(common::socket::Direction::kRead, [&](int fd) {
    for (size_t i = 0; i < kBatch; i++) {
      iov[i] = {area_.data() + i * kSlot, kSlot};
      msghdr& h = msgs[i].msg_hdr;
      h.msg_name = &from[i];
      h.msg_namelen = sizeof from[i];
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_control = nullptr;
      h.msg_controllen = 0;
      h.msg_flags = 0;
      msgs[i].msg_len = 0;
    }
    // Never waits: the next round asks again.
    got = recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) failure = errno;
  });
  if (read) return read;
  if (got < 0) {
    if (failure == EAGAIN || failure == EWOULDBLOCK || failure == EINTR) return {};
    return exceptions::Cause(exceptions::Errno(failure), "raw read");
  }
  for (int i = 0; i < got; i++) {
    size_t len = msgs[size_t(i)].msg_len;
    common::buf::BufferPtr b = e.options.NewPacketBuffer();
    if (len > b->FreeLen()) {
      size_t front = b->Start();
      size_t rear = static_cast<size_t>(std::max(e.options.RearHeadroom, 0));
      b = common::buf::NewSize(front + len + rear);
      b->Resize(front, 0);
      if (rear > 0) b->Reserve(rear);
    }
    std::memcpy(b->Extend(len).data(), area_.data() + size_t(i) * kSlot, len);
    e.options.PostReturn(*b);
    Socksaddr source;
    if (e.peer) {
      source = *e.peer;
    } else {
      const sockaddr_storage& f = from[size_t(i)];
      if (f.ss_family == AF_INET || f.ss_family == AF_INET6) {
        source = common::socket::SenderOf(f, msgs[size_t(i)].msg_hdr.msg_namelen);
      }
    }
    if (Error err = e.deliver(std::move(b), source)) return err;
  }
  return {};
}

void DownloadPoller::Round(const epoll_event* events, int n) {
  // The replies this round makes leave together at its end (a writer
  // that batches, as the relay's listener does, sends them in one call).
  common::network::WriteRound round;
  for (int i = 0; i < n; i++) {
    uint64_t id = events[size_t(i)].data.u64;
    if (id == 0) {
      uint64_t count;
      (void)!read(wake_, &count, sizeof count);
      continue;
    }
    Entry* e = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(id);
      if (it != entries_.end()) e = it->second.get();
    }
    // Only a round erases entries, so e stays valid here.
    if (e == nullptr) continue;
    if (Error err = ReadBatch(*e)) Finish(id, err);
  }
  std::vector<std::pair<uint64_t, Error>> ending;
  {
    std::lock_guard lock(mu_);
    ending.swap(ending_);
  }
  for (auto& [id, err] : ending) Finish(id, err);
}

bool DownloadPoller::Claim() {
  {
    std::lock_guard lock(turn_mu_);
    if (hosted_) return false;
    hosted_ = true;
  }
  // Out of its wait: the task sees hosted_ and parks.
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  return true;
}

void DownloadPoller::Release() {
  {
    std::lock_guard lock(turn_mu_);
    hosted_ = false;
  }
  unhosted_.notify_all();
}

bool DownloadPoller::RunOnce() {
  std::array<epoll_event, 64> events{};
  std::lock_guard lock(turn_mu_);
  int n = epoll_wait(epoll_, events.data(), int(events.size()), 0);
  if (n <= 0) return false;
  Round(events.data(), n);
  return true;
}

void DownloadPoller::Run() {
  // Woken per reply, as the device's readers are per datagram.
  runtime::ShortTurns short_turns;
  std::array<epoll_event, 64> events{};
  for (;;) {
    int n = epoll_wait(epoll_, events.data(), int(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::unique_lock lock(turn_mu_);
    // Hosted (the claim's wake-up ends the wait): the host takes these, as
    // they stay ready till read, and this task parks until the release.
    if (hosted_) {
      unhosted_.wait(lock, [&] { return !hosted_; });
      continue;
    }
    Round(events.data(), n);
  }
}

}  // namespace velkor::route::connection
