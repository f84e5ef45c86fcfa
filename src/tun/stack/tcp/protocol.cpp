// The driver: connection table, request table, timers and blocking calls
// over the control blocks. See protocol.h for the locking rules.
#include "tun/stack/tcp/protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/exceptions/exceptions.h"
#include "runtime/spin.h"
#include "tun/stack/tcp/isn.h"

namespace velkor::tun::stack::tcp {

namespace exceptions = common::exceptions;

namespace {

constexpr size_t kBuckets = 64;
// Chunks of the receive queue one read copies at most (512 KiB).
constexpr size_t kReadPieces = 32;
// How long a reader that just got data spins for more before it sleeps: a
// stream's next segment usually comes sooner, and a sleep costs the
// delivering task a wake-up per segment.
constexpr auto kReadSpin = std::chrono::microseconds(20);
// Tries for the connection's lock before the delivering task sleeps on it.
constexpr int kLockSpins = 200;

bool IsZero(runtime::MonoTime t) { return t.time_since_epoch().count() == 0; }

// Takes a connection's lock, spinning briefly first: it is held only for
// short steps, and a thread asleep on it costs its releaser a wake-up.
void LockBriefly(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < kLockSpins; ++i) {
    if (lock.try_lock()) return;
    runtime::CpuRelax();
  }
  lock.lock();
}

}  // namespace

struct Shared : std::enable_shared_from_this<Shared> {
  Shared(runtime::Clock& c, NetworkWriter& w, Config cf, RequestLimits limits)
      : clock(c), writer(w), cfg(cf), requests(limits) {}

  runtime::Clock& clock;
  NetworkWriter& writer;
  const Config cfg;
  const IsnSource isn;
  Stats stats;

  struct Bucket {
    std::mutex mu;
    std::unordered_map<FlowId, std::shared_ptr<Conn>, FlowIdHash> conns;
  };
  std::array<Bucket, kBuckets> buckets;

  // Timers driven by the owner (DriveTimers): every connection's next
  // deadline, earliest first.
  std::function<void(runtime::MonoTime)> on_deadline;
  std::mutex timers_mu;
  Conn::TimerQueue timers;
  std::mutex poll_mu;
  std::vector<std::shared_ptr<Conn>> due;  // Poll's, under poll_mu

  std::mutex mu;  // the request table, the handler, closing
  RequestTable requests;
  Protocol::RequestHandler handler;
  std::atomic<bool> closed{false};

  Time Now() { return clock.Now().time_since_epoch(); }
  Seq Iss(const FlowId& id) { return isn.Next(id, Now()); }

  Bucket& BucketOf(const FlowId& id) { return buckets[FlowIdHash{}(id) % kBuckets]; }

  std::shared_ptr<Conn> Find(const FlowId& id) {
    Bucket& b = BucketOf(id);
    std::lock_guard lock(b.mu);
    auto it = b.conns.find(id);
    return it == b.conns.end() ? nullptr : it->second;
  }

  // Encodes the segment once, into pooled bytes with the writer's headroom
  // in front: the layers below add their headers in place.
  // A payload from the send queue (n bytes at off of q) is written from the
  // queue's chunks, held until the write returns, when the writer takes
  // pieces; otherwise it is copied from there, once.
  void Encode(const FlowId& id, const Segment& seg, std::vector<OutPacket>& out, uint32_t mss = 0,
              const ByteQueue* q = nullptr, size_t off = 0, size_t n = 0) {
    size_t room = writer.Headroom(), len = seg.WireLen() + n;
    OutPacket p{id.local, id.remote, {}};
    if (n && writer.TakesPieces()) p.piece_count = static_cast<uint8_t>(q->Pieces(off, n, p.pieces));
    size_t inline_len = p.piece_count ? seg.WireLen() : len;
    p.buf = common::buf::NewSize(room + inline_len);
    p.buf->Resize(room, inline_len);
    if (mss && seg.payload.size() + n > mss) p.gso_size = static_cast<uint16_t>(mss);
    std::span<uint8_t> wire = p.buf->Bytes();
    EncodeSegment(seg, wire);
    if (p.piece_count) {
      q->Hold();
      p.held = q;
    } else if (n) {
      q->CopyOut(off, wire.subspan(seg.WireLen(), n));
    }
    if (p.gso_size && writer.TakesPieces()) {
      p.checksum_pending = true;  // the link fills each piece's (EncodeSegment left the field zero)
    } else {
      SetChecksum(wire, p.Pieces(), PseudoSum(id.local.Span(), id.remote.Span(), static_cast<uint32_t>(len)));
    }
    if (seg.Has(kRst)) stats.resets_sent.fetch_add(1, std::memory_order_relaxed);
    out.push_back(std::move(p));
  }

