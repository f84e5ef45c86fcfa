// Set-up and user calls of the control block.
#include "tun/stack/tcp/tcb.h"

#include <algorithm>
#include <cerrno>

#include "common/exceptions/exceptions.h"

namespace velkor::tun::stack::tcp {

// The static is built on the first call and lives until the program ends, so the returned
// reference stays valid for every caller.
const Error& ErrConnectionReset() {
  static const Error e = common::exceptions::Errno(ECONNRESET);
  return e;
}
const Error& ErrConnectionRefused() {
  static const Error e = common::exceptions::Errno(ECONNREFUSED);
  return e;
}
const Error& ErrTimedOut() {
  static const Error e = common::exceptions::Errno(ETIMEDOUT);
  return e;
}

const char* StateName(State s) {
  switch (s) {
    case State::kClosed: return "CLOSED";
    case State::kSynSent: return "SYN-SENT";
    case State::kSynReceived: return "SYN-RECEIVED";
    case State::kEstablished: return "ESTABLISHED";
    case State::kFinWait1: return "FIN-WAIT-1";
    case State::kFinWait2: return "FIN-WAIT-2";
    case State::kCloseWait: return "CLOSE-WAIT";
    case State::kClosing: return "CLOSING";
    case State::kLastAck: return "LAST-ACK";
    case State::kTimeWait: return "TIME-WAIT";
  }
  return "?";
}

namespace {

// Finds the smallest shift that lets a 16-bit window field cover max_window, capped at 14, the
// protocol's limit. For 8 MiB (8388608), 65535 << 7 is 8388480, just short, so the result is 8.
uint8_t ScaleFor(size_t max_window) {
  uint8_t s = 0;
  while (s < 14 && (size_t{65535} << s) < max_window) ++s;
  return s;
}

}  // namespace

// The SYN takes sequence number iss itself, so the first byte queued for sending is iss + 1.
Tcb::Tcb(const Config& cfg, Seq iss, Time now)
    : cfg_(cfg),
      iss_(iss),
      snd_una_(iss),
      snd_nxt_(iss),
      snd_max_(iss),
      sndq_seq_(iss + 1),
      sndbuf_(cfg.sndbuf.def),
      rcvbuf_(cfg.rcvbuf.def),
      drs_start_(now),
      last_recv_(now) {
  rec_.recover = iss;
  rec_.high_rxt = iss;
  cc_ops_ = cfg.congestion == CongestionKind::kReno ? NewReno() : NewCubic();
  cc_.mss = cfg.mss;
  cc_ops_->Init(cc_);
}

std::unique_ptr<Tcb> Tcb::Accept(const Config& cfg, const Segment& syn, Seq iss, Time now) {
  auto t = std::make_unique<Tcb>(cfg, iss, now);
  t->local_port_ = syn.dst_port;
  t->remote_port_ = syn.src_port;
  t->irs_ = syn.seq;
  // The peer's SYN takes one sequence number. Starting rcv_adv_ at the same value means that no
  // receive window has been promised yet.
  t->rcv_nxt_ = syn.seq + 1;
  t->rcv_adv_ = t->rcv_nxt_;
  t->last_ack_sent_ = t->rcv_nxt_;
  t->TakeSynOptions(syn, now);
  // The SYN's window is never scaled.
  t->snd_wnd_ = syn.window;
  t->max_snd_wnd_ = t->snd_wnd_;
  t->snd_wl1_ = syn.seq;
  t->snd_wl2_ = iss;
  t->state_ = State::kSynReceived;
  t->send_syn_ = true;
  return t;
}

std::unique_ptr<Tcb> Tcb::Connect(const Config& cfg, uint16_t local_port, uint16_t remote_port, Seq iss, Time now) {
  auto t = std::make_unique<Tcb>(cfg, iss, now);
  t->local_port_ = local_port;
  t->remote_port_ = remote_port;
  t->state_ = State::kSynSent;
  t->send_syn_ = true;
  // The scale has to be chosen before the peer's options are known. TakeSynOptions zeroes it if
  // the peer's SYN offers none.
  if (cfg.window_scale) t->rcv_wscale_ = ScaleFor(cfg.rcvbuf.max);
  return t;
}

// An option is used only if our configuration and the peer's SYN both have it.
void Tcb::TakeSynOptions(const Segment& syn, Time now) {
  uint32_t peer_mss = syn.mss.value_or(536);
  if (peer_mss < 64) peer_mss = 64;  // absurd values would stall the sender
  smss_ = std::min<uint32_t>(peer_mss, cfg_.mss);
  if (cfg_.window_scale && syn.wscale) {
    wscale_ok_ = true;
    snd_wscale_ = *syn.wscale;
    rcv_wscale_ = ScaleFor(cfg_.rcvbuf.max);
  } else {
    wscale_ok_ = false;
    snd_wscale_ = 0;
    rcv_wscale_ = 0;
  }
  sack_ok_ = cfg_.sack && syn.sack_permitted;
  ts_ok_ = cfg_.timestamps && syn.ts.has_value();
  if (ts_ok_) {
    ts_recent_ = syn.ts->val;
    ts_recent_at_ = now;
    // The timestamp option takes 12 bytes with padding out of each segment: an MSS of 1460 leaves
    // 1448 for data.
    smss_ -= 12;
  }
  // The constructor initialised congestion control with the configured MSS; this repeats it with
  // the negotiated one.
  cc_.mss = smss_;
  cc_ops_->Init(cc_);
}

bool Tcb::Established() const { return ever_established_; }

bool Tcb::Readable() const {
  return !recvq_.Empty() || fin_received_ || read_shut_ || error_ || state_ == State::kClosed;
}

// Comparing first keeps the unsigned subtraction from wrapping when the queue exceeds the limit.
size_t Tcb::SendSpace() const { return sendq_.Size() >= sndbuf_ ? 0 : sndbuf_ - sendq_.Size(); }

bool Tcb::Writable() const {
  return error_ || write_shut_ || state_ == State::kClosed || SendSpace() > 0;
}

Result<size_t> Tcb::Send(std::span<const uint8_t> data) {
  if (error_) return error_;
  if (write_shut_ || state_ == State::kClosed) return common::exceptions::Errno(EPIPE);
  // A full buffer gives a count of 0, not an error.
  size_t n = std::min(data.size(), SendSpace());
  sendq_.Append(data.first(n));
  return n;
}

Result<size_t> Tcb::Recv(std::span<uint8_t> out) {
  // Queued bytes come before the error: Reset leaves recvq_ alone, so data that arrived before a
  // reset can still be read.
  if (!recvq_.Empty()) {
    size_t n = recvq_.CopyOut(out);
    recvq_.Consume(n);
    AfterRecv(n);
    return n;
  }
  if (error_) return error_;
  return size_t{0};
}

size_t Tcb::PeekRecv(size_t max, std::span<std::span<const uint8_t>> out) {
  recvq_.Pin();
  return recvq_.Peek(max, out);
}

void Tcb::ConsumeRecv(size_t n) {
  recvq_.Unpin();
  n = std::min(n, recvq_.Size());  // dropped meanwhile by a close
  if (n == 0) return;
  recvq_.Consume(n);
  AfterRecv(n);
}

void Tcb::AfterRecv(size_t n) {
  drs_copied_ += n;
  if (ack_on_read_) ack_now_ = true;
  // An update is worth its packet once the window would at least double
  // what the sender still has (as Linux judges it), by two segments or
  // more: a reader keeping up otherwise sends one per read, beside the
  // ACKs that already carry the window.
  uint32_t wnd = RcvWindow();
  uint64_t edge = rcv_nxt_ + wnd;
  if (state_ == State::kClosed || fin_received_ || !SeqGT(static_cast<Seq>(edge), rcv_adv_)) return;
  uint32_t grown = static_cast<uint32_t>(edge - rcv_adv_);
  uint32_t left = static_cast<uint32_t>(rcv_adv_ - rcv_nxt_);
  // With wnd 1000000 and 400000 bytes of the old window left, grown is 600000 and left is under
  // half of wnd, so an ACK is due. With 900000 left, grown is 100000, which needs a receive buffer
  // of 200000 or less to count.
  if ((grown >= 2 * smss_ && left <= wnd / 2) || grown >= rcvbuf_ / 2) ack_now_ = true;
}

void Tcb::ShutdownWrite() {
  if (write_shut_) return;
  switch (state_) {
    case State::kSynSent:
      state_ = State::kClosed;
      error_ = common::exceptions::ErrNetClosed();
      return;
    case State::kSynReceived:
    case State::kEstablished:
      write_shut_ = true;
      // In SYN-RECEIVED only the flag is set, and the state stays until the handshake moves on.
      if (state_ == State::kEstablished) state_ = State::kFinWait1;
      return;
    case State::kCloseWait:
      write_shut_ = true;
      state_ = State::kLastAck;
      return;
    default:
      write_shut_ = true;
      return;
  }
}

void Tcb::ShutdownRead() {
  read_shut_ = true;
  recvq_.Clear();
}

void Tcb::Close() {
  user_closed_ = true;
  // Must be taken before recvq_ is cleared, or unread data would go unnoticed. Out-of-order data
  // in reasm_ counts too.
  bool dropped_data = !recvq_.Empty() || !reasm_.Empty();
  read_shut_ = true;
  recvq_.Clear();
  if (dropped_data && state_ != State::kClosed && state_ != State::kTimeWait && state_ != State::kSynSent) {
    // Unread data is lost: tell the peer instead of a clean FIN (RFC 2525).
    Abort();
    return;
  }
  ShutdownWrite();
}

void Tcb::Abort() {
  if (state_ == State::kClosed) return;
  if (state_ != State::kSynSent && state_ != State::kTimeWait) {
    send_rst_ = true;
    // Reset does not touch send_rst_ or rst_seq_, so the pending RST outlives the move to CLOSED.
    rst_seq_ = snd_nxt_;
  }
  Reset(common::exceptions::ErrNetClosed());
}

void Tcb::Reset(const Error& err) {
  state_ = State::kClosed;
  // The first error wins; a later reset does not replace the cause already recorded.
  if (!error_) error_ = err;
  sendq_.Clear();
  reasm_.Clear();
  rec_.scoreboard.Clear();
  OnClosed();
  // Cancels pending output, so that a closed block owes no ACK, SYN or probe.
  ack_now_ = false;
  send_syn_ = false;
  probe_due_ = false;
}

void Tcb::SetKeepalive(const Keepalive& k, Time now) {
  keepalive_ = k;
  // New settings start with a full count of probes, timed from now.
  keepalive_probes_ = 0;
  ArmKeepalive(now);
}

}  // namespace velkor::tun::stack::tcp
