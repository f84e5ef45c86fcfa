// The listener's read task, accepting and its settings.
#include "transport/vrn/listener.h"

#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "transport/vrn/cipher/framing.h"
#include "transport/vrn/fec/frame.h"
#include "transport/vrn/snmp.h"
#include "transport/vrn/sockopt.h"

namespace velkor::transport::vrn {

namespace exceptions = common::exceptions;

namespace {

int64_t MonoNanos(runtime::MonoTime t) { return t.time_since_epoch().count(); }

// The conversation a new peer's first opened datagram names: after the FEC
// header for data and out-of-band frames, at the front of plain segments.
// A parity frame names none. data holds at least 12 bytes.
std::optional<uint32_t> ConvOf(common::io::ConstBytes data) {
  // A plain segment has its command byte at this offset, so a push (81) matches no FEC type and
  // takes the default branch.
  switch (fec::LoadU16(data.data() + 4)) {
    case fec::kTypeData:
    case fec::kTypeOOB:
      return fec::LoadU32(data.data() + fec::kFrameHeaderSizePlus2);
    case fec::kTypeParity:
      return std::nullopt;
    default:
      return fec::LoadU32(data.data());
  }
}

}  // namespace

// clock_ is a reference, so a clock passed in settings must outlive the listener and its tasks.
Listener::Listener(std::shared_ptr<cipher::BlockCrypt> block, int dataShards, int parityShards,
                   std::shared_ptr<common::network::PacketConn> conn, bool ownConn, ListenerSettings settings)
    : block_(std::move(block)),
      dataShards_(dataShards),
      parityShards_(parityShards),
      conn_(std::move(conn)),
      ownConn_(ownConn),
      settings_(settings),
      clock_(settings.clock ? *settings.clock : runtime::SystemClock()) {}

Listener::~Listener() = default;

std::shared_ptr<Listener> Listener::ServeConn(std::shared_ptr<cipher::BlockCrypt> block, int dataShards,
                                              int parityShards, std::shared_ptr<common::network::PacketConn> conn,
                                              bool ownConn, ListenerSettings settings) {
  std::shared_ptr<Listener> l(
      new Listener(std::move(block), dataShards, parityShards, std::move(conn), ownConn, settings));
  // The task's own reference keeps the listener alive until Monitor returns, even if the caller
  // drops theirs. Starting it after l exists also lets PacketInput use shared_from_this.
  runtime::Go([l] { l->Monitor(); }, {.name = "vrn-listen", .stack_size = runtime::kSmallStack});
  if (settings.idleTimeout > runtime::Duration::zero()) {
    // One ticker for the whole table: a quarter of the time-out (at most a
    // second), so an idle session ends within its time-out and one tick.
    auto period = std::min<runtime::Duration>(settings.idleTimeout / 4, std::chrono::seconds(1));
    // A time-out under 4 ms would give a quarter below this floor: 2 ms gives 0.5 ms, raised to 1
    // ms.
    period = std::max<runtime::Duration>(period, std::chrono::milliseconds(1));
    auto ticker = runtime::Ticker::New(l->clock_, period);
    runtime::Go([l, ticker] { l->Sweep(*ticker); }, {.name = "vrn-listen-idle", .stack_size = runtime::kSmallStack});
  }
  return l;
}

void Listener::Sweep(runtime::Ticker& ticker) {
  for (;;) {
    std::optional<runtime::MonoTime> tick;
    runtime::RecvCase ticked(ticker.C(), tick);
    runtime::SignalCase died(die_);
    // Index 1 is die_, the second case in the list.
    if (runtime::Select({&ticked, &died}) == 1) break;
    ExpireIdle();
  }
  ticker.Stop();
}

// Removes and closes the sessions whose last datagram is at or before the cutoff. With a time-out
// of 30 s at time 35 s the cutoff is 5 s: a session last heard at 0 s goes, one heard at 20 s
// stays.
void Listener::ExpireIdle() {
  const int64_t cutoff = MonoNanos(clock_.Now()) - settings_.idleTimeout.count();
  std::vector<std::shared_ptr<UDPSession>> idle;
  {
    std::unique_lock lock(sessionLock_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->lastInput.load(std::memory_order_relaxed) <= cutoff) {
        // Moved out before the erase, so the session outlives its entry and can be closed after
        // the lock is released.
        idle.push_back(std::move(it->second->session));
        it = sessions_.erase(it);
        // Counted with the removal, so Stats never shows a session gone but
        // not yet expired.
        expired_.fetch_add(1, std::memory_order_relaxed);
      } else {
        ++it;
      }
    }
  }
  // Closed outside the lock: Close calls back into CloseSession.
  for (auto& s : idle) (void)s->Close();
}