  void Flush(std::vector<OutPacket>& out, NetworkWriter::Path* path = nullptr) {
    if (out.empty()) return;
    writing.fetch_add(1, std::memory_order_acq_rel);
    for (auto& p : out) {
      writer.WriteSegment(p, path);
      stats.segments_out.fetch_add(1, std::memory_order_relaxed);
    }
    writing.fetch_sub(1, std::memory_order_release);
  }

  // Writes in progress, so that Close returns only after the last one (the
  // owner may close its device next).
  std::atomic<int> writing{0};

  // One segment into a connection found in the table; false when it left
  // the table meanwhile.
  static bool InputTo(const std::shared_ptr<Conn>& c, const Segment& seg) {
    Conn::Lock lock(c->mu_, std::defer_lock);
    LockBriefly(lock);
    if (!c->in_table_) return false;
    if (c->tcb_->TakesOverTimeWait(c->s_->Now(), seg)) {
      // A new attempt on the 4-tuple of one in TIME-WAIT: the old one leaves
      // the table and the SYN goes on as a new attempt.
      c->tcb_->EndTimeWait();
      Settle(c, lock);
      return false;
    }
    // A reader about to read sends the ACK with its read: that spreads the
    // writes (and the peer's work they start) over the readers' threads.
    c->tcb_->SetReaderWaiting(DeliveryBehind() && (c->read_waiters_ > 0 || c->reader_spinning_));
    c->tcb_->SetAcksAtBatchEnd(Batching());
    c->tcb_->Input(c->s_->Now(), seg);
    bool owed = c->tcb_->AckOwedAtBatchEnd();
    Settle(c, lock);
    if (owed) OweAck(c);
    return true;
  }

  // The end of the delivering batch: the ACK the connection still owes.
  static void SendOwedAck(const std::shared_ptr<Conn>& c) {
    Conn::Lock lock(c->mu_, std::defer_lock);
    LockBriefly(lock);
    if (!c->in_table_) return;
    c->tcb_->EndAckBatch();
    Settle(c, lock);
  }

  // Under c's lock (released on return): builds and writes what the change
  // calls for, then wakes the waiters.
  static void Settle(const std::shared_ptr<Conn>& c, Conn::Lock& lock) {
    // The waiter woken wants mu_ at once: wake it once mu_ is free, or it
    // sleeps again on the mutex and costs a second wake-up.
    c->defer_wake_ = true;
    c->AfterChange();
    c->Emit(lock);
    c->defer_wake_ = false;
    bool wake = std::exchange(c->wake_pending_, false);
    lock.unlock();
    if (wake) Wake(c);
  }

  // Outside mu: tells the owner of a request given up for a newer one, and
  // aborts its handshake if Accept had begun it.
  void GiveUp(RequestTable::GivenUp& g);

  static void Wake(const std::shared_ptr<Conn>& c);
  static void OweAck(const std::shared_ptr<Conn>& c);
  static bool DeliveryBehind();
  static bool Batching();
};

namespace {

// Readers owed a wake-up by this thread's WakeBatch; the list keeps its
// capacity, so the steady state allocates nothing.
struct PendingWakes {
  bool batching = false;
  bool behind = false;
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::shared_ptr<Conn>> acks;  // owe an ACK at the batch's end
};
thread_local PendingWakes tls_wakes;

void AddOnce(std::vector<std::shared_ptr<Conn>>& list, const std::shared_ptr<Conn>& c) {
  if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
}

}  // namespace

void Shared::Wake(const std::shared_ptr<Conn>& c) {
  PendingWakes& w = tls_wakes;
  if (!w.batching) {
    c->cv_.notify_all();
    return;
  }
  // A reader's waiting is checked under its lock before it sleeps, so a
  // later notify still finds it; one that woke meanwhile rechecks and waits.
  AddOnce(w.conns, c);
}

