// The session's datagram paths: the output callback (under mu, never
// waits), the send task that batches and writes, the read task that checks
// the source and feeds the control block, and the scheduler tick.
//
// Stage order out: Output -> chPostProcessing -> PostProcess: Prepare (FEC
// header and parity, Seal, dup copies) -> DefaultTx -> conn. In: ReadLoop ->
// PacketInput (opens the cipher) -> OpenedInput -> VrnInput (FEC and
// out-of-band kinds split off by bytes 4-5) -> decoder and Vrn::Input under
// mu; the out-of-band handler runs outside mu.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>

#include "common/exceptions/exceptions.h"
#include "common/prefetch.h"
#include "runtime/task.h"

#include "transport/vrn/cipher/framing.h"
#include "transport/vrn/fec/frame.h"
#include "transport/vrn/sched.h"
#include "transport/vrn/session.h"
#include "transport/vrn/snmp.h"

namespace velkor::transport::vrn {

namespace {
using fec::kTypeData;
using fec::kTypeOOB;
using fec::kTypeParity;
constexpr size_t kFecHeaderSize = fec::kFrameHeaderSizePlus2;
constexpr size_t kBatchFlush = 64;
// Parity goes out for a group only when its last datagram followed the one
// before within this limit.
constexpr auto kFecContinuity = std::chrono::milliseconds(500);
}  // namespace

// The tasks that send for every fed session, one per usable core, each
// taking its ready sessions in turn, a batch each: the same hand-off a
// session's own send task made, without a thread per session, and a busy
// sender passes one session after another without sleeping.
class SharedSenders {
 public:
  static SharedSenders& Get() {
    // Never destroyed: sessions may send until the process ends.
    static SharedSenders* senders = new SharedSenders(std::max(1u, UsableCores()));
    return *senders;
  }
  void Ready(uint32_t conv, std::shared_ptr<UDPSession> s) { workers_[conv % workers_.size()]->Ready(std::move(s)); }

  class Worker {
   public:
    void Ready(std::shared_ptr<UDPSession> s) {
      {
        std::lock_guard lock(mu_);
        ready_.push_back(std::move(s));
        if (!started_) {
          started_ = true;
          runtime::Go([this] { Run(); }, runtime::TaskOptions{.name = "vrn-sender", .stack_size = runtime::kSmallStack});
        }
        if (!waiting_) return;
      }
      cv_.notify_one();
    }

   private:
    void Run();
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<UDPSession>> ready_;  // guarded by mu_
    bool started_ = false;                           // guarded by mu_
    bool waiting_ = false;                           // guarded by mu_
  };

