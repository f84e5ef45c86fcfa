// The driver: connection table, request table, timers and blocking calls
// over the control blocks. See protocol.h for the locking rules.
#include "tun/stack/tcp/protocol.h"

#include "common/exceptions/exceptions.h"
#include "tun/stack/tcp/isn.h"

namespace velkor::tun::stack::tcp {

namespace exceptions = common::exceptions;

struct Shared : std::enable_shared_from_this<Shared> {
  Shared(runtime::Clock& c, NetworkWriter& w, Config cf, size_t limit)
      : clock(c), writer(w), cfg(cf), requests(limit) {}

  runtime::Clock& clock;
  NetworkWriter& writer;
  const Config cfg;
  const IsnSource isn;
  Stats stats;

  std::mutex mu;
  std::unordered_map<FlowId, std::shared_ptr<Conn>, FlowIdHash> conns;
  RequestTable requests;
  Protocol::RequestHandler handler;
  bool closed = false;

  Time Now() { return clock.Now().time_since_epoch(); }

  Seq Iss(const FlowId& id) { return isn.Next(id, Now()); }

  void Encode(const FlowId& id, const Segment& seg, std::vector<OutPacket>& out, uint32_t mss = 0) {
    OutPacket p{id.local, id.remote, std::vector<uint8_t>(seg.WireLen())};
    if (mss && seg.payload.size() > mss) p.gso_size = static_cast<uint16_t>(mss);
    EncodeSegment(seg, p.bytes);
    SetChecksum(p.bytes, PseudoSum(id.local.Span(), id.remote.Span(), static_cast<uint32_t>(p.bytes.size())));
    if (seg.Has(kRst)) stats.resets_sent.fetch_add(1, std::memory_order_relaxed);
    out.push_back(std::move(p));
  }

  void Flush(std::vector<OutPacket>& out) {
    for (auto& p : out) {
      writer.WriteSegment(p.src, p.dst, p.bytes, p.gso_size);
      stats.segments_out.fetch_add(1, std::memory_order_relaxed);
    }
    out.clear();
  }

  // A segment of a connection in the table, with mu held; false when none
  // has id.
  bool InputToConn(const FlowId& id, const Segment& seg, std::vector<OutPacket>& out) {
    auto it = conns.find(id);
    if (it == conns.end()) return false;
    std::shared_ptr<Conn> c = it->second;
    c->tcb_->Input(Now(), seg);
    c->AfterChange(out);
    return true;
  }

  void FlushLocked(std::unique_lock<std::mutex>& lock, std::vector<OutPacket>& out) {
    if (out.empty()) return;
    lock.unlock();
    Flush(out);
    lock.lock();
  }
};

namespace {

struct ConnSink final : SegmentSink {
  Shared* s;
  const FlowId* id;
  std::vector<OutPacket>* out;
  uint32_t mss = 0;
  void Send(const Segment& seg) override { s->Encode(*id, seg, *out, mss); }
};

bool IsZero(runtime::MonoTime t) { return t.time_since_epoch().count() == 0; }

}  // namespace

// ---- Protocol

Protocol::Protocol(runtime::Clock& clock, NetworkWriter& writer, Config cfg, size_t max_in_flight)
    : s_(std::make_shared<Shared>(clock, writer, cfg, max_in_flight)) {}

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
  if (handler && Forward(src, dst, seg, s.requests.Limit(), handler)) return;
  ResetStray(src, dst, seg);
}

bool Protocol::DeliverToConnection(const Address& src, const Address& dst, const Segment& seg) {
  Shared& s = *s_;
  FlowId id{dst, seg.dst_port, src, seg.src_port};
  std::vector<OutPacket> out;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return true;  // swallowed: nothing answers any more
    if (!s.InputToConn(id, seg, out)) return false;
  }
  s.Flush(out);
  return true;
}