void Shared::OweAck(const std::shared_ptr<Conn>& c) { AddOnce(tls_wakes.acks, c); }

bool Shared::DeliveryBehind() { return tls_wakes.behind; }

bool Shared::Batching() { return tls_wakes.batching; }

WakeBatch::WakeBatch() { tls_wakes.batching = true; }

void WakeBatch::SetBehind(bool behind) { tls_wakes.behind = behind; }

WakeBatch::~WakeBatch() {
  Flush();
  tls_wakes.batching = false;
  tls_wakes.behind = false;
  tls_wakes.conns.shrink_to_fit();
  tls_wakes.acks.shrink_to_fit();
}

void WakeBatch::Flush() {
  // ACKs first, so the readers they make ready are woken below. By index:
  // a write that comes back into the stack on this thread may owe more.
  auto& acks = tls_wakes.acks;
  for (size_t i = 0; i < acks.size(); ++i) {
    std::shared_ptr<Conn> c = acks[i];
    Shared::SendOwedAck(c);
  }
  acks.clear();
  for (auto& c : tls_wakes.conns) c->cv_.notify_all();
  tls_wakes.conns.clear();
}

namespace {

struct ConnSink final : SegmentSink {
  Shared* s;
  const FlowId* id;
  std::vector<OutPacket>* out;
  uint32_t mss = 0;
  void Send(const Segment& seg) override { s->Encode(*id, seg, *out, mss); }
  void SendFrom(const Segment& seg, const ByteQueue& q, size_t off, size_t n) override {
    s->Encode(*id, seg, *out, mss, &q, off, n);
  }
};

}  // namespace

// ---- Protocol

Protocol::Protocol(runtime::Clock& clock, NetworkWriter& writer, Config cfg, RequestLimits limits)
    : s_(std::make_shared<Shared>(clock, writer, cfg, limits)) {}

Protocol::~Protocol() { Close(); }

void Protocol::SetRequestHandler(RequestHandler fn) {
  std::lock_guard lock(s_->mu);
  s_->handler = std::move(fn);
}

const Stats& Protocol::stats() const { return s_->stats; }

