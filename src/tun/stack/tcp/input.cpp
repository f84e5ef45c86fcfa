// Segment arrival, in the order of RFC 9293 3.10.7: sequence check, RST,
// SYN, ACK (with SACK, RTT, congestion and window updates), data, FIN.
#include <algorithm>

#include "common/exceptions/exceptions.h"
#include "tun/stack/tcp/tcb.h"

namespace velkor::tun::stack::tcp {

namespace {

uint32_t Millis(Time t) { return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()); }

constexpr uint32_t kDupThresh = 3;
constexpr Time kPawsIdle = std::chrono::hours(24 * 24);

}  // namespace

bool Tcb::PawsRejects(Time now, const Segment& seg) const {
  return ts_ok_ && seg.ts && !seg.Has(kRst) && SeqLT(seg.ts->val, ts_recent_) && now - ts_recent_at_ <= kPawsIdle;
}

bool Tcb::TakesOverTimeWait(Time now, const Segment& seg) const {
  if (state_ != State::kTimeWait) return false;
  if (!seg.Has(kSyn) || seg.Has(kAck) || seg.Has(kRst) || seg.Has(kFin)) return false;
  if (PawsRejects(now, seg)) return false;
  return SeqGT(seg.seq, rcv_nxt_) || (ts_ok_ && seg.ts && SeqGT(seg.ts->val, ts_recent_));
}

void Tcb::EndTimeWait() {
  if (state_ != State::kTimeWait) return;
  Reset(Error());
}

void Tcb::Input(Time now, const Segment& seg) {
  if (state_ == State::kClosed) return;
  if (state_ == State::kSynSent) {
    InputSynSent(now, seg);
    return;
  }
  // PAWS (RFC 7323 5.3): a timestamp older than the last one taken marks an
  // old duplicate, perhaps from an earlier wrap of the sequence space.
  // After 24 days of silence the remembered value means nothing any more.
  if (PawsRejects(now, seg)) {
    ack_now_ = true;
    return;
  }
  OnSegmentReceived(now);

  if (!AcceptableSeq(seg)) {
    if (!seg.Has(kRst)) ack_now_ = true;
    // The peer's FIN again: it lost our ACK, so the quiet time starts over.
    if (state_ == State::kTimeWait && seg.Has(kFin)) EnterTimeWait(now);
    return;
  }

  if (seg.Has(kRst)) {
    if (seg.seq == rcv_nxt_) {
      // The peer's answer to our ACK of a SYN that could not take over the
      // 4-tuple: the wait ends, so its next SYN gets through (Linux does the
      // same by default; ignoring it, as RFC 1337 has it, stalls the client
      // for the whole wait).
      if (state_ == State::kTimeWait) {
        Reset(Error());
        return;
      }
      Reset(state_ == State::kSynReceived && !ever_established_ ? ErrConnectionRefused() : ErrConnectionReset());
    } else {
      ack_now_ = true;  // challenge ACK (RFC 5961)
    }
    return;
  }

  if (seg.Has(kSyn)) {
    if (state_ == State::kSynReceived && seg.seq == irs_ && !seg.Has(kAck)) {
      send_syn_ = true;  // the peer lost our SYN-ACK
    } else {
      ack_now_ = true;  // challenge ACK (RFC 5961)
    }
    return;
  }

  if (!seg.Has(kAck)) return;

  // Timestamps: remember the peer's clock for echoing (RFC 7323 4.3). PAWS
  // above already turned away every older one that still counts.
  if (ts_ok_ && seg.ts && SeqLE(seg.seq, last_ack_sent_)) {
    ts_recent_ = seg.ts->val;
    ts_recent_at_ = now;
  }

  if (state_ == State::kSynReceived) {
    if (SeqGT(seg.ack, snd_una_) && SeqLE(seg.ack, snd_max_)) {
      state_ = write_shut_ ? State::kFinWait1 : State::kEstablished;
      ever_established_ = true;
      snd_wnd_ = uint64_t{seg.window} << snd_wscale_;
      max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
      snd_wl1_ = seg.seq;
      snd_wl2_ = seg.ack;
    } else {
      send_rst_ = true;
      rst_seq_ = seg.ack;
      return;
    }
  }

  ProcessAck(now, seg);
  if (state_ == State::kClosed) return;

  if (!seg.payload.empty()) ProcessData(now, seg);
  if (state_ == State::kClosed) return;

  if (seg.Has(kFin)) {
    Seq fin_seq = seg.seq + static_cast<uint32_t>(seg.payload.size());
    if (fin_seq == rcv_nxt_) {
      ProcessFin(now);
    } else if (SeqGT(fin_seq, rcv_nxt_)) {
      rcv_fin_seq_ = fin_seq;
      ack_now_ = true;
    } else if (fin_received_) {
      ack_now_ = true;  // a retransmitted FIN
      if (state_ == State::kTimeWait) EnterTimeWait(now);
    }
  }
}

