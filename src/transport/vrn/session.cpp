// Session set-up, the blocking Read and Write with deadlines, Close and the
// setters. The tasks and the datagram paths are in session_io.cpp.
#include "transport/vrn/session.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/upstream.h"
#include "runtime/timer.h"
#include "transport/vrn/cipher/framing.h"
#include "transport/vrn/fec/frame.h"
#include "transport/vrn/listener.h"
#include "transport/vrn/sched.h"
#include "transport/vrn/snmp.h"
#include "transport/vrn/sockopt.h"

namespace velkor::transport::vrn {

using common::io::Bytes;
using common::io::ConstBytes;
using common::io::IoResult;

namespace {

// Also a NetError, so a caller can ask Timeout() instead of comparing the text.
class TimeoutImpl final : public common::exceptions::ErrorImpl, public common::exceptions::NetError {
 public:
  std::string Text() const override { return "timeout"; }
  bool Timeout() const override { return true; }
  bool Temporary() const override { return true; }
};

class TextImpl final : public common::exceptions::ErrorImpl {
 public:
  explicit TextImpl(std::string t) : t_(std::move(t)) {}
  std::string Text() const override { return t_; }

 private:
  std::string t_;
};

// The zero time gives 0, which the deadline fields take to mean no deadline.
int64_t Nanos(runtime::MonoTime t) { return t.time_since_epoch().count(); }

// Waits for an event, the deadline, a stored socket error or the close;
// re-arms the deadline timer when the deadline moved.
class DeadlineWait {
 public:
  // Keeps a reference to the session's field, not a copy, so a deadline set while a call is
  // blocked is seen on the next pass.
  explicit DeadlineWait(std::atomic<int64_t>& deadline) : deadline_(deadline) {}
  // True when the deadline has passed.
  bool Expired() {
    int64_t d = deadline_.load(std::memory_order_acquire);
    return d != 0 && Nanos(runtime::SystemClock().Now()) >= d;
  }
  // 0 event, 1 time-out, 2 socket error, 3 closed.
  int Wait(runtime::Chan<bool>& event, runtime::Signal& socket_error, runtime::Signal& die) {
    int64_t d = deadline_.load(std::memory_order_acquire);
    // armed_ is the deadline the current timer was made for. It starts at 0, the value for no
    // deadline, so a call without one never creates a timer; an unchanged deadline keeps its timer
    // across repeated waits.
    if (d != armed_) {
      timer_.reset();
      armed_ = d;
      if (d != 0) {
        // The deadline may pass between Expired and this line, which makes the rest negative;
        // clamped to zero, the timer is due at once.
        auto left = runtime::Duration(d - Nanos(runtime::SystemClock().Now()));
        timer_ = runtime::Timer::New(runtime::SystemClock(), std::max(left, runtime::Duration::zero()));
      }
    }
    std::optional<bool> ev;
    std::optional<runtime::MonoTime> fired;
    runtime::RecvCase got(event, ev);
    runtime::SignalCase err(socket_error);
    runtime::SignalCase closed(die);
    if (timer_) {
      runtime::RecvCase tick(timer_->C(), fired);
      // The close wins over the socket error it may have caused.
      switch (runtime::Select({&got, &tick, &closed, &err})) {
        // Select returns the position in the list, so these cases must change together with its
        // order: 2 is the close here, but 1 in the list without a timer below.
        case 0: return 0;
        case 1: armed_ = -1; return 1;  // a fresh timer next time
        case 2: return 3;
        default: return 2;
      }
    }
    switch (runtime::Select({&got, &closed, &err})) {
      case 0: return 0;
      case 1: return 3;
      default: return 2;
    }
  }