// The error is stored before the signal fires, so an AcceptVrn woken by the signal reads a
// complete value without a lock.
void Listener::NotifyReadError(Error err) {
  std::call_once(socketReadErrorOnce_, [&] {
    socketReadError_ = std::move(err);
    chSocketReadError_.Fire();
  });
}

// One buffer serves every read, so what PacketInput hands on must be used or copied before the
// next Reset.
void Listener::Monitor() {
  auto buf = NewPoolBuffer();
  for (;;) {
    buf->Reset();
    auto from = conn_->ReadPacket(*buf);
    if (!from.Ok()) {
      // A datagram above 1,500 bytes is no pipe datagram: dropped, not fatal.
      if (exceptions::Is(from.Err(), exceptions::ErrShortBuffer())) {
        Add(DefaultSnmp().VrnInErrors);
        continue;
      }
      NotifyReadError(from.Err());
      return;
    }
    // die_ is looked at only after a read returns. When the listener does not own conn, Close
    // leaves this task waiting until one more datagram arrives or conn itself is closed.
    if (die_.Fired()) return;
    PacketInput(buf->Bytes(), from.Value());
  }
}

// Runs only on the read task. Datagrams that fail to open or are too short are dropped before the
// table is touched.
void Listener::PacketInput(common::io::Bytes data, const Socksaddr& from) {
  Snmp& snmp = DefaultSnmp();
  auto opened = cipher::OpenDatagram(block_.get(), data);
  if (opened.status == cipher::OpenStatus::kCorrupt) Add(snmp.InCsumErrors);
  if (opened.status != cipher::OpenStatus::kOk) return;
  common::io::ConstBytes inner = opened.inner;
  if (inner.size() < 12) {
    Add(snmp.VrnInErrors);
    return;
  }
  const std::string key = from.String();
  const int64_t now = MonoNanos(clock_.Now());
  std::shared_ptr<UDPSession> s;
  size_t held = 0;
  {
    // A shared lock is enough: the table is not changed, and lastInput is atomic. Copying the
    // session pointer keeps it alive if the sweep removes the entry right after.
    std::shared_lock lock(sessionLock_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
      s = it->second->session;
      it->second->lastInput.store(now, std::memory_order_relaxed);
    }
    held = sessions_.size();
  }
  if (!s) {
    auto conv = ConvOf(inner);
    // Only this task adds sessions, so neither the queue nor the table can
    // fill between the check and the offer.
    if (!conv || chAccepts_.Len() >= kAcceptBacklog) return;
    // Only unknown sources get this far, so known peers still get through at the bound. With a
    // bound of 4, first datagrams from ten sources leave 4 sessions and 6 refused.
    if (settings_.maxSessions != 0 && held >= settings_.maxSessions) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    s = UDPSession::New(*conv, dataShards_, parityShards_, shared_from_this(), conn_, false, from, block_);
    auto entry = std::make_shared<Entry>();
    entry->session = s;
    // Stamped before the entry is visible; with the initial 0 the next sweep could expire the
    // session at once.
    entry->lastInput.store(now, std::memory_order_relaxed);
    {
      // The entry goes in before the session is offered. Otherwise an acceptor could close it
      // first, find nothing to remove, and a closed session would then enter the table.
      std::unique_lock lock(sessionLock_);
      sessions_[key] = std::move(entry);
    }
    // A separate copy for the queue, as s is still needed for VrnInput below.
    auto offered = s;
    chAccepts_.TrySend(offered);
  }
  s->VrnInput(inner);
}

Result<std::shared_ptr<common::network::Conn>> Listener::Accept() {
  auto s = AcceptVrn();
  if (!s.Ok()) return s.Err();
  return std::shared_ptr<common::network::Conn>(*s);
}