void Tcb::InputSynSent(Time now, const Segment& seg) {
  bool ack_ok = false;
  if (seg.Has(kAck)) {
    if (SeqLE(seg.ack, iss_) || SeqGT(seg.ack, snd_max_)) {
      if (!seg.Has(kRst)) {
        send_rst_ = true;
        rst_seq_ = seg.ack;
      }
      return;
    }
    ack_ok = true;
  }
  if (seg.Has(kRst)) {
    if (ack_ok) Reset(ErrConnectionRefused());
    return;
  }
  if (!seg.Has(kSyn)) return;
  OnSegmentReceived(now);
  irs_ = seg.seq;
  rcv_nxt_ = seg.seq + 1;
  rcv_adv_ = rcv_nxt_;
  last_ack_sent_ = rcv_nxt_;
  uint8_t our_scale = rcv_wscale_;
  TakeSynOptions(seg, now);
  if (!seg.wscale) our_scale = 0;
  rcv_wscale_ = our_scale;
  snd_wnd_ = seg.window;
  snd_wl1_ = seg.seq;
  snd_wl2_ = seg.ack;
  if (ack_ok) {
    snd_una_ = seg.ack;
    syn_acked_ = true;
    if (ts_ok_ && seg.ts && seg.ts->ecr != 0) {
      rtt_.Sample(std::chrono::milliseconds(Millis(now) - seg.ts->ecr));
    } else if (rtt_.BackoffCount() == 0) {
      rtt_.Sample(now - rtt_start_);
    }
    rtt_.ResetBackoff();
    retries_ = 0;
    OnAllAcked();
    state_ = State::kEstablished;
    ever_established_ = true;
    send_syn_ = false;
    ack_now_ = true;
  } else {
    state_ = State::kSynReceived;  // simultaneous open
    send_syn_ = true;
  }
}

bool Tcb::AcceptableSeq(const Segment& seg) const {
  uint32_t wnd = static_cast<uint32_t>(rcv_adv_ - rcv_nxt_);
  if (SeqGT(rcv_nxt_ + RcvWindow(), rcv_adv_)) wnd = static_cast<uint32_t>(RcvWindow());
  uint32_t len = seg.SeqLen();
  if (len == 0) {
    if (wnd == 0) return seg.seq == rcv_nxt_;
    return SeqInWindow(seg.seq, rcv_nxt_, wnd);
  }
  if (wnd == 0) return false;
  Seq last = seg.seq + len - 1;
  return SeqInWindow(seg.seq, rcv_nxt_, wnd) || SeqInWindow(last, rcv_nxt_, wnd) ||
         (SeqLT(seg.seq, rcv_nxt_) && SeqGT(last, rcv_nxt_ + wnd));
}

