// The session's datagram paths: the output callback (under mu, never
// waits), the send task that batches and writes, the read task that checks
// the source and feeds the control block, and the scheduler tick.
//
// Stage order out: Output -> chPostProcessing -> PostProcess (dup copies)
// -> DefaultTx -> conn. In: ReadLoop -> PacketInput -> VrnInput (FEC and
// out-of-band kinds split off by bytes 4-5) -> Vrn::Input under mu.
#include <cstring>

#include "common/exceptions/exceptions.h"

#include "transport/vrn/sched.h"
#include "transport/vrn/session.h"
#include "transport/vrn/snmp.h"

namespace velkor::transport::vrn {

namespace {
constexpr uint16_t kTypeData = 0xF1;    // FEC data shard
constexpr uint16_t kTypeParity = 0xF2;  // FEC parity shard
constexpr uint16_t kTypeOOB = 0xF3;     // out-of-band frame
constexpr size_t kFecHeaderSize = 8;
constexpr size_t kBatchFlush = 64;
}  // namespace

bool SameUDPAddr(const Socksaddr& a, const Socksaddr& b) {
  if (!a.IsIP() || !b.IsIP()) return false;
  if (a.Port != b.Port) return false;
  return a.Addr.Unmap() == b.Addr.Unmap();
}

void UDPSession::NotifyReadEvent() {
  bool v = true;
  chReadEvent_.TrySend(v);
}
void UDPSession::NotifyWriteEvent() {
  bool v = true;
  chWriteEvent_.TrySend(v);
}
void UDPSession::NotifyReadError(Error err) {
  std::call_once(socketReadErrorOnce_, [&] {
    socketReadError_ = std::move(err);
    chSocketReadError_.Fire();
  });
}
void UDPSession::NotifyWriteError(Error err) {
  std::call_once(socketWriteErrorOnce_, [&] {
    socketWriteError_ = std::move(err);
    chSocketWriteError_.Fire();
  });
}

void UDPSession::Output(const uint8_t* area, size_t size) {
  if (size < kOverhead) return;
  auto buf = NewPoolBuffer(headerSize_ + size);
  (void)buf->WriteZeroN(headerSize_);
  (void)buf->Write({area, size});
  SendRequest req{std::move(buf), false};
  // Full queue: dropped here, resent by the ARQ.
  chPostProcessing_.TrySend(req);
}

void UDPSession::SignalEvents() {
  if (vrn_->PeekSize() > 0) NotifyReadEvent();
  if (static_cast<uint32_t>(vrn_->WaitSnd()) < vrn_->snd_wnd) NotifyWriteEvent();
}

void UDPSession::PostProcess() {
  std::vector<common::buf::BufferPtr> batch;
  batch.reserve(2048);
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
    int dup;
    {
      std::lock_guard lock(mu_);
      dup = dup_;
    }
    total += req->buffer->Len();
    for (int i = 0; i < dup; i++) {
      auto copy = NewPoolBuffer(req->buffer->Len());
      (void)copy->Write(req->buffer->Bytes());
      total += copy->Len();
      batch.push_back(std::move(copy));
    }
    batch.insert(batch.end() - dup, std::move(req->buffer));
    if (chPostProcessing_.Len() == 0 || batch.size() >= kBatchFlush) {
      if (auto limiter = rateLimiter_.load()) limiter->WaitN(total);
      DefaultTx(batch);
      total = 0;
    }
  }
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

void UDPSession::PacketInput(std::span<const uint8_t> data) {
  // No cipher yet: a sealed datagram would be opened here.
  if (data.size() < 12) {
    Add(DefaultSnmp().VrnInErrors);
    return;
  }
  VrnInput(data);
}

void UDPSession::VrnInput(std::span<const uint8_t> data) {
  Snmp& snmp = DefaultSnmp();
  Add(snmp.InPkts);
  Add(snmp.InBytes, data.size());
  const uint16_t type = uint16_t(data[4] | data[5] << 8);
  if (type == kTypeData || type == kTypeParity) {
    if (data.size() < kFecHeaderSize) {
      Add(snmp.InErrs);
      return;
    }
    // Without a decoder only a data shard's own payload can be used; parity
    // waits for the error-correction layer.
    std::lock_guard lock(mu_);
    if (type == kTypeData) {
      if (vrn_->Input(CurrentMs(), data.subspan(kFecHeaderSize), PacketKind::kRegular, ackNoDelay_) != 0) {
        Add(snmp.VrnInErrors);
      }
    }
    SignalEvents();
    return;
  }
  if (type == kTypeOOB) {
    Add(snmp.OOBPackets);
    return;
  }
  std::lock_guard lock(mu_);
  if (vrn_->Input(CurrentMs(), data, PacketKind::kRegular, ackNoDelay_) != 0) Add(snmp.VrnInErrors);
  SignalEvents();
}

void UDPSession::Update() {
  if (Closed()) return;
  uint32_t d;
  bool dead;
  {
    std::lock_guard lock(mu_);
    d = vrn_->Flush(CurrentMs(), FlushKind::kFull);
    if (static_cast<uint32_t>(vrn_->WaitSnd()) < vrn_->snd_wnd) NotifyWriteEvent();
    dead = vrn_->state == 0xFFFFFFFF;
  }
  if (dead) {
    (void)Close();
    return;
  }
  auto self = shared_from_this();
  SystemTimedSched().Put([self] { self->Update(); }, runtime::SystemClock().Now() + runtime::milliseconds(d));
}

}  // namespace velkor::transport::vrn
