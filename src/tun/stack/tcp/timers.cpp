// The control block's timers. Only this file arms, stops and fires them;
// the rest of the block reports named events (OnDataSent, OnAckOfNewData,
// OnWindowUpdate, OnTimeWait, OnClosed, ...).
// Retransmission, zero-window persist, delayed ACK, keep-alive, and one
// close timer for TIME-WAIT and the FIN-WAIT-2 limit.
#include <algorithm>

#include "tun/stack/tcp/tcb.h"

namespace velkor::tun::stack::tcp {

namespace {

bool Synchronized(State s) {
  return s == State::kEstablished || s == State::kFinWait1 || s == State::kFinWait2 || s == State::kCloseWait ||
         s == State::kClosing || s == State::kLastAck;
}

void Earliest(std::optional<Time>& acc, const std::optional<Time>& t) {
  if (t && (!acc || *t < *acc)) acc = t;
}

constexpr Duration kMaxPersist = std::chrono::seconds(60);
// The longest an ACK waits for a reader that was about to read. The read
// almost always comes first; a short bound would wake the stack's timer
// task about once a millisecond per busy connection for nothing.
constexpr Duration kAckOnReadWait = std::chrono::milliseconds(5);

}  // namespace

std::optional<Time> Tcb::PollAt() const {
  std::optional<Time> at;
  Earliest(at, rto_at_);
  Earliest(at, persist_at_);
  Earliest(at, delack_at_);
  Earliest(at, keepalive_at_);
  Earliest(at, close_at_);
  return at;
}

void Tcb::RunTimers(Time now) {
  if (rto_at_ && *rto_at_ <= now) OnRetransmitTimeout(now);
  if (persist_at_ && *persist_at_ <= now) OnPersistTimeout(now);
  if (delack_at_ && *delack_at_ <= now) {
    delack_at_.reset();
    ack_now_ = true;
  }
  if (keepalive_at_ && *keepalive_at_ <= now) OnKeepaliveTimeout(now);
  if (close_at_ && *close_at_ <= now) {
    close_at_.reset();
    bool clean = state_ == State::kTimeWait;
    Reset(clean ? Error() : ErrTimedOut());
    state_ = State::kClosed;
  }
}

void Tcb::OnDataSent(Time now) {
  if (!rto_at_) rto_at_ = now + rtt_.Rto();
  persist_at_.reset();
}

void Tcb::OnAckOfNewData(Time now) { rto_at_ = now + rtt_.Rto(); }

void Tcb::OnAllAcked() { rto_at_.reset(); }

void Tcb::OnWindowUpdate(Time now) {
  if (snd_wnd_ == 0) {
    OnZeroWindow(now);
  } else {
    persist_at_.reset();
  }
}

void Tcb::OnFinWait2(Time now) {
  // Only an orphan (closed by its user) is bounded in FIN-WAIT-2.
  if (user_closed_) close_at_ = now + cfg_.fin_wait2;
}

void Tcb::OnTimeWait(Time now) {
  rto_at_.reset();
  persist_at_.reset();
  keepalive_at_.reset();
  close_at_ = now + cfg_.time_wait;
}

void Tcb::OnClosed() {
  rto_at_.reset();
  persist_at_.reset();
  delack_at_.reset();
  keepalive_at_.reset();
  close_at_.reset();
}

void Tcb::OnZeroWindow(Time now) {
  bool pending = SeqLT(snd_nxt_, DataEnd()) || (FinReady() && !fin_sent_);
  if (snd_una_ == snd_max_ && pending && !persist_at_) {
    persist_backoff_ = 0;
    persist_at_ = now + std::min(rtt_.Rto(), kMaxPersist);
  }
}

void Tcb::OnSegmentReceived(Time now) {
  last_recv_ = now;
  keepalive_probes_ = 0;
  ArmKeepalive(now);
}

// An ACK left to a later event (a read, a batch's end): the delayed-ACK
// timer sends it should that event not come soon.
void Tcb::BoundAckWait(Time now) {
  Time by = now + std::min<Duration>(cfg_.delayed_ack, kAckOnReadWait);
  if (!delack_at_ || *delack_at_ > by) delack_at_ = by;
}

void Tcb::OnDataReceivedNeedsAck(Time now, size_t bytes) {
  // Every second full segment at once, else after the delayed-ACK time. A
  // link that merges segments (GRO) hands several in one.
  unacked_segments_ += static_cast<uint32_t>(std::max<size_t>(1, (bytes + cfg_.mss - 1) / cfg_.mss));
  if (unacked_segments_ >= 2 && reader_waiting_ && bytes > cfg_.mss) {
    // The reader's read sends it; should the read not come, the timer does.
    // Only for merged segments: at one segment per packet the reader's
    // round trip through the lock costs more than the write it moves.
    ack_on_read_ = true;
    BoundAckWait(now);
  } else if (unacked_segments_ >= 2 && batch_acks_ && bytes <= cfg_.mss) {
    // Merged segments are not held back: one of those already carries many.
    ack_at_batch_end_ = true;
    BoundAckWait(now);
  } else if (unacked_segments_ >= 2) {
    ack_now_ = true;
  } else if (!delack_at_) {
    delack_at_ = now + cfg_.delayed_ack;
  }
}

void Tcb::OnAckSent() {
  unacked_segments_ = 0;
  delack_at_.reset();
  ack_now_ = false;
  ack_on_read_ = false;
  ack_at_batch_end_ = false;
}

void Tcb::ArmKeepalive(Time now) {
  if (!keepalive_.enabled || !Synchronized(state_)) {
    keepalive_at_.reset();
    return;
  }
  keepalive_at_ = last_recv_ + keepalive_.idle + keepalive_probes_ * keepalive_.interval;
}

void Tcb::OnRetransmitTimeout(Time now) {
  rto_at_.reset();
  if (state_ == State::kSynSent || state_ == State::kSynReceived) {
    if (++retries_ > cfg_.syn_retries) {
      Reset(ErrTimedOut());
      return;
    }
    rtt_.Backoff();
    send_syn_ = true;
    rto_at_ = now + rtt_.Rto();
    return;
  }
  if (snd_una_ == snd_max_) return;
  ++timeouts_;
  if (++retries_ > cfg_.data_retries) {
    Reset(ErrTimedOut());
    return;
  }
  rec_.rto_rxt.reset();
  if (rtt_.BackoffCount() == 0) {
    // The first of a series: remember the window for an undo, and reduce
    // once; later ones of the same series only keep cwnd at one segment.
    // In recovery the loss was real and only the time-out may be spurious.
    rec_.undo_cwnd = cc_.in_recovery ? cc_.ssthresh : cc_.cwnd;
    rec_.undo_ssthresh = cc_.ssthresh;
    cc_ops_->OnTimeout(cc_, snd_max_ - snd_una_, now);
    rec_.rto_rxt_pending = ts_ok_ || sack_ok_;
  } else {
    cc_.cwnd = smss_;
    rec_.rto_rxt_pending = false;  // only the first resend can show the time-out spurious
    // Holes the peer reported are skipped on the first go-back, but a
    // second time-out distrusts them in case the receiver dropped what it
    // had SACKed.
    rec_.scoreboard.Clear();
  }
  cc_.in_recovery = false;
  rec_.fast_rxt_due = false;
  rec_.dupacks = 0;
  rtt_.Backoff();
  // Go back to the first unacknowledged byte.
  snd_nxt_ = snd_una_;
  rec_.high_rxt = snd_una_;
  rec_.rxts.clear();
  rec_.rescue_rxt.reset();
  rec_.recover = snd_max_;
  rec_.after_rto = true;
  rtt_timing_ = false;
  rto_at_ = now + rtt_.Rto();
}

void Tcb::OnPersistTimeout(Time now) {
  persist_at_.reset();
  bool pending = SeqLT(snd_nxt_, DataEnd()) || (FinReady() && !fin_sent_);
  if (snd_wnd_ != 0 || !pending) return;
  probe_due_ = true;
  if (persist_backoff_ < 16) ++persist_backoff_;
  Duration next = rtt_.Rto();
  for (int i = 0; i < persist_backoff_ && next < kMaxPersist; ++i) next *= 2;
  persist_at_ = now + std::min(next, kMaxPersist);
}

void Tcb::OnKeepaliveTimeout(Time now) {
  keepalive_at_.reset();
  if (!keepalive_.enabled || !Synchronized(state_)) return;
  if (snd_una_ != snd_max_) {
    // Data is outstanding: the retransmission timer watches the peer.
    keepalive_at_ = now + keepalive_.interval;
    return;
  }
  if (keepalive_probes_ >= keepalive_.count) {
    send_rst_ = true;
    rst_seq_ = snd_nxt_;
    Reset(ErrTimedOut());
    return;
  }
  ++keepalive_probes_;
  probe_due_ = true;
  keepalive_at_ = now + keepalive_.interval;
}

}  // namespace velkor::tun::stack::tcp