 private:
  explicit SharedSenders(unsigned n) {
    for (unsigned i = 0; i < n; i++) workers_.push_back(std::make_unique<Worker>());
  }
  std::vector<std::unique_ptr<Worker>> workers_;
};

void SharedSenders::Worker::Run() {
  for (;;) {
    std::shared_ptr<UDPSession> s;
    {
      std::unique_lock lock(mu_);
      waiting_ = true;
      cv_.wait(lock, [&] { return !ready_.empty(); });
      waiting_ = false;
      s = std::move(ready_.front());
      ready_.pop_front();
    }
    if (s->SendRound()) Ready(std::move(s));  // to the back, behind the others
  }
}

namespace {
// Rounds a caller sends itself before it hands the rest to a shared sender.
constexpr int kInlineRounds = 4;
}  // namespace

thread_local UDPSession::InlineSend* UDPSession::InlineSend::innermost_ = nullptr;

UDPSession::InlineSend::InlineSend(UDPSession* s) : s_(s->sharedSend_ ? s : nullptr), outer_(innermost_) {
  if (s_) innermost_ = this;
}

UDPSession::InlineSend::~InlineSend() {
  if (!s_) return;
  innermost_ = outer_;
  s_->SendInline(holding_, queued_);
  if (arm_) s_->ArmTick();
}

void UDPSession::SendInline(bool holding, bool queued) {
  if (!holding && !queued) return;
  if (holding) {
    // What the scope put in the batch leaves first, then what others
    // queued meanwhile; the last round lets the flag go.
    if (!sendBatch_.empty()) DefaultTx(sendBatch_);
    // A whole window flushed at once: its room is not kept.
    if (sendBatch_.capacity() > 2 * kBatchFlush) std::vector<common::buf::BufferPtr>().swap(sendBatch_);
  } else {
    if (chPostProcessing_.Len() == 0) return;
    if (sendScheduled_.exchange(true, std::memory_order_acq_rel)) return;  // a shared sender has it
  }
  for (int i = 0; i < kInlineRounds; i++) {
    if (!SendRound()) return;  // done, the flag cleared
  }
  // Still more: the rest goes to a shared sender, the flag still set.
  if (auto self = weak_from_this().lock()) SharedSenders::Get().Ready(conv_, std::move(self));
}

void UDPSession::ScheduleSend() {
  auto self = weak_from_this().lock();
  if (!self || sendScheduled_.exchange(true, std::memory_order_acq_rel)) return;
  SharedSenders::Get().Ready(conv_, std::move(self));
}

bool UDPSession::SendRound() {
  // The one holding the send flag has the batch: no allocation a round.
  std::vector<common::buf::BufferPtr>& batch = sendBatch_;
  const int dup = dup_.load(std::memory_order_relaxed);
  // Len first: an empty queue's next ring slot is a cold line, its
  // positions are not.
  for (size_t i = 0; i < kBatchFlush && chPostProcessing_.Len() > 0; i++) {
    auto req = chPostProcessing_.TryRecv();
    if (!req) break;
    if (req->buffer) (void)Prepare(std::move(*req), dup, batch);
  }
  if (!batch.empty()) DefaultTx(batch);
  if (chPostProcessing_.Len() > 0) return true;
  // Off the list, then a last look: a request queued meanwhile either sees
  // the flag cleared and schedules, or is seen here.
  sendScheduled_.store(false, std::memory_order_seq_cst);
  if (chPostProcessing_.Len() > 0) ScheduleSend();
  return false;
}

bool SameUDPAddr(const Socksaddr& a, const Socksaddr& b) {
  if (!a.IsIP() || !b.IsIP()) return false;
  if (a.Port != b.Port) return false;
  return a.Addr.Unmap() == b.Addr.Unmap();
}

void UDPSession::NotifyReadEvent() { readEvent_.Notify(); }
void UDPSession::NotifyWriteEvent() { writeEvent_.Notify(); }
void UDPSession::NotifyReadError(Error err) {
  std::call_once(socketReadErrorOnce_, [&] {
    socketReadError_ = std::move(err);
    chSocketReadError_.Fire();
  });
}
void UDPSession::NotifyWriteError(Error err) {
  std::call_once(socketWriteErrorOnce_, [&] {
    socketWriteError_ = std::move(err);
    writeFailed_.store(true, std::memory_order_release);
    chSocketWriteError_.Fire();
  });
}

void UDPSession::Output(const uint8_t* area, size_t size) {
  if (size < kOverhead) return;
  auto buf = NewPoolBuffer(static_cast<size_t>(headerSize_) + size);
  (void)buf->WriteZeroN(static_cast<size_t>(headerSize_));
  (void)buf->Write({area, size});
  SendRequest req{std::move(buf), false};
  // Inside an entry point of this session the scope's end sends it: with
  // the send flag (taken while nothing queued waits, so nothing is
  // overtaken) from the batch, else from the queue.
  InlineSend* scope = InlineSend::innermost_;
  if (scope != nullptr && scope->s_ == this) {
    if (!scope->holding_ && chPostProcessing_.Len() == 0 &&
        !sendScheduled_.exchange(true, std::memory_order_acq_rel)) {
      scope->holding_ = true;
    }
    if (scope->holding_) {
      (void)Prepare(std::move(req), dup_.load(std::memory_order_relaxed), sendBatch_);
      return;
    }
    scope->queued_ = true;
    chPostProcessing_.TrySend(req);  // full: dropped here, resent by the ARQ
    return;
  }
  chPostProcessing_.TrySend(req);
  if (sharedSend_) ScheduleSend();
}

void UDPSession::SignalEvents() {
  // A session taken over hands its messages to the handler: no Read waits.
  if (!takenOver_.load(std::memory_order_relaxed) && vrn_->PeekSize() > 0) NotifyReadEvent();
  if (static_cast<uint32_t>(vrn_->WaitSnd()) < vrn_->snd_wnd) NotifyWriteEvent();
}

void UDPSession::PostProcess() {
  std::vector<common::buf::BufferPtr> batch;
  batch.reserve(kBatchFlush);  // a batch is flushed at kBatchFlush
  size_t total = 0;
  for (;;) {
    std::optional<SendRequest> req;
    runtime::RecvCase got(chPostProcessing_, req);
    runtime::SignalCase died(die_);
    // Queued requests go first, so a close drains what is queued before ending.
    int which = runtime::Select({&got, &died});
    if (which == 1) {
      if (!batch.empty()) DefaultTx(batch);
      return;
    }
    if (!req || !req->buffer) continue;
    total += Prepare(std::move(*req), dup_.load(std::memory_order_relaxed), batch);
    if (chPostProcessing_.Len() == 0 || batch.size() >= kBatchFlush) {
      if (auto limiter = rateLimiter_.load()) limiter->WaitN(total);
      DefaultTx(batch);
      total = 0;
    }
  }
}

void UDPSession::Seal(common::buf::Buffer& buf) {
  if (!block_) return;
  const size_t len = buf.Len();
  // The pool buffer's free room holds the AEAD tag: SetMtu kept it free.
  common::io::Bytes room(buf.Bytes().data(), len + buf.FreeLen());
  auto sealed = cipher::SealDatagram(block_.get(), room, len);
  if (sealed.size() > len) (void)buf.Extend(sealed.size() - len);
}

size_t UDPSession::Prepare(SendRequest req, int dup, std::vector<common::buf::BufferPtr>& batch) {
  common::buf::BufferPtr& buf = req.buffer;
  std::span<const common::io::Bytes> parity;
  if (fecEncoder_) {
    if (req.oob) {
      uint8_t* h = buf->Bytes().data() + cipherHeader_;
      fec::PutFrameHeader({h, fec::kFrameHeaderSize}, fec::kOOBSeqID, kTypeOOB);
      fec::StoreU16(h + fec::kFrameHeaderSize, static_cast<uint16_t>(buf->Len() - cipherHeader_ - fec::kFrameHeaderSize));
    } else {
      parity = fecEncoder_->Encode(buf->Bytes(), kFecContinuity);
    }
  }
  Seal(*buf);
  size_t total = buf->Len();
  const size_t first = batch.size();
  batch.push_back(std::move(buf));
  for (int i = 0; i < dup; i++) {
    auto copy = NewPoolBuffer(batch[first]->Len());
    (void)copy->Write(batch[first]->Bytes());
    total += copy->Len();
    batch.push_back(std::move(copy));
  }
  for (const common::io::Bytes& shard : parity) {
    auto copy = NewPoolBuffer();
    (void)copy->Write(shard);
    Seal(*copy);
    total += copy->Len();
    batch.push_back(std::move(copy));
  }
  return total;
}

void UDPSession::DefaultTx(std::vector<common::buf::BufferPtr>& batch) {
  Snmp& snmp = DefaultSnmp();
  uint64_t pkts = 0, bytes = 0;
  for (auto& b : batch) {
    size_t n = b->Len();
    if (Error err = conn_->WritePacket(std::move(b), remote_)) {
      NotifyWriteError(err);
      break;
    }
    pkts++;
    bytes += n;
  }
  batch.clear();
  Add(snmp.OutPkts, pkts);
  Add(snmp.OutBytes, bytes);
}

void UDPSession::ReadLoop() {
  Snmp& snmp = DefaultSnmp();
  auto buf = NewPoolBuffer();
  Socksaddr expected = remote_;
  bool have_expected = remote_.IsValid();
  const bool by_udp = remote_.IsIP();
  const std::string expected_text = remote_.String();
  for (;;) {
    buf->Reset();
    auto from = conn_->ReadPacket(*buf);
    if (!from.Ok()) {
      // A datagram above 1,500 bytes is no pipe datagram: dropped, not fatal.
      if (common::exceptions::Is(from.Err(), common::exceptions::ErrShortBuffer())) {
        Add(snmp.VrnInErrors);
        continue;
      }
      NotifyReadError(from.Err());
      return;
    }
    if (Closed()) return;
    if (!have_expected) {
      expected = from.Value();
      have_expected = true;
    }
    bool same = by_udp || !remote_.IsValid() ? SameUDPAddr(from.Value(), expected)
                                             : from.Value().String() == expected_text;
    if (!same) {
      Add(snmp.InErrs);
      continue;
    }
    PacketInput(buf->Bytes());
  }
}

void UDPSession::PacketInput(common::io::Bytes data) {
  auto opened = cipher::OpenDatagram(block_.get(), data);
  if (opened.status == cipher::OpenStatus::kCorrupt) Add(DefaultSnmp().InCsumErrors);
  if (opened.status != cipher::OpenStatus::kOk) return;
  OpenedInput(opened.inner);
}

void UDPSession::OpenedInput(common::io::ConstBytes data) {
  if (data.size() < 12) {
    Add(DefaultSnmp().VrnInErrors);
    return;
  }
  VrnInput(data);
}

void UDPSession::VrnInput(common::io::ConstBytes data) {
  Snmp& snmp = DefaultSnmp();
  Add(snmp.InPkts);
  Add(snmp.InBytes, data.size());
  // A plain segment's cmd and frg: never an FEC kind.
  const uint16_t type = fec::LoadU16(data.data() + 4);
  if (type == kTypeData || type == kTypeParity) {
    if (data.size() < kFecHeaderSize) {
      Add(snmp.InErrs);
      return;
    }
    {
      std::lock_guard lock(mu_);
      FecInput(data, type);
      SignalEvents();
    }
    DeliverMessages();
    return;
  }
  if (type == kTypeOOB) {
    Add(snmp.OOBPackets);
    std::shared_ptr<const OOBHandler> handler;
    {
      std::lock_guard lock(oobMu_);
      handler = callbackForOOB_;
    }
    if (handler) (*handler)(data.subspan(fec::kOOBHeaderSize));
    return;
  }
  // On its loop a session acknowledges what a round brought it in one
  // flush at the round's end, not one per segment: still without waiting
  // for the interval, as ack-no-delay asks.
  Prefetch();
  const bool on_loop = OnOwnLoop();
  // A taken-over session's messages leave in the same hold of the block.
  const bool deliver = takenOver_.load(std::memory_order_acquire);
  std::unique_lock<std::mutex> delivering;
  if (deliver) delivering = std::unique_lock(deliverMu_);
  bool coalesce;
  {
    std::lock_guard lock(mu_);
    coalesce = on_loop && ackNoDelay_;
    if (vrn_->Input(NowMs(), data, PacketKind::kRegular, ackNoDelay_ && !coalesce) != 0) Add(snmp.VrnInErrors);
    coalesce = coalesce && !vrn_->acklist.empty();
    SignalEvents();
    if (deliver) TakeMessagesLocked();
  }
  if (coalesce) FlushAtRoundEnd();
  if (deliver) {
    HandOnLocked();
    return;
  }
  DeliverMessages();  // taken over meanwhile
}

void UDPSession::Prefetch() const {
  vrn_->Prefetch();
  // The send path's lines: the queue's length (its capacity and both
  // positions), the batch, the dup count, the coders and the header room,
  // the connection and the remote the batch goes to, the tick; and the
  // delivery's.
  common::PrefetchLines(&chPostProcessing_, std::min<size_t>(sizeof(chPostProcessing_), 192));
  __builtin_prefetch(&sendBatch_);
  __builtin_prefetch(&dup_);
  __builtin_prefetch(&conn_);
  __builtin_prefetch(&remote_);
  __builtin_prefetch(&fecEncoder_);
  __builtin_prefetch(&headerSize_);
  __builtin_prefetch(&loopTick_);
  if (takenOver_.load(std::memory_order_relaxed)) {
    __builtin_prefetch(&deliverMu_);
    __builtin_prefetch(&delivering_);
  }
}

uint32_t UDPSession::NowMs() const {
  if (loop_ != nullptr && loop_->OnSystemClock() && loop_->InLoop()) return MsAt(loop_->RecentNow());
  return CurrentMs();
}

runtime::MonoTime UDPSession::LoopNow() const {
  if (loop_->OnSystemClock() && loop_->InLoop()) return loop_->RecentNow();
  return loop_->Clock().Now();
}

void UDPSession::FlushAtRoundEnd() {
  // Due at once: the loop runs it after this round's reads, before the
  // round's batched sends leave.
  tickArmed_.store(true, std::memory_order_release);
  loop_->Arm(*loopTick_, runtime::MonoTime{});
}

void UDPSession::DeliverMessages() {
  if (!takenOver_.load(std::memory_order_acquire)) return;
  std::lock_guard deliver(deliverMu_);
  {
    std::lock_guard lock(mu_);
    TakeMessagesLocked();
  }
  HandOnLocked();
}

void UDPSession::TakeMessagesLocked() {
  size_t bytes = 0;
  for (int size; (size = vrn_->PeekSize()) > 0;) {
    // A message of one segment is handed on in the buffer it came in.
    if (auto whole = vrn_->TakeWhole()) {
      bytes += whole->Len();
      delivering_.push_back(std::move(whole));
      continue;
    }
    auto b = NewPoolBuffer(static_cast<size_t>(size));
    int n = vrn_->Recv(b->Extend(static_cast<size_t>(size)));
    if (n < 0) break;
    b->Truncate(static_cast<size_t>(n));
    bytes += static_cast<size_t>(n);
    delivering_.push_back(std::move(b));
  }
  Add(DefaultSnmp().BytesReceived, bytes);
}

void UDPSession::HandOnLocked() {
  for (auto& b : delivering_) messageHandler_(std::move(b));
  delivering_.clear();
}

void UDPSession::TakeOverMessages(std::function<void(common::buf::BufferPtr)> handler,
                                  std::function<void()> on_closed) {
  {
    std::lock_guard deliver(deliverMu_);
    messageHandler_ = std::move(handler);
    takenOver_.store(true, std::memory_order_release);
  }
  DeliverMessages();
  {
    std::lock_guard lock(closedHookMu_);
    // Close fires die_ before it looks for the hook: one of the two runs it.
    if (!Closed()) {
      onClosed_ = std::move(on_closed);
      return;
    }
  }
  if (on_closed) on_closed();
}

void UDPSession::FecInput(common::io::ConstBytes data, uint16_t type) {
  Snmp& snmp = DefaultSnmp();
  // A peer's FEC is found by auto-tuning from 1 + 1.
  if (!fecDecoder_) fecDecoder_ = fec::FECDecoder::New(1, 1);
  if (type == kTypeData &&
      vrn_->Input(NowMs(), data.subspan(kFecHeaderSize), PacketKind::kRegular, ackNoDelay_) != 0) {
    Add(snmp.VrnInErrors);
  }
  // Rebuilt frames start at their size field: 2 + payload length.
  for (const common::buf::BufferPtr& frame : fecDecoder_->Decode(data)) {
    auto b = frame->Bytes();
    if (b.size() < 2) continue;
    const size_t size = fec::LoadU16(b.data());
    if (size < 2 || size > b.size()) continue;
    if (vrn_->Input(NowMs(), b.subspan(2, size - 2), PacketKind::kRebuilt, ackNoDelay_) != 0) {
      Add(snmp.VrnInErrors);
    }
  }
}

void UDPSession::Update() {
  if (Closed()) return;
  Prefetch();
  // A fed session's tick sends from the wheel's task, which holds no lock.
  InlineSend scope(this);
  uint32_t d;
  bool dead;
  {
    std::lock_guard lock(mu_);
    d = vrn_->Flush(NowMs(), FlushKind::kFull);
    if (static_cast<uint32_t>(vrn_->WaitSnd()) < vrn_->snd_wnd) NotifyWriteEvent();
    dead = vrn_->state == 0xFFFFFFFF;
    if (!dead && sharedSend_ && IdleLocked()) {
      // Off the wheel: the next entry point that leaves work arms it again
      // (one that did meanwhile found the tick still armed and left it here).
      tickArmed_.store(false, std::memory_order_release);
      scope.Idle();
      return;
    }
  }
  if (dead) {
    (void)Close();
    return;
  }
  PutTick(d);
}

void UDPSession::PutTick(uint32_t ms) {
  if (loop_ != nullptr) {
    if (!loop_->InLoop()) {
      loop_->Post([weak = weak_from_this(), ms] {
        if (auto s = weak.lock()) s->PutTick(ms);
      });
      return;
    }
    loop_->Arm(*loopTick_, LoopNow() + runtime::milliseconds(ms));
    return;
  }
  const auto at = runtime::SystemClock().Now() + runtime::milliseconds(ms);
  if (sharedSend_) {
    // Weak: a fed session lives as long as its owner holds it, not until
    // its last tick.
    SystemTickWheel(conv_).Put(
        [weak = weak_from_this()] {
          if (auto s = weak.lock()) s->Update();
        },
        at);
    return;
  }
  auto self = shared_from_this();
  SystemTimedSched().Put([self] { self->Update(); }, at);
}

bool UDPSession::IdleLocked() const {
  const Vrn& v = *vrn_;
  return v.snd_buf.IsEmpty() && v.snd_queue.IsEmpty() && v.acklist.empty() && v.probe == 0 && v.rmt_wnd != 0;
}

uint32_t UDPSession::NextTickLocked(uint32_t now) {
  uint32_t d = vrn_->interval;
  vrn_->snd_buf.ForEach([&](Segment& seg) {
    if (seg.acked == 1 || seg.xmit == 0) return true;
    const int32_t left = Diff(seg.resendts, now);
    d = std::min<uint32_t>(d, left > 0 ? static_cast<uint32_t>(left) : 0);
    return true;
  });
  return d;
}

void UDPSession::ArmTick() {
  if (!sharedSend_ || tickArmed_.load(std::memory_order_acquire) || Closed()) return;
  uint32_t d;
  {
    std::lock_guard lock(mu_);
    if (IdleLocked()) return;
    d = NextTickLocked(NowMs());
  }
  if (tickArmed_.exchange(true, std::memory_order_acq_rel)) return;
  PutTick(d);
}

}  // namespace velkor::transport::vrn