void Tcb::ProcessAck(Time now, const Segment& seg) {
  if (SeqGT(seg.ack, snd_max_)) {
    ack_now_ = true;  // acknowledges what we never sent
    return;
  }
  if (SeqLT(seg.ack, snd_una_ - static_cast<uint32_t>(std::min<uint64_t>(max_snd_wnd_, 1u << 30)))) return;

  uint64_t sacked_before = rec_.scoreboard.SackedBytes();
  bool sack_news = false;
  if (sack_ok_ && seg.sack_count > 0)
    sack_news = rec_.scoreboard.Update(std::span(seg.sack.data(), seg.sack_count), snd_una_, snd_max_);

  uint64_t old_wnd = snd_wnd_;
  if (SeqLT(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && SeqLE(snd_wl2_, seg.ack))) {
    snd_wnd_ = uint64_t{seg.window} << snd_wscale_;
    max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
  }

  bool advanced = SeqGT(seg.ack, snd_una_);
  uint32_t acked = advanced ? seg.ack - snd_una_ : 0;
  if (advanced) {
    uint32_t data_acked = acked;
    if (!syn_acked_) {
      syn_acked_ = true;
      --data_acked;
    }
    if (fin_sent_ && !fin_acked_ && SeqGT(seg.ack, DataEnd())) {
      fin_acked_ = true;
      --data_acked;
    }
    sendq_.Consume(data_acked);
    sndq_seq_ += data_acked;
    snd_una_ = seg.ack;
    if (SeqLT(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    if (SeqLT(rec_.high_rxt, snd_una_)) rec_.high_rxt = snd_una_;
    rec_.scoreboard.Advance(snd_una_);

    // A time-out whose resend the peer did not need: the echoed timestamp
    // is older than the resend (Eifel), or the peer reports the resend as a
    // duplicate. Undo the reduction and carry on after the highest data
    // sent instead of sending it all again.
    bool spurious = false;
    if (rec_.rto_rxt && SeqGE(seg.ack, rec_.rto_rxt->end)) {
      const Recovery::RtoResend& r = *rec_.rto_rxt;
      spurious = r.ts && ts_ok_ && seg.ts && SeqLT(seg.ts->ecr, *r.ts);
      if (sack_ok_ && seg.sack_count > 0) {
        const SackBlock& d = seg.sack[0];
        bool dsack = SeqLE(d.end, seg.ack) ||
                     (seg.sack_count > 1 && SeqGE(d.start, seg.sack[1].start) && SeqLE(d.end, seg.sack[1].end));
        if (dsack && SeqLE(d.start, r.start) && SeqGE(d.end, r.end)) spurious = true;
      }
      rec_.rto_rxt.reset();
      if (spurious) {
        ++rec_.spurious_timeouts;
        cc_ops_->Undo(cc_, rec_.undo_cwnd, rec_.undo_ssthresh);
        snd_nxt_ = snd_max_;
        rec_.after_rto = false;
      }
    }
    if (!rec_.rto_rxt) rec_.rto_rxt_pending = false;

    // RTT: the echoed timestamp, or the timed segment when not retransmitted.
    // An echo from before a spurious time-out measures the lost ACK, not the path.
    if (ts_ok_ && seg.ts && seg.ts->ecr != 0 && !spurious) {
      uint32_t ms = Millis(now) - seg.ts->ecr;
      if (ms < 60000) rtt_.Sample(ms == 0 ? Duration(std::chrono::microseconds(500)) : Duration(std::chrono::milliseconds(ms)));
    } else if (rtt_timing_ && SeqGT(seg.ack, rtt_seq_)) {
      rtt_.Sample(now - rtt_start_);
      rtt_timing_ = false;
    }
    rtt_.ResetBackoff();
    retries_ = 0;
    if (rec_.after_rto && SeqGE(snd_una_, rec_.recover)) rec_.after_rto = false;

    if (cc_.in_recovery) {
      if (SeqGE(seg.ack, rec_.recover)) {
        cc_.in_recovery = false;
        rec_.rxts.clear();
        rec_.fast_rxt_due = false;
        cc_ops_->OnRecoveryEnd(cc_);
      }
      // A partial ACK: the next hole is retransmitted by Output.
    } else {
      cc_ops_->OnAck(cc_, data_acked, now, rtt_.HasSample() ? rtt_.Srtt() : std::chrono::milliseconds(100));
    }
    rec_.dupacks = 0;
    // The send buffer follows the congestion window (auto-tuning).
    sndbuf_ = std::clamp<size_t>(2 * cc_.cwnd, cfg_.sndbuf.def, cfg_.sndbuf.max);

    if (snd_una_ == snd_max_) {
      OnAllAcked();
    } else {
      OnAckOfNewData(now);
    }
    if (fin_acked_) {
      switch (state_) {
        case State::kFinWait1:
          state_ = State::kFinWait2;
          OnFinWait2(now);
          break;
        case State::kClosing:
          EnterTimeWait(now);
          break;
        case State::kLastAck:
          Reset(Error());  // a clean end: reads still see EOF
          state_ = State::kClosed;
          return;
        default:
          break;
      }
    }
  }
  bool dup = !advanced && seg.ack == snd_una_ && snd_una_ != snd_max_ &&
             ((seg.payload.empty() && !seg.Has(kFin) && snd_wnd_ == old_wnd) || sack_news);
  if (dup) ++rec_.dupacks;

  if (snd_una_ != snd_max_ && (advanced || dup)) {
    if (sack_ok_) rec_.lost_edge = rec_.scoreboard.LostEdge(snd_una_, kDupThresh, smss_);
    // Fast retransmit (RFC 5681 3.2, RFC 6675 5): three duplicates, or SACKs
    // that show the first unacknowledged byte lost. Not while a time-out's
    // go-back is under way.
    if (!cc_.in_recovery && !rec_.after_rto &&
        ((!advanced && rec_.dupacks >= kDupThresh) || (sack_ok_ && SeqGT(rec_.lost_edge, snd_una_))))
      StartRecovery(now);
    if (cc_.in_recovery) {
      UpdateRecovery();
      // Delivered: newly cumulatively acknowledged plus the signed change
      // in SACKed bytes.
      PrrOnAck(static_cast<int64_t>(acked) + static_cast<int64_t>(rec_.scoreboard.SackedBytes()) -
               static_cast<int64_t>(sacked_before));
    }
  }
  OnWindowUpdate(now);
}




void Tcb::ProcessData(Time now, const Segment& seg) {
  if (state_ != State::kEstablished && state_ != State::kFinWait1 && state_ != State::kFinWait2) return;
  if (user_closed_) {
    // Data for a socket nobody reads any more (RFC 2525 2.17).
    send_rst_ = true;
    rst_seq_ = snd_nxt_;
    Reset(ErrConnectionReset());
    return;
  }
  std::span<const uint8_t> data = seg.payload;
  Seq seq = seg.seq;
  if (SeqLT(seq, rcv_nxt_)) {
    uint32_t skip = rcv_nxt_ - seq;
    if (skip >= data.size()) {
      ack_now_ = true;
      return;
    }
    data = data.subspan(skip);
    seq = rcv_nxt_;
  }
  uint32_t wnd = std::max<uint32_t>(static_cast<uint32_t>(rcv_adv_ - rcv_nxt_), static_cast<uint32_t>(RcvWindow()));
  uint32_t off = seq - rcv_nxt_;
  if (off >= wnd) {
    ack_now_ = true;
    return;
  }
  if (data.size() > wnd - off) data = data.first(wnd - off);

  if (seq == rcv_nxt_) {
    DeliverInOrder(data, seg.hold);
    rcv_nxt_ += static_cast<uint32_t>(data.size());
    if (!reasm_.Empty()) {
      rcv_nxt_ = reasm_.Pop(rcv_nxt_, [&](std::span<const uint8_t> piece) { DeliverInOrder(piece); });
      ack_now_ = true;  // a hole filled: tell the sender at once
    }
    if (ts_ok_ && seg.ts && seg.ts->ecr != 0) {
      uint32_t ms = Millis(now) - seg.ts->ecr;
      if (ms < 60000) rcv_rtt_ = std::chrono::milliseconds(std::max<uint32_t>(ms, 1));
    }
    MoveDrs(now, 0);
    OnDataReceivedNeedsAck(now, seg.payload.size());
    if (rcv_fin_seq_ && *rcv_fin_seq_ == rcv_nxt_) ProcessFin(now);
  } else {
    // The out-of-order queue lives within the receive buffer by what it
    // really costs, however small the pieces.
    size_t used = recvq_.Size();
    reasm_.Insert(rcv_nxt_, seq, data, used >= rcvbuf_ ? 0 : rcvbuf_ - used);
    ack_now_ = true;  // duplicate ACK carrying SACK
  }
}

void Tcb::DeliverInOrder(std::span<const uint8_t> data, const PayloadHold* hold) {
  if (!read_shut_) recvq_.Append(data, hold);
}

void Tcb::MoveDrs(Time now, size_t) {
  // Receive-buffer moderation: once per round trip, let the buffer hold
  // twice what the reader took in the last one (Linux's tcp_rcv_space_adjust).
  if (!cfg_.moderate_rcvbuf) return;
  Time rtt = rcv_rtt_.count() ? rcv_rtt_ : (rtt_.HasSample() ? rtt_.Srtt() : Time(std::chrono::milliseconds(100)));
  if (now - drs_start_ < rtt) return;
  size_t want = 4 * drs_copied_;
  if (want > rcvbuf_) rcvbuf_ = std::min(cfg_.rcvbuf.max, want);
  drs_copied_ = 0;
  drs_start_ = now;
}

void Tcb::ProcessFin(Time now) {
  if (fin_received_) return;
  fin_received_ = true;
  rcv_fin_seq_.reset();
  rcv_nxt_ += 1;
  ack_now_ = true;
  switch (state_) {
    case State::kSynReceived:
    case State::kEstablished:
      state_ = State::kCloseWait;
      break;
    case State::kFinWait1:
      if (fin_acked_) EnterTimeWait(now);
      else state_ = State::kClosing;
      break;
    case State::kFinWait2:
      EnterTimeWait(now);
      break;
    default:
      break;
  }
}

void Tcb::EnterTimeWait(Time now) {
  state_ = State::kTimeWait;
  OnTimeWait(now);
}

}  // namespace velkor::tun::stack::tcp