 private:
  std::atomic<int64_t>& deadline_;
  int64_t armed_ = 0;
  std::shared_ptr<runtime::Timer> timer_;
};

}  // namespace

// Never destroyed, like the common sentinels: a connection task may still
// hold one while the process exits.
const Error& ErrTimeout() {
  static const Error& err = *new Error(std::make_shared<TimeoutImpl>());
  return err;
}
const Error& ErrInvalidOperation() {
  static const Error& err = *new Error(std::make_shared<TextImpl>("invalid operation"));
  return err;
}
const Error& ErrNotOwner() {
  static const Error& err = *new Error(std::make_shared<TextImpl>("not the owner of this connection"));
  return err;
}
const Error& ErrOOBRequiresFEC() {
  static const Error& err = *new Error(std::make_shared<TextImpl>("OOB requires FEC to be enabled"));
  return err;
}
const Error& ErrOOBTooLarge() {
  static const Error& err = *new Error(std::make_shared<TextImpl>("OOB payload too large"));
  return err;
}

UDPSession::UDPSession(uint32_t conv, int dataShards, int parityShards, const std::shared_ptr<Listener>& listener,
                       std::shared_ptr<common::network::PacketConn> conn, bool ownConn, Socksaddr remote,
                       std::shared_ptr<cipher::BlockCrypt> block)
    : conv_(conv),
      conn_(std::move(conn)),
      ownConn_(ownConn),
      remote_(std::move(remote)),
      listener_(listener),
      hasListener_(listener != nullptr),
      block_(std::move(block)),
      cipherHeader_(cipher::HeaderSize(block_.get())),
      cipherTrailer_(cipher::TrailerSize(block_.get())) {
  // Room kept in front of each segment: the cipher's header first, then the FEC header when there
  // is an encoder. SetMtu takes the sum off the datagram size and SendOOB zero-fills as many
  // bytes.
  headerSize_ = static_cast<int>(cipherHeader_);
  fecDecoder_ = fec::FECDecoder::New(dataShards, parityShards);
  fecEncoder_ = fec::FECEncoder::New(dataShards, parityShards, cipherHeader_);
  if (fecEncoder_) headerSize_ += static_cast<int>(fec::kFrameHeaderSizePlus2);
  // The callback holds a bare this, which is sound because the session owns vrn_. Output is
  // therefore called from inside Flush, while the caller holds mu_.
  vrn_ = std::make_unique<Vrn>(conv, [this](const uint8_t* area, size_t size) { Output(area, size); });
}

std::shared_ptr<UDPSession> UDPSession::New(uint32_t conv, std::shared_ptr<common::network::PacketConn> conn,
                                            bool ownConn, Socksaddr remote) {
  return New(conv, 0, 0, nullptr, std::move(conn), ownConn, std::move(remote), nullptr);
}

std::shared_ptr<UDPSession> UDPSession::New(uint32_t conv, int dataShards, int parityShards,
                                            const std::shared_ptr<Listener>& listener,
                                            std::shared_ptr<common::network::PacketConn> conn, bool ownConn,
                                            Socksaddr remote, std::shared_ptr<cipher::BlockCrypt> block) {
  std::shared_ptr<UDPSession> s(new UDPSession(conv, dataShards, parityShards, listener, std::move(conn), ownConn,
                                               std::move(remote), std::move(block)));
  // Starting is kept out of the constructor because the tasks capture the shared pointer, which
  // does not exist until construction is over. A session whose start failed is still returned,
  // already closed; StartError tells the reason.
  Start(s, listener != nullptr);
  return s;
}

UDPSession::UDPSession(FedTag, uint32_t conv, std::shared_ptr<common::network::PacketConn> conn, Socksaddr remote)
    : UDPSession(conv, 0, 0, nullptr, std::move(conn), false, std::move(remote), nullptr) {}

// Makes a session that reads no socket itself: its owner passes datagrams to Feed. It gets no task
// of its own and does not own conn, so Close leaves conn open. With a loop, its tick is a timer of
// that loop.
std::shared_ptr<UDPSession> UDPSession::NewFed(uint32_t conv, std::shared_ptr<common::network::PacketConn> conn,
                                               Socksaddr remote, common::ioloop::Loop* loop) {
  auto s = std::make_shared<UDPSession>(FedTag{}, conv, std::move(conn), std::move(remote));
  if (loop != nullptr) {
    s->loop_ = loop;
    // The session owns the timer, so a strong pointer in the timer's function would form a cycle
    // and neither would be freed. With the weak one, a tick after the session's end does nothing.
    s->loopTick_ = std::make_shared<common::ioloop::Timer>([weak = std::weak_ptr<UDPSession>(s)] {
      if (auto self = weak.lock()) self->Update();
    });
  }
  Start(s, true);
  return s;
}

void UDPSession::Feed(common::io::ConstBytes datagram) {
  if (Closed()) return;
  // Lives until the function returns, so it covers both ways of taking in the datagram.
  InlineSend scope(this);
  if (!block_) {
    OpenedInput(datagram);
    return;
  }
  // Opening works in place.
  std::vector<uint8_t> copy(datagram.begin(), datagram.end());
  // The caller's bytes are const and opening overwrites its input, hence the copy; without a
  // cipher the datagram is used as it is.
  PacketInput(copy);
}

void UDPSession::Start(const std::shared_ptr<UDPSession>& s, bool fed) {
  // Fails when the headers and the trailer leave no room for payload in a default-sized datagram,
  // a set-up that could never carry data.
  if (!s->SetMtu(static_cast<int>(kMtuDefault))) Panic("Overhead too large");
  Snmp& snmp = DefaultSnmp();
  // Counted before the tasks: Close, which a failed start calls, uncounts.
  uint64_t cur = snmp.CurrEstab.fetch_add(1) + 1;
  uint64_t max = snmp.MaxConn.load();
  // A failed exchange reloads max, so the loop ends as soon as this session's count is recorded or
  // another has recorded one at least as high. With max 5 and cur 7, a rival's 8 ends it without a
  // write.
  while (cur > max && !snmp.MaxConn.compare_exchange_weak(max, cur)) {
  }
  // A session whose task cannot start is closed, not the process ended:
  // its peer may open sessions faster than threads come back.
  s->sharedSend_ = fed;
  Error err;
  // Both tasks hold the session strongly, so it cannot be destroyed while either runs. A
  // listener's session is passed in as fed too, so neither kind starts a task here.
  if (!fed) err = runtime::TryGo([s] { s->PostProcess(); }, {.name = "vrn-send", .stack_size = runtime::kSmallStack});
  if (!err && !s->hasListener_ && !fed) {
    err = runtime::TryGo([s] { s->ReadLoop(); }, {.name = "vrn-read", .stack_size = runtime::kSmallStack});
  }
  if (err) {
    {
      // Stored before Close, so that an on-close hook calling StartError already finds the reason.
      // The braces let the lock go first, since Close takes the same mutex.
      std::lock_guard lock(s->closedHookMu_);
      s->startError_ = err;
    }
    (void)s->Close();
    return;
  }
  Add(s->hasListener_ ? snmp.PassiveOpens : snmp.ActiveOpens);
  if (fed) s->tickArmed_.store(true);
  s->PutTick(0);
}

Error UDPSession::StartError() {
  std::lock_guard lock(closedHookMu_);
  return startError_;
}

UDPSession::~UDPSession() {
  // The tick leaves its wheel on the loop's own thread.
  if (loopTick_ && !loop_->InLoop()) loop_->Post([tick = std::move(loopTick_)] {});
}

// Hands out received messages, keeping what does not fit for the next call. Data is looked for
// before the deadline or the close, so messages already received can still be read after either.
IoResult UDPSession::Read(Bytes b) {
  runtime::Chan<bool>& readEvent = readEvent_.Get();
  DeadlineWait wait(rd_);
  Snmp& snmp = DefaultSnmp();
  for (;;) {
    size_t got = 0;
    {
      std::lock_guard lock(mu_);
      // The rest of an earlier message goes first; taking a new one before it would break the byte
      // order.
      if (bufptrOff_ < bufptrEnd_) {
        size_t n = std::min(b.size(), bufptrEnd_ - bufptrOff_);
        std::memcpy(b.data(), recvbuf_.data() + bufptrOff_, n);
        bufptrOff_ += n;
        Add(snmp.BytesReceived, n);
        return {n, {}};
      }
      int size = vrn_->PeekSize();
      if (size > 0) {
        if (b.size() >= static_cast<size_t>(size)) {
          got = static_cast<size_t>(vrn_->Recv(b));
        } else {
          // The message is larger than b, so it is taken whole into recvbuf_ and given out in
          // parts. For 1,000 bytes and a b of 300, this call returns 300 and leaves the offsets at
          // 300 and 1,000, so the next may copy up to 700. The buffer grows but does not shrink.
          if (recvbuf_.size() < static_cast<size_t>(size)) recvbuf_.resize(size);
          vrn_->Recv(recvbuf_);
          got = b.size();
          std::memcpy(b.data(), recvbuf_.data(), got);
          bufptrOff_ = got;
          bufptrEnd_ = static_cast<size_t>(size);
        }
        Add(snmp.BytesReceived, got);
      }
    }
    if (got > 0) {
      ArmTick();  // a reopened window is told on the next tick
      return {got, {}};
    }
    if (wait.Expired()) return {0, ErrTimeout()};
    // An event is only a hint that something changed, such as a new deadline, so the loop looks at
    // the state again under the lock.
    switch (wait.Wait(readEvent, chSocketReadError_, die_)) {
      case 0: continue;
      case 1: return {0, ErrTimeout()};
      case 2: return {0, socketReadError_};
      default: return {0, common::exceptions::ErrClosedPipe()};
    }
  }
}

IoResult UDPSession::Write(ConstBytes b) {
  ConstBytes one[] = {b};
  return WriteBuffers(one);
}

// Queues the buffers and decides when they leave; mu_ must be held. True asks the caller to call
// FlushAtRoundEnd once it has let the lock go, so that several writes in one round of the loop can
// share a flush.
bool UDPSession::QueueLocked(std::span<const ConstBytes> buffers, bool on_loop) {
  size_t n = 0;
  for (ConstBytes b : buffers) {
    n += b.size();
    while (!b.empty()) {
      // Cuts each buffer into pieces of at most mss: with an mss of 1,000, 2,500 bytes become
      // 1,000, 1,000 and 500. Buffers are not joined, so each one starts a new Send, and an empty
      // one queues nothing.
      size_t piece = std::min<size_t>(b.size(), vrn_->mss);
      (void)vrn_->Send(b.first(piece));
      b = b.subspan(piece);
    }
  }
  Add(DefaultSnmp().BytesSent, n);
  // A full window overrides both the write delay and the loop's round: the flush happens at once,
  // since writers are turned away until segments leave the queue.
  const bool full = static_cast<uint32_t>(vrn_->WaitSnd()) >= vrn_->snd_wnd;
  if (!full && writeDelay_) return false;  // the next tick flushes
  if (!full && on_loop) return true;
  vrn_->Flush(NowMs(), FlushKind::kFull);
  return false;
}

// The write that never waits. A full window is not an error: it returns an empty Error with
// *queued false, so a caller passing no queued cannot tell it from success.
Error UDPSession::TryWrite(ConstBytes b, bool* queued) {
  if (queued) *queued = false;
  if (Closed()) return common::exceptions::ErrClosedPipe();
  if (writeFailed_.load(std::memory_order_acquire)) return socketWriteError_;
  Prefetch();
  InlineSend scope(this);  // declared before the lock: sends after it is let go
  const bool on_loop = OnOwnLoop();
  bool round_end;
  {
    std::lock_guard lock(mu_);
    // Room for one segment admits the whole write. With snd_wnd 32 and 31 waiting, ten pieces are
    // all queued, making 41, and the next write is refused.
    if (static_cast<uint32_t>(vrn_->WaitSnd()) >= vrn_->snd_wnd) return {};
    ConstBytes one[] = {b};
    round_end = QueueLocked(one, on_loop);
  }
  if (round_end) FlushAtRoundEnd();
  if (queued) *queued = true;
  return {};
}

// Takes the buffers whole or not at all, waiting while the window is full; n is thus the full
// total or 0. Unlike Read, it checks for the close and a stored socket error on each pass before
// it touches the queue.
IoResult UDPSession::WriteBuffers(std::span<const ConstBytes> buffers) {
  runtime::Chan<bool>& writeEvent = writeEvent_.Get();
  DeadlineWait wait(wd_);
  for (;;) {
    if (Closed()) return {0, common::exceptions::ErrClosedPipe()};
    if (writeFailed_.load(std::memory_order_acquire)) return {0, socketWriteError_};
    {
      // The enclosing braces end this scope before the wait below, so nothing it has gathered is
      // held back while the call blocks.
      InlineSend scope(this);  // declared before the lock: sends after it is let go
      const bool on_loop = OnOwnLoop();
      size_t n = 0;
      bool took = false, round_end = false;
      {
        std::lock_guard lock(mu_);
        if (static_cast<uint32_t>(vrn_->WaitSnd()) < vrn_->snd_wnd) {
          for (ConstBytes b : buffers) n += b.size();
          round_end = QueueLocked(buffers, on_loop);
          took = true;
        }
      }
      if (round_end) FlushAtRoundEnd();
      if (took) return {n, {}};
    }
    if (wait.Expired()) return {0, ErrTimeout()};
    switch (wait.Wait(writeEvent, chSocketWriteError_, die_)) {
      case 0: continue;
      case 1: return {0, ErrTimeout()};
      case 2: return {0, socketWriteError_};
      default: return {0, common::exceptions::ErrClosedPipe()};
    }
  }
}

Error UDPSession::Close() {
  // The exchange lets one caller through; a later or concurrent Close gets ErrClosedPipe and the
  // estab count drops once.
  if (dieOnce_.exchange(true)) return common::exceptions::ErrClosedPipe();
  // Fired first, so blocked reads, writes and SendOOB calls wake without waiting for the flush or
  // the hook.
  die_.Fire();
  DefaultSnmp().CurrEstab.fetch_sub(1);
  {
    std::lock_guard lock(mu_);
    // A last flush for segments still queued, made while conn_ is still open; the close of an
    // owned one comes at the end.
    vrn_->Flush(CurrentMs(), FlushKind::kFull);
  }
  std::function<void()> closed;
  {
    std::lock_guard lock(closedHookMu_);
    // Moved out under the lock and called after it, so the hook may itself use StartError, which
    // takes this mutex. A moved-from function has no defined content, hence the explicit null.
    closed = std::move(onClosed_);
    onClosed_ = nullptr;
  }
  if (closed) closed();
  if (hasListener_) {
    // The listener is held weakly and may be gone already, in which case there is nothing to tell.
    // conn_ is left alone on this path.
    if (auto l = listener_.lock()) (void)l->CloseSession(remote_, this);
    return {};
  }
  if (ownConn_) return conn_->Close();
  return {};
}

Error UDPSession::SetDeadline(runtime::MonoTime t) {
  // The new value must be stored before the notice: a blocked call loads the deadline only when it
  // enters Wait, so one woken earlier could go back to sleep on the old one.
  rd_.store(Nanos(t));
  wd_.store(Nanos(t));
  NotifyReadEvent();
  NotifyWriteEvent();
  return {};
}
Error UDPSession::SetReadDeadline(runtime::MonoTime t) {
  rd_.store(Nanos(t));
  NotifyReadEvent();
  return {};
}
Error UDPSession::SetWriteDeadline(runtime::MonoTime t) {
  wd_.store(Nanos(t));
  NotifyWriteEvent();
  return {};
}

void UDPSession::SetWriteDelay(bool on) {
  std::lock_guard lock(mu_);
  writeDelay_ = on;
}
void UDPSession::SetWindowSize(int snd, int rcv) {
  std::lock_guard lock(mu_);
  vrn_->WndSize(snd, rcv);
}
bool UDPSession::SetMtu(int mtu) {
  std::lock_guard lock(mu_);
  // Caps the datagram at the pool buffer's 1,500 bytes, then takes off the framing: with 20 bytes
  // of header and no trailer, 9,000 gives 1,480. What is left must exceed the 24-byte segment
  // header, or no data would fit; on false the former size stays.
  int payload = std::min(mtu, static_cast<int>(kPoolBufferSize)) - headerSize_ - static_cast<int>(cipherTrailer_);
  if (payload <= static_cast<int>(kOverhead)) return false;
  vrn_->ApplyMtu(static_cast<uint32_t>(payload));
  return true;
}
void UDPSession::SetStreamMode(bool on) {
  std::lock_guard lock(mu_);
  vrn_->stream = on ? 1 : 0;
}
void UDPSession::SetACKNoDelay(bool on) {
  std::lock_guard lock(mu_);
  ackNoDelay_ = on;
}
void UDPSession::SetDUP(int n) { dup_.store(n, std::memory_order_relaxed); }
void UDPSession::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  std::lock_guard lock(mu_);
  vrn_->NoDelay(nodelay, interval, resend, nc);
}
void UDPSession::SetDeadLink(uint32_t n) {
  std::lock_guard lock(mu_);
  // 0 turns the limit off by storing the largest count, the value DeadLinkDisabled tests for.
  vrn_->dead_link = n == 0 ? 0xFFFFFFFF : n;
}