void Protocol::Deliver(const Address& src, const Address& dst, std::span<const uint8_t> tcp, bool checksum_verified) {
  Shared& s = *s_;
  s.stats.segments_in.fetch_add(1, std::memory_order_relaxed);
  if (!checksum_verified && !ChecksumValid(tcp, PseudoSum(src.Span(), dst.Span(), static_cast<uint32_t>(tcp.size())))) {
    s.stats.bad_checksum.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto parsed = ParseSegment(tcp);
  if (!parsed.Ok()) {
    s.stats.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const Segment& seg = parsed.Value();
  if (DeliverToConnection(src, dst, seg)) return;
  RequestHandler handler;
  {
    std::lock_guard lock(s.mu);
    handler = s.handler;
  }
  if (handler && Forward(src, dst, seg, s.requests.Limits(), handler)) return;
  ResetStray(src, dst, seg);
}

bool Protocol::DeliverToConnection(const Address& src, const Address& dst, const Segment& seg) {
  Shared& s = *s_;
  if (s.closed.load(std::memory_order_acquire)) return true;  // swallowed: nothing answers any more
  FlowId id{dst, seg.dst_port, src, seg.src_port};
  auto c = s.Find(id);
  return c && Shared::InputTo(c, seg);
}

bool Protocol::Forward(const Address& src, const Address& dst, const Segment& seg, const RequestLimits& limits,
                       const RequestHandler& fn) {
  Shared& s = *s_;
  FlowId id{dst, seg.dst_port, src, seg.src_port};
  bool fresh = false;
  uint64_t gen = 0;
  std::optional<RequestTable::GivenUp> given_up;
  std::shared_ptr<Conn> accepted;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return true;
    // A request is accepted under this mutex: a connection found now was
    // accepted since the caller looked.
    if ((accepted = s.Find(id))) {
    } else if (seg.Has(kSyn) && !seg.Has(kAck) && !seg.Has(kRst) && !seg.Has(kFin)) {
      if (s.requests.OnSyn(id, seg, limits, &gen, &given_up) == RequestTable::Verdict::kNew) {
        fresh = true;
      } else {
        s.stats.syns_ignored.fetch_add(1, std::memory_order_relaxed);
      }
    } else {
      // Only SYNs are the forwarder's: any other segment, one of an
      // undecided attempt included, matches nothing and is reset.
      return false;
    }
  }
  if (accepted) return Shared::InputTo(accepted, seg);
  if (given_up) s.GiveUp(*given_up);
  if (fresh) fn(PendingRequest(s_, id, gen));
  return true;
}

void Shared::GiveUp(RequestTable::GivenUp& g) {
  stats.requests_given_up.fetch_add(1, std::memory_order_relaxed);
  if (g.accepting) {
    // The endpoint Accept built for it is the one in the table: while the
    // request was pending, no other could take its place.
    if (auto c = Find(g.id)) {
      Conn::Lock lock(c->mu_);
      if (!c->tcb_->Established() && c->tcb_->state() != State::kClosed) {
        c->tcb_->Abort();
        c->AfterChange();
        c->Emit(lock);
      }
    }
  }
  if (g.on_give_up) g.on_give_up();
}

void Protocol::ResetStray(const Address& src, const Address& dst, const Segment& seg) {
  Shared& s = *s_;
  FlowId id{dst, seg.dst_port, src, seg.src_port};
  std::vector<OutPacket> out;
  if (auto rst = ResetFor(seg)) s.Encode(id, *rst, out);
  s.Flush(out);
}

void Protocol::DriveTimers(std::function<void(runtime::MonoTime)> fn) { s_->on_deadline = std::move(fn); }

std::optional<runtime::MonoTime> Protocol::Poll(runtime::MonoTime now) {
  Shared& s = *s_;
  // One poller at a time; its list keeps its capacity.
  std::lock_guard poll_lock(s.poll_mu);
  std::vector<std::shared_ptr<Conn>>& due = s.due;
  {
    std::lock_guard lock(s.timers_mu);
    while (!s.timers.empty() && s.timers.begin()->first <= now.time_since_epoch()) {
      // An entry still queued means its connection has not passed the
      // erase in its destructor: the pointer is good. The node goes back to
      // its connection for the next arming (no allocation).
      auto node = s.timers.extract(s.timers.begin());
      Conn* c = node.mapped().second;
      c->has_entry_ = false;
      c->entry_at_.store(std::numeric_limits<Time::rep>::max(), std::memory_order_relaxed);
      if (auto strong = node.mapped().first.lock()) due.push_back(std::move(strong));
      c->timer_node_ = std::move(node);
    }
  }
  for (auto& c : due) {
    Conn::Lock lock(c->mu_);
    c->AfterChange();  // re-arms
    c->Emit(lock);
  }
  due.clear();
  std::lock_guard lock(s.timers_mu);
  if (s.timers.empty()) return std::nullopt;
  return runtime::MonoTime(s.timers.begin()->first);
}

void Protocol::Close() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    s_->handler = nullptr;
    s_->requests.Clear();
    for (auto& b : s_->buckets) {
      std::lock_guard bl(b.mu);
      for (auto& [id, c] : b.conns) conns.push_back(c);
      b.conns.clear();
    }
  }
  for (auto& c : conns) {
    Conn::Lock lock(c->mu_);
    c->in_table_ = false;
    c->closed_ = true;
    c->tcb_->Abort();
    c->AfterChange();
    c->Emit(lock);
  }
  while (s_->writing.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

std::vector<std::shared_ptr<Conn>> Protocol::Endpoints() {
  std::vector<std::shared_ptr<Conn>> r;
  for (auto& b : s_->buckets) {
    std::lock_guard lock(b.mu);
    for (auto& [id, c] : b.conns) r.push_back(c);
  }
  return r;
}

size_t Protocol::PendingRequests() {
  std::lock_guard lock(s_->mu);
  return s_->requests.InFlight();
}

Result<std::shared_ptr<Conn>> Protocol::Connect(const runtime::Context& ctx, const FlowId& id, const Config& cfg,
                                                const Keepalive& keepalive) {
  Shared& s = *s_;
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return exceptions::ErrNetClosed();
    Shared::Bucket& b = s.BucketOf(id);
    std::lock_guard bl(b.mu);
    if (b.conns.count(id)) return exceptions::Errno(EADDRINUSE);
    conn = std::make_shared<Conn>(s_, id, Tcb::Connect(cfg, id.local_port, id.remote_port, s.Iss(id), s.Now()));
    b.conns[id] = conn;
  }
  Conn::Lock lock(conn->mu_);
  conn->AfterChange();  // the SYN
  conn->Emit(lock);
  lock.unlock();
  std::weak_ptr<Conn> weak = conn;
  runtime::Signal::CallbackId cb = ctx.Done().OnFire([weak] {
    if (auto c = weak.lock()) {
      std::lock_guard l(c->mu_);
      c->cv_.notify_all();
    }
  });
  lock.lock();
  while (!conn->tcb_->Established() && conn->tcb_->state() != State::kClosed && !ctx.Done().Fired() &&
         !s.closed.load(std::memory_order_acquire))
    conn->Wait(lock, conn->hs_waiters_);
  Error err;
  if (conn->tcb_->Established()) {
    if (keepalive.enabled) {
      conn->tcb_->SetKeepalive(keepalive, s.Now());
      conn->AfterChange();
    }
  } else {
    err = conn->tcb_->error();
    if (!err) err = s.closed ? exceptions::ErrNetClosed() : ctx.Err();
    if (!err) err = exceptions::ErrNetClosed();
    if (conn->tcb_->state() != State::kClosed) conn->tcb_->Abort();
    conn->closed_ = true;
    conn->AfterChange();
  }
  conn->Emit(lock);
  lock.unlock();
  if (cb) ctx.Done().RemoveCallback(cb);
  if (err) return err;
  return conn;
}