Result<std::shared_ptr<UDPSession>> Listener::AcceptVrn() {
  // The deadline read here holds for this call.
  const int64_t d = rd_.load(std::memory_order_acquire);
  std::shared_ptr<runtime::Timer> timer;
  if (d != 0) {
    // The accept deadline is system clock time, whichever clock the idle sweep uses. A deadline
    // already past is raised to zero left, so the timer fires at once.
    auto left = runtime::Duration(d - MonoNanos(runtime::SystemClock().Now()));
    timer = runtime::Timer::New(runtime::SystemClock(), std::max(left, runtime::Duration::zero()));
  }
  std::optional<std::shared_ptr<UDPSession>> got;
  std::optional<runtime::MonoTime> fired;
  runtime::RecvCase accepted(chAccepts_, got);
  runtime::SignalCase failed(chSocketReadError_);
  runtime::SignalCase died(die_);
  int which;
  if (timer) {
    runtime::RecvCase expired(timer->C(), fired);
    which = runtime::Select({&accepted, &failed, &expired, &died});
    (void)timer->Stop();
  } else {
    which = runtime::Select({&accepted, &failed, &died});
    // Without a timer die_ is the third case, index 2. It is moved to 3 so that both forms share
    // the switch below, where 2 means time-out.
    if (which == 2) which = 3;
  }
  switch (which) {
    case 0:
      if (got && *got) return *got;
      return exceptions::ErrClosedPipe();
    case 1: return socketReadError_;
    case 2: return ErrTimeout();
    default: return exceptions::ErrClosedPipe();
  }
}

Error Listener::SetDeadline(runtime::MonoTime t) {
  // A default MonoTime stores 0, which clears the deadline. A task already waiting in AcceptVrn
  // keeps the one it read.
  rd_.store(MonoNanos(t), std::memory_order_release);
  return {};
}
Error Listener::SetReadDeadline(runtime::MonoTime t) { return SetDeadline(t); }
Error Listener::SetWriteDeadline(runtime::MonoTime) { return ErrInvalidOperation(); }
Error Listener::SetReadBuffer(int bytes) { return SetConnBuffer(conn_.get(), SO_RCVBUF, bytes); }
Error Listener::SetWriteBuffer(int bytes) { return SetConnBuffer(conn_.get(), SO_SNDBUF, bytes); }
Error Listener::SetDSCP(int dscp) { return SetConnDSCP(conn_.get(), dscp); }

Error Listener::Close() {
  // The exchange lets exactly one caller through, even when several close at once.
  if (dieOnce_.exchange(true)) return exceptions::ErrClosedPipe();
  // Fired before conn closes, so a waiting AcceptVrn is woken by the close ahead of the read error
  // that closing conn brings.
  die_.Fire();
  if (ownConn_) return conn_->Close();
  return {};
}

Error Listener::Control(const std::function<Error(common::network::PacketConn&)>& f) {
  // f must not call CloseSession or Stats, which take the same lock. Datagram lookups also wait
  // while f runs.
  std::unique_lock lock(sessionLock_);
  return f(*conn_);
}

bool Listener::CloseSession(const Socksaddr& remote) {
  std::unique_lock lock(sessionLock_);
  // Only the table entry goes; the session itself is not closed here. The peer's next datagram
  // would open another one.
  return sessions_.erase(remote.String()) > 0;
}

bool Listener::CloseSession(const Socksaddr& remote, const UDPSession* session) {
  std::unique_lock lock(sessionLock_);
  auto it = sessions_.find(remote.String());
  // An expired session has already lost its entry when its Close arrives here. If the peer has
  // since opened a new session, the pointers differ and the new entry stays.
  if (it == sessions_.end() || it->second->session.get() != session) return false;
  sessions_.erase(it);
  return true;
}

ListenerStats Listener::Stats() {
  ListenerStats st;
  {
    // The size is read before the counters. ExpireIdle counts under this lock, so a size that
    // lacks an expired session comes with a count that includes it.
    std::shared_lock lock(sessionLock_);
    st.sessions = sessions_.size();
  }
  st.refused = refused_.load(std::memory_order_relaxed);
  st.expired = expired_.load(std::memory_order_relaxed);
  return st;
}

}  // namespace velkor::transport::vrn