Error UDPSession::SetDSCP(int dscp) {
  // A listener's session does not set options on its connection; the two buffer setters refuse in
  // the same way.
  if (hasListener_) return ErrInvalidOperation();
  return SetConnDSCP(conn_.get(), dscp);
}
Error UDPSession::SetReadBuffer(int bytes) {
  if (hasListener_) return ErrInvalidOperation();
  return SetConnBuffer(conn_.get(), SO_RCVBUF, bytes);
}
Error UDPSession::SetWriteBuffer(int bytes) {
  if (hasListener_) return ErrInvalidOperation();
  return SetConnBuffer(conn_.get(), SO_SNDBUF, bytes);
}
void UDPSession::SetRateLimit(uint32_t bytes_per_second) {
  // Installs a fresh limiter, which starts with a full allowance; 0 removes it. RateLimiter
  // divides by its rate, so 0 must not reach its constructor.
  rateLimiter_.store(bytes_per_second == 0 ? nullptr : std::make_shared<RateLimiter>(bytes_per_second));
}
void UDPSession::SetLogger(VrnLogType mask, Vrn::LogOutput log) {
  std::lock_guard lock(mu_);  // the block's fields are only touched under mu
  vrn_->SetLogger(mask, std::move(log));
}
Error UDPSession::Control(const std::function<Error(common::network::PacketConn&)>& f) {
  if (!ownConn_) return ErrNotOwner();
  // f runs with mu_ held, so a slow one holds up reads, writes and the setters.
  std::lock_guard lock(mu_);
  return f(*conn_);
}
uint32_t UDPSession::GetRTO() {
  std::lock_guard lock(mu_);
  return vrn_->rx_rto;
}
int32_t UDPSession::GetSRTT() {
  std::lock_guard lock(mu_);
  return vrn_->rx_srtt;
}
int32_t UDPSession::GetSRTTVar() {
  std::lock_guard lock(mu_);
  return vrn_->rx_rttvar;
}
std::tuple<uint64_t, uint64_t, uint64_t> UDPSession::GetSendCounts() {
  std::lock_guard lock(mu_);
  // Read under one lock, so the three counts belong to the same moment.
  return {vrn_->sentSegs, vrn_->resentSegs, vrn_->timedOutSegs};
}
bool UDPSession::DeadLinkDisabled() {
  std::lock_guard lock(mu_);
  return vrn_->dead_link == 0xFFFFFFFF;
}