// ---- PendingRequest

Result<std::shared_ptr<Conn>> PendingRequest::Accept(const runtime::Context& ctx, const Keepalive& keepalive) {
  Config cfg = s_->cfg;
  if (!id_.local.Is4()) cfg.mss = static_cast<uint16_t>(cfg.mss - 20);  // the larger IPv6 header
  return Accept(ctx, cfg, keepalive);
}

bool PendingRequest::Pending() const {
  std::lock_guard lock(s_->mu);
  return s_->requests.Pending(id_, gen_);
}

void PendingRequest::OnGiveUp(std::function<void()> fn) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed || s_->requests.OnGiveUp(id_, gen_, fn)) return;
  }
  fn();  // given up (or completed) already
}

Result<std::shared_ptr<Conn>> PendingRequest::Accept(const runtime::Context& ctx, const Config& cfg,
                                                     const Keepalive& keepalive) {
  Shared& s = *s_;
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(s.mu);
    auto syn = s.requests.Syn(id_, gen_);
    if (s.closed || !syn || s.Find(id_)) return exceptions::ErrNetClosed();
    conn = std::make_shared<Conn>(s_, id_, Tcb::Accept(cfg, *syn, s.Iss(id_), s.Now()));
    Shared::Bucket& b = s.BucketOf(id_);
    std::lock_guard bl(b.mu);
    b.conns[id_] = conn;
    s.requests.SetAccepting(id_, gen_);
  }
  Conn::Lock lock(conn->mu_);
  conn->AfterChange();  // the SYN-ACK
  conn->Emit(lock);
  lock.unlock();
  std::weak_ptr<Conn> weak = conn;
  auto wake = [weak] {
    if (auto c = weak.lock()) {
      std::lock_guard l(c->mu_);
      c->cv_.notify_all();
    }
  };
  runtime::Signal::CallbackId cb = ctx.Done().OnFire(wake);
  lock.lock();
  while (!conn->tcb_->Established() && conn->tcb_->state() != State::kClosed && !ctx.Done().Fired() &&
         !s.closed.load(std::memory_order_acquire))
    conn->Wait(lock, conn->hs_waiters_);
  Error err;
  bool established = conn->tcb_->Established();
  bool peer_refused = false;
  if (established) {
    if (keepalive.enabled) {
      conn->tcb_->SetKeepalive(keepalive, s.Now());
      conn->AfterChange();
    }
  } else {
    err = conn->tcb_->error();
    if (!err) err = s.closed ? exceptions::ErrNetClosed() : ctx.Err();
    if (!err) err = exceptions::ErrNetClosed();
    if (conn->tcb_->state() != State::kClosed) {
      conn->tcb_->Abort();
    } else {
      peer_refused = true;
    }
    conn->closed_ = true;
    conn->AfterChange();
  }
  conn->Emit(lock);
  lock.unlock();
  if (cb) ctx.Done().RemoveCallback(cb);
  std::vector<OutPacket> out;
  {
    std::lock_guard l(s.mu);
    // A handshake the peer ended gets the reset the request would have had.
    if (auto rst = s.requests.Complete(id_, gen_, peer_refused)) s.Encode(id_, *rst, out);
  }
  s.Flush(out);
  if (err) return err;
  return conn;
}