bool Protocol::Forward(const Address& src, const Address& dst, const Segment& seg, size_t limit,
                       const RequestHandler& fn) {
  Shared& s = *s_;
  FlowId id{dst, seg.dst_port, src, seg.src_port};
  std::vector<OutPacket> out;
  bool fresh = false;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return true;
    if (s.InputToConn(id, seg, out)) {
      // Accepted since the caller looked.
    } else if (seg.Has(kSyn) && !seg.Has(kAck) && !seg.Has(kRst) && !seg.Has(kFin)) {
      if (s.requests.OnSyn(id, seg, limit) == RequestTable::Verdict::kNew) {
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
  s.Flush(out);
  if (fresh) fn(PendingRequest(s_, id));
  return true;
}

void Protocol::ResetStray(const Address& src, const Address& dst, const Segment& seg) {
  Shared& s = *s_;
  FlowId id{dst, seg.dst_port, src, seg.src_port};
  std::vector<OutPacket> out;
  if (auto rst = ResetFor(seg)) s.Encode(id, *rst, out);
  s.Flush(out);
}

void Protocol::Close() {
  std::vector<OutPacket> out;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    s_->handler = nullptr;
    s_->requests.Clear();
    for (auto& [id, c] : s_->conns) conns.push_back(c);
    for (auto& c : conns) {
      c->closed_ = true;
      c->tcb_->Abort();
      c->AfterChange(out);
    }
    s_->conns.clear();
  }
  s_->Flush(out);
}

std::vector<std::shared_ptr<Conn>> Protocol::Endpoints() {
  std::lock_guard lock(s_->mu);
  std::vector<std::shared_ptr<Conn>> r;
  for (auto& [id, c] : s_->conns) r.push_back(c);
  return r;
}

size_t Protocol::PendingRequests() {
  std::lock_guard lock(s_->mu);
  return s_->requests.InFlight();
}

// ---- PendingRequest

Result<std::shared_ptr<Conn>> PendingRequest::Accept(const runtime::Context& ctx, const Keepalive& keepalive) {
  Config cfg = s_->cfg;
  if (!id_.local.Is4()) cfg.mss = static_cast<uint16_t>(cfg.mss - 20);  // the larger IPv6 header
  return Accept(ctx, cfg, keepalive);
}

bool PendingRequest::Pending() const {
  std::lock_guard lock(s_->mu);
  return s_->requests.Pending(id_);
}

Result<std::shared_ptr<Conn>> PendingRequest::Accept(const runtime::Context& ctx, const Config& cfg,
                                                     const Keepalive& keepalive) {
  Shared& s = *s_;
  std::shared_ptr<Conn> conn;
  std::vector<OutPacket> out;
  {
    std::lock_guard lock(s.mu);
    auto syn = s.requests.Syn(id_);
    if (s.closed || !syn || s.conns.count(id_)) return exceptions::ErrNetClosed();
    conn = std::make_shared<Conn>(s_, id_, Tcb::Accept(cfg, *syn, s.Iss(id_), s.Now()));
    s.conns[id_] = conn;
    conn->AfterChange(out);  // the SYN-ACK
  }
  s.Flush(out);
  std::weak_ptr<Conn> weak = conn;
  auto wake = [&s, weak] {
    if (auto c = weak.lock()) {
      std::lock_guard lock(s.mu);
      c->cv_.notify_all();
    }
  };
  runtime::Signal::CallbackId cb = ctx.Done().OnFire(wake);
  std::unique_lock lock(s.mu);
  while (!conn->tcb_->Established() && conn->tcb_->state() != State::kClosed && !ctx.Done().Fired() && !s.closed)
    conn->Wait(lock, conn->hs_waiters_);
  Error err;
  if (conn->tcb_->Established()) {
    s.requests.Complete(id_, false);
    if (keepalive.enabled) {
      conn->tcb_->SetKeepalive(keepalive, s.Now());
      conn->AfterChange(out);
    }
  } else {
    err = conn->tcb_->error();
    if (!err) err = s.closed ? exceptions::ErrNetClosed() : ctx.Err();
    if (!err) err = exceptions::ErrNetClosed();
    if (conn->tcb_->state() != State::kClosed) {
      conn->tcb_->Abort();
      s.requests.Complete(id_, false);
    } else if (auto rst = s.requests.Complete(id_, true)) {
      s.Encode(id_, *rst, out);
    }
    conn->closed_ = true;
    conn->AfterChange(out);
  }
  lock.unlock();
  if (cb) ctx.Done().RemoveCallback(cb);
  s.Flush(out);
  if (err) return err;
  return conn;
}

void PendingRequest::Refuse(bool reset) {
  std::vector<OutPacket> out;
  {
    std::lock_guard lock(s_->mu);
    if (auto rst = s_->requests.Complete(id_, reset)) s_->Encode(id_, *rst, out);
  }
  s_->Flush(out);
}

// ---- Conn

Conn::Conn(std::shared_ptr<Shared> s, FlowId id, std::unique_ptr<Tcb> tcb)
    : s_(std::move(s)), id_(id), tcb_(std::move(tcb)) {}

Conn::~Conn() {
  for (runtime::TimerId t : {timer_, read_deadline_timer_, write_deadline_timer_}) {
    if (t) s_->clock.Cancel(t);
  }
}

void Conn::AfterChange(std::vector<OutPacket>& out) {
  ConnSink sink;
  sink.s = s_.get();
  sink.id = &id_;
  sink.out = &out;
  sink.mss = tcb_->send_mss();
  tcb_->Poll(s_->Now(), sink);
  ArmTimer();
  WakeIfReady();
  if (tcb_->state() == State::kClosed && in_table_) {
    in_table_ = false;
    auto it = s_->conns.find(id_);
    if (it != s_->conns.end() && it->second.get() == this) s_->conns.erase(it);  // callers hold a reference
  }
}

void Conn::Wait(std::unique_lock<std::mutex>& lock, int& counter) {
  ++counter;
  cv_.wait(lock);
  --counter;
}

void Conn::WakeIfReady() {
  // Waking costs a context switch per segment otherwise: wake only a waiter
  // whose wait can end. Writers wait for a quarter of the buffer.
  bool ended = tcb_->state() == State::kClosed || tcb_->error();
  bool writer_ready = ended || tcb_->SendSpace() >= tcb_->SendBufLimit() / 4 || tcb_->BufferedOut() == 0 ||
                      (tcb_->Writable() && tcb_->SendSpace() == 0);  // shut down: Send fails
  bool wake = (read_waiters_ && tcb_->Readable()) || (write_waiters_ && writer_ready) ||
              (hs_waiters_ && (tcb_->Established() || ended));
  if (wake) cv_.notify_all();
}

void Conn::ArmTimer() {
  std::optional<Time> at = tcb_->PollAt();
  if (!at) return;  // a pending timer that finds nothing to do is harmless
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
  std::vector<OutPacket> out;
  {
    std::lock_guard lock(s_->mu);
    timer_ = 0;
    timer_at_.reset();
    AfterChange(out);
  }
  s_->Flush(out);
}

void Conn::MoveDeadline(runtime::MonoTime t, runtime::TimerId& timer) {
  cv_.notify_all();
  if (timer) s_->clock.Cancel(timer);
  timer = 0;
  if (IsZero(t)) return;
  std::weak_ptr<Conn> weak = weak_from_this();
  Shared* s = s_.get();
  // A fired entry's id stays until the next move; cancelling it then is a no-op.
  timer = s_->clock.Schedule(t, [weak, s] {
    if (auto c = weak.lock()) {
      std::lock_guard lock(s->mu);
      c->cv_.notify_all();
    }
  });
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  std::vector<OutPacket> out;
  std::unique_lock lock(s_->mu);
  for (;;) {
    if (closed_) return exceptions::ErrNetClosed();
    if (!IsZero(read_deadline_) && s_->clock.Now() >= read_deadline_) return exceptions::ErrIOTimeout();
    auto n = tcb_->Recv(buf);
    if (!n.Ok()) return n.Err();
    if (n.Value() > 0) {
      AfterChange(out);  // may open the window
      lock.unlock();
      s_->Flush(out);
      return n;
    }
    if (buf.empty()) return size_t{0};
    if (tcb_->Readable()) {
      if (tcb_->error()) return tcb_->error();
      return exceptions::ErrEOF();
    }
    Wait(lock, read_waiters_);
  }
}

Error Conn::WaitReadable() {
  std::unique_lock lock(s_->mu);
  for (;;) {
    if (closed_) return exceptions::ErrNetClosed();
    if (!IsZero(read_deadline_) && s_->clock.Now() >= read_deadline_) return exceptions::ErrIOTimeout();
    if (tcb_->Readable()) return {};
    Wait(lock, read_waiters_);
  }
}

WriteResult Conn::Write(std::span<const uint8_t> data) {
  std::vector<OutPacket> out;
  std::unique_lock lock(s_->mu);
  size_t total = 0;
  for (;;) {
    // Bytes queued before the stop are in the stream: they count.
    if (closed_) return {total, exceptions::ErrNetClosed()};
    if (!IsZero(write_deadline_) && s_->clock.Now() >= write_deadline_) return {total, exceptions::ErrIOTimeout()};
    auto n = tcb_->Send(data.subspan(total));
    if (!n.Ok()) return {total, n.Err()};
    total += n.Value();
    if (n.Value() > 0) {
      AfterChange(out);
      s_->FlushLocked(lock, out);
    }
    if (total == data.size()) return {total, {}};
    if (n.Value() == 0) Wait(lock, write_waiters_);
  }
}

Error Conn::SetDeadline(runtime::MonoTime t) {
  std::lock_guard lock(s_->mu);
  read_deadline_ = write_deadline_ = t;
  MoveDeadline(t, read_deadline_timer_);
  MoveDeadline(t, write_deadline_timer_);
  return {};
}

Error Conn::SetReadDeadline(runtime::MonoTime t) {
  std::lock_guard lock(s_->mu);
  read_deadline_ = t;
  MoveDeadline(t, read_deadline_timer_);
  return {};
}

Error Conn::SetWriteDeadline(runtime::MonoTime t) {
  std::lock_guard lock(s_->mu);
  write_deadline_ = t;
  MoveDeadline(t, write_deadline_timer_);
  return {};
}

Error Conn::CloseRead() {
  std::vector<OutPacket> out;
  {
    std::lock_guard lock(s_->mu);
    tcb_->ShutdownRead();
    AfterChange(out);
  }
  s_->Flush(out);
  return {};
}

Error Conn::CloseWrite() {
  std::vector<OutPacket> out;
  {
    std::lock_guard lock(s_->mu);
    tcb_->ShutdownWrite();
    AfterChange(out);
  }
  s_->Flush(out);
  return {};
}

Error Conn::Close() {
  std::vector<OutPacket> out;
  {
    std::lock_guard lock(s_->mu);
    if (closed_) return {};
    closed_ = true;
    tcb_->Close();
    AfterChange(out);
  }
  s_->Flush(out);
  return {};
}

void Conn::Abort() {
  std::vector<OutPacket> out;
  {
    std::lock_guard lock(s_->mu);
    closed_ = true;
    tcb_->Abort();
    AfterChange(out);
  }
  s_->Flush(out);
}

void Conn::SetKeepalive(const Keepalive& k) {
  std::vector<OutPacket> out;
  {
    std::lock_guard lock(s_->mu);
    tcb_->SetKeepalive(k, s_->Now());
    AfterChange(out);
  }
  s_->Flush(out);
}

State Conn::state() {
  std::lock_guard lock(s_->mu);
  return tcb_->state();
}

size_t Conn::Allocated() {
  std::lock_guard lock(s_->mu);
  return tcb_->Allocated();
}

}  // namespace velkor::tun::stack::tcp