Error UDPSession::SetOOBHandler(OOBHandler handler) {
  if (!fecEncoder_) return ErrOOBRequiresFEC();
  // An empty handler becomes one that does nothing, so the stored slot can always be called.
  if (!handler) handler = [](common::io::ConstBytes) {};
  auto slot = std::make_shared<const OOBHandler>(std::move(handler));
  std::lock_guard lock(oobMu_);
  // After the swap, slot holds the former handler. It was declared before the lock and so is
  // released after it, which keeps the destructors of the handler's captures out of oobMu_.
  callbackForOOB_.swap(slot);
  return {};
}

int UDPSession::GetOOBMaxSize() {
  if (!fecEncoder_) return 0;
  std::lock_guard lock(mu_);
  // The 4 bytes are the conversation id that SendOOB puts before the payload: an mtu of 1,400
  // leaves 1,396.
  return static_cast<int>(vrn_->mtu) - 4;
}

Error UDPSession::SendOOB(common::io::ConstBytes payload) {
  if (!fecEncoder_) return ErrOOBRequiresFEC();
  {
    std::lock_guard lock(mu_);
    if (payload.size() + 4 > vrn_->mtu) return ErrOOBTooLarge();
  }
  // The send task writes the FEC header in front of the conversation id.
  auto buf = NewPoolBuffer();
  (void)buf->WriteZeroN(static_cast<size_t>(headerSize_));
  fec::StoreU32(buf->Extend(4).data(), conv_);
  (void)buf->Write(payload);
  SendRequest req{std::move(buf), true};
  runtime::SignalCase died(die_);
  runtime::SendCase queued(chPostProcessing_, req);
  // Blocks while the queue is full; the close, at position 0, ends that wait.
  if (runtime::Select({&died, &queued}) == 0) return common::exceptions::ErrClosedPipe();
  return {};
}