void PendingRequest::Refuse(bool reset) {
  std::vector<OutPacket> out;
  {
    std::lock_guard lock(s_->mu);
    if (auto rst = s_->requests.Complete(id_, gen_, reset)) s_->Encode(id_, *rst, out);
  }
  s_->Flush(out);
}

// ---- Conn

Conn::Conn(std::shared_ptr<Shared> s, FlowId id, std::unique_ptr<Tcb> tcb)
    : s_(std::move(s)), id_(id), tcb_(std::move(tcb)), path_(s_->writer.NewPath(id_.local, id_.remote)) {}

Conn::~Conn() {
  for (runtime::TimerId t : {timer_, read_deadline_timer_, write_deadline_timer_}) {
    if (t) s_->clock.Cancel(t);
  }
  std::lock_guard lock(s_->timers_mu);
  if (has_entry_) s_->timers.erase(timer_entry_);
}

void Conn::AfterChange() {
  ConnSink sink;
  sink.s = s_.get();
  sink.id = &id_;
  sink.out = &out_;
  sink.mss = tcb_->send_mss();
  tcb_->Poll(s_->Now(), sink);
  ArmTimer();
  WakeIfReady();
  if (tcb_->state() == State::kClosed && in_table_) {
    in_table_ = false;
    Shared::Bucket& b = s_->BucketOf(id_);
    std::lock_guard lock(b.mu);
    auto it = b.conns.find(id_);
    if (it != b.conns.end() && it->second.get() == this) b.conns.erase(it);  // callers hold a reference
  }
}

void Conn::Emit(Lock& lock) {
  // The thread writing now takes ours after its own; wait until it has, so
  // a caller's segments are out when it returns (a close before its device
  // goes). A write that comes back into this connection on the writing
  // thread leaves its segments to the loop below.
  if (emitting_ && emitter_ == std::this_thread::get_id()) return;
  // Nothing of ours to wait for: what the caller built is in out_ (it held
  // mu_ since). A delivering task whose segment built nothing then goes on
  // with the next packet instead of waiting out a reader's write.
  if (out_.empty()) return;
  while (emitting_) {
    ++emit_waiters_;
    emit_cv_.wait(lock);
    --emit_waiters_;
  }
  if (out_.empty()) return;
  emitting_ = true;
  emitter_ = std::this_thread::get_id();
  // Two lists in turn, kept with their capacity: no allocation per batch.
  while (!out_.empty()) {
    batch_.swap(out_);
    lock.unlock();
    s_->Flush(batch_, path_.get());
    // The writes are done with the send queue's chunks: each packet in
    // pieces held this connection's queue once; the holds go back under mu_.
    const ByteQueue* held = nullptr;
    int holds = 0;
    for (auto& p : batch_) {
      if (!p.held) continue;
      held = p.held;
      ++holds;
    }
    batch_.clear();  // bytes the writer did not take go back to the pool
    lock.lock();
    for (; holds > 0; --holds) held->Release();
  }
  emitting_ = false;
  if (emit_waiters_) emit_cv_.notify_all();
}

void Conn::Wait(Lock& lock, int& counter) {
  ++counter;
  cv_.wait(lock);
  --counter;
}

void Conn::WakeIfReady() {
  changes_.fetch_add(1, std::memory_order_release);
  // Waking costs a context switch per segment otherwise: wake only a waiter
  // whose wait can end. Writers wait for a quarter of the buffer.
  bool ended = tcb_->state() == State::kClosed || tcb_->error();
  bool writer_ready = ended || tcb_->SendSpace() >= tcb_->SendBufLimit() / 4 || tcb_->BufferedOut() == 0 ||
                      (tcb_->Writable() && tcb_->SendSpace() == 0);  // shut down: Send fails
  bool wake = (read_waiters_ && tcb_->Readable()) || (write_waiters_ && writer_ready) ||
              (hs_waiters_ && (tcb_->Established() || ended));
  if (!wake) return;
  if (defer_wake_) {
    wake_pending_ = true;
  } else {
    cv_.notify_all();
  }
}