namespace {

// The raw socket under conn, or null.
common::network::RawConn* RawOf(common::network::PacketConn* conn) {
  auto* sc = common::Cast<common::network::WithSyscallConn>(conn);
  if (!sc) return nullptr;
  auto raw = sc->SyscallConn();
  return raw.Ok() ? raw.Value() : nullptr;
}

Error SetIntOpt(common::network::RawConn* raw, int level, int name, int value) {
  int rc = -1, err = 0;
  Error cerr = raw->Control([&](int fd) {
    rc = setsockopt(fd, level, name, &value, sizeof value);
    // Saved right after the call, since anything run before Control returns could change errno.
    err = errno;
  });
  if (cerr) return cerr;
  return rc == 0 ? Error() : common::exceptions::Errno(err);
}

}  // namespace

Error SetConnDSCP(common::network::PacketConn* conn, int dscp) {
  auto* raw = RawOf(conn);
  if (!raw) return ErrInvalidOperation();
  // The code point fills the upper six bits of the byte, so 46 is set as 184. Both families are
  // tried because a socket may accept only one of the options; one success is enough, and if both
  // fail the IPv6 error is returned.
  Error v4 = SetIntOpt(raw, IPPROTO_IP, IP_TOS, dscp << 2);
  Error v6 = SetIntOpt(raw, IPPROTO_IPV6, IPV6_TCLASS, dscp << 2);
  if (!v4 || !v6) return {};
  return v6;
}

Error SetConnBuffer(common::network::PacketConn* conn, int option, int bytes) {
  auto* raw = RawOf(conn);
  if (!raw) return ErrInvalidOperation();
  return SetIntOpt(raw, SOL_SOCKET, option, bytes);
}

RateLimiter::RateLimiter(uint32_t bytes_per_second)
    : rate_(bytes_per_second), tokens_(96000), last_(runtime::SystemClock().Now()) {}

// A token bucket that may go into debt: the caller takes its bytes at once and sleeps until the
// debt would be paid. At 48,000 bytes a second with 0 tokens, 24,000 bytes leave -24,000 and a
// wait of 0.5 s.
void RateLimiter::WaitN(size_t n) {
  constexpr double kBurst = 96000;
  if (static_cast<double>(n) > kBurst) return;
  std::unique_lock lock(mu_);
  // Read after the lock is taken, so last_ cannot move backwards between callers and no time is
  // credited twice.
  auto now = runtime::SystemClock().Now();
  tokens_ = std::min(kBurst, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
  last_ = now;
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return;
  auto wait = std::chrono::duration<double>(-tokens_ / rate_);
  // Sleeping unlocked lets other callers add to the debt and so line up: a second 24,000 bytes
  // right after the first reach -48,000 and wait 1 s.
  lock.unlock();
  std::this_thread::sleep_for(wait);
}

}  // namespace velkor::transport::vrn