void Conn::ArmTimer() {
  std::optional<Time> at = tcb_->PollAt();
  if (!at) return;  // a pending timer that finds nothing to do is harmless
  if (s_->on_deadline) {
    // An entry at or before this deadline stays (as below). Should the
    // poller have taken it out meanwhile, it re-arms this connection under
    // mu_, after us.
    if (entry_at_.load(std::memory_order_relaxed) <= at->count()) return;
    {
      // An earlier entry stays, as below.
      std::lock_guard lock(s_->timers_mu);
      if (has_entry_) {
        if (timer_entry_->first <= *at) return;
        timer_node_ = s_->timers.extract(timer_entry_);
      }
      if (timer_node_.empty()) {
        timer_entry_ = s_->timers.emplace(*at, std::make_pair(weak_from_this(), this));  // the first arming
      } else {
        // The connection's one node moves in the queue: no allocation.
        timer_node_.key() = *at;
        timer_entry_ = s_->timers.insert(std::move(timer_node_));
      }
      has_entry_ = true;
      entry_at_.store(at->count(), std::memory_order_relaxed);
    }
    s_->on_deadline(runtime::MonoTime(*at));
    return;
  }
  // A later deadline keeps the earlier timer: it re-arms when it fires, so
  // the timer service is not churned on every acknowledgement.
  if (timer_ && timer_at_ && *timer_at_ <= *at) return;
  if (timer_) s_->clock.Cancel(timer_);
  std::weak_ptr<Conn> weak = weak_from_this();
  timer_at_ = at;
  timer_ = s_->clock.Schedule(runtime::MonoTime(*at), [weak] {
    if (auto c = weak.lock()) c->OnTimer();
  });
}

void Conn::OnTimer() {
  Lock lock(mu_);
  timer_ = 0;
  timer_at_.reset();
  AfterChange();
  Emit(lock);
}

void Conn::MoveDeadline(runtime::MonoTime t, runtime::TimerId& timer) {
  cv_.notify_all();
  if (timer) s_->clock.Cancel(timer);
  timer = 0;
  if (IsZero(t)) return;
  std::weak_ptr<Conn> weak = weak_from_this();
  // A fired entry's id stays until the next move; cancelling it then is a no-op.
  timer = s_->clock.Schedule(t, [weak] {
    if (auto c = weak.lock()) {
      std::lock_guard lock(c->mu_);
      c->cv_.notify_all();
    }
  });
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  return ReadPieces(buf.size(), [](void* ctx, std::span<const std::span<const uint8_t>> pieces) -> size_t {
    uint8_t* dst = static_cast<uint8_t*>(ctx);
    size_t n = 0;
    for (auto p : pieces) {
      std::memcpy(dst + n, p.data(), p.size());
      n += p.size();
    }
    return n;
  }, buf.data());
}

Result<size_t> Conn::ReadPieces(size_t max, TakePieces take, void* ctx) {
  std::lock_guard one_reader(read_mu_);
  Lock lock(mu_, std::defer_lock);
  LockBriefly(lock);
  bool spun = false;
  for (;;) {
    if (closed_) return exceptions::ErrNetClosed();
    if (!IsZero(read_deadline_) && s_->clock.Now() >= read_deadline_) return exceptions::ErrIOTimeout();
    if (max > 0 && tcb_->BufferedIn() > 0) {
      // The pieces are taken without mu_: the delivering task appends meanwhile.
      std::array<std::span<const uint8_t>, kReadPieces> pieces;
      size_t k = tcb_->PeekRecv(max, pieces);
      lock.unlock();
      size_t offered = 0;
      for (size_t i = 0; i < k; ++i) offered += pieces[i].size();
      size_t n = std::min(take(ctx, std::span(pieces.data(), k)), offered);
      LockBriefly(lock);
      tcb_->ConsumeRecv(n);
      if (closed_) return exceptions::ErrNetClosed();
      streaming_ = true;
      size_t built = out_.size();
      AfterChange();  // may open the window
      // Usually nothing to send: then no need to wait for a write of the
      // delivering task's in progress.
      if (out_.size() != built) Emit(lock);
      return n;
    }
    auto n = tcb_->Recv({});
    if (!n.Ok()) return n.Err();
    if (max == 0) return size_t{0};
    if (tcb_->Readable()) {
      if (tcb_->error()) return tcb_->error();
      return exceptions::ErrEOF();
    }
    if (!spun) {
      spun = true;
      if (SpinForChange(lock)) continue;
    }
    Wait(lock, read_waiters_);
  }
}

bool Conn::SpinForChange(Lock& lock) {
  if (!streaming_) return false;
  // Spins that keep failing (segments further apart than the spin) only
  // burn a core the delivering tasks want: skip them, but try again now
  // and then in case the stream sped up.
  if (!spin_credit_.ShouldSpin()) return false;
  uint64_t seen = changes_.load(std::memory_order_acquire);
  reader_spinning_ = true;
  lock.unlock();
  auto until = std::chrono::steady_clock::now() + kReadSpin;
  for (int i = 0; changes_.load(std::memory_order_acquire) == seen; ++i) {
    runtime::CpuRelax();
    if (i % 64 == 63 && std::chrono::steady_clock::now() >= until) break;
  }
  LockBriefly(lock);
  reader_spinning_ = false;
  if (changes_.load(std::memory_order_relaxed) != seen) {
    spin_credit_.Paid();
    return true;
  }
  spin_credit_.Wasted();
  streaming_ = false;  // quiet: the next wait sleeps at once
  return false;
}

Error Conn::WaitReadable() {
  Lock lock(mu_);
  for (;;) {
    if (closed_) return exceptions::ErrNetClosed();
    if (!IsZero(read_deadline_) && s_->clock.Now() >= read_deadline_) return exceptions::ErrIOTimeout();
    if (tcb_->Readable()) return {};
    Wait(lock, read_waiters_);
  }
}

WriteResult Conn::Write(std::span<const uint8_t> data) {
  Lock lock(mu_);
  size_t total = 0;
  for (;;) {
    // Bytes queued before the stop are in the stream: they count.
    if (closed_) return {total, exceptions::ErrNetClosed()};
    if (!IsZero(write_deadline_) && s_->clock.Now() >= write_deadline_) return {total, exceptions::ErrIOTimeout()};
    auto n = tcb_->Send(data.subspan(total));
    if (!n.Ok()) return {total, n.Err()};
    total += n.Value();
    if (n.Value() > 0) {
      AfterChange();
      Emit(lock);
    }
    if (total == data.size()) return {total, {}};
    if (n.Value() == 0) Wait(lock, write_waiters_);
  }
}

Error Conn::SetDeadline(runtime::MonoTime t) {
  std::lock_guard lock(mu_);
  read_deadline_ = write_deadline_ = t;
  MoveDeadline(t, read_deadline_timer_);
  MoveDeadline(t, write_deadline_timer_);
  return {};
}

Error Conn::SetReadDeadline(runtime::MonoTime t) {
  std::lock_guard lock(mu_);
  read_deadline_ = t;
  MoveDeadline(t, read_deadline_timer_);
  return {};
}

Error Conn::SetWriteDeadline(runtime::MonoTime t) {
  std::lock_guard lock(mu_);
  write_deadline_ = t;
  MoveDeadline(t, write_deadline_timer_);
  return {};
}

Error Conn::CloseRead() {
  Lock lock(mu_);
  tcb_->ShutdownRead();
  AfterChange();
  Emit(lock);
  return {};
}

Error Conn::CloseWrite() {
  Lock lock(mu_);
  tcb_->ShutdownWrite();
  AfterChange();
  Emit(lock);
  return {};
}

Error Conn::Close() {
  Lock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  tcb_->Close();
  AfterChange();
  Emit(lock);
  return {};
}

void Conn::Abort() {
  Lock lock(mu_);
  closed_ = true;
  tcb_->Abort();
  AfterChange();
  Emit(lock);
}

void Conn::SetKeepalive(const Keepalive& k) {
  Lock lock(mu_);
  tcb_->SetKeepalive(k, s_->Now());
  AfterChange();
  Emit(lock);
}

State Conn::state() {
  std::lock_guard lock(mu_);
  return tcb_->state();
}

size_t Conn::Allocated() {
  std::lock_guard lock(mu_);
  return tcb_->Allocated();
}

}  // namespace velkor::tun::stack::tcp
