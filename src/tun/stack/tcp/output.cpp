// What to send. Output runs after every input, user call and timer: a reset
// if one is due, the SYN or SYN-ACK, retransmissions of lost holes during
// recovery, new data within the send and congestion windows, the FIN, and a
// bare ACK when one is owed and nothing else carried it.
#include <algorithm>

#include "tun/stack/tcp/tcb.h"

namespace velkor::tun::stack::tcp {

namespace {

uint32_t StampMillis(Time t) { return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()); }

}  // namespace

void SegmentSink::SendFrom(const Segment& seg, const ByteQueue& q, size_t off, size_t n) {
  std::vector<uint8_t> bytes(n);
  Segment s = seg;
  s.payload = std::span<const uint8_t>(bytes.data(), q.CopyOut(off, bytes));
  Send(s);
}

void Tcb::Poll(Time now, SegmentSink& sink) {
  RunTimers(now);
  Output(now, sink);
}

Seq Tcb::DataEnd() const { return sndq_seq_ + static_cast<uint32_t>(sendq_.Size()); }

bool Tcb::FinReady() const {
  return write_shut_ && (state_ == State::kFinWait1 || state_ == State::kLastAck || state_ == State::kClosing);
}

uint32_t Tcb::RcvWindow() const {
  size_t used = recvq_.Size() + reasm_.Cost();
  size_t free = used >= rcvbuf_ ? 0 : rcvbuf_ - used;
  // Silly-window avoidance (RFC 1122 4.2.3.3): hold back windows below one MSS.
  if (free < std::min<size_t>(rcvbuf_ / 2, smss_)) free = 0;
  size_t cap = size_t{65535} << rcv_wscale_;
  return static_cast<uint32_t>(std::min(free, cap));
}

uint16_t Tcb::WindowField() {
  uint32_t wnd = RcvWindow();
  // Never move the right edge back (RFC 7323 2.4).
  if (SeqLT(rcv_nxt_ + wnd, rcv_adv_)) wnd = rcv_adv_ - rcv_nxt_;
  uint32_t field = wnd >> rcv_wscale_;
  if (field > 65535) field = 65535;
  Seq edge = rcv_nxt_ + (field << rcv_wscale_);
  if (SeqGT(edge, rcv_adv_)) rcv_adv_ = edge;
  return static_cast<uint16_t>(field);
}

void Tcb::FillCommon(Time now, Segment& seg) {
  seg.src_port = local_port_;
  seg.dst_port = remote_port_;
  if (ts_ok_) seg.ts = Timestamps{StampMillis(now), ts_recent_};
}

uint64_t Tcb::Pipe() const {
  // Bytes believed in the network (RFC 6675 SetPipe).
  uint64_t out = snd_max_ - snd_una_;
  if (!cc_.in_recovery) return out - std::min<uint64_t>(rec_.scoreboard.SackedBytes(), out);
  if (sack_ok_) {
    // Unsacked bytes not deemed lost, plus every live retransmission.
    Seq edge = SeqMax(rec_.lost_edge, snd_una_);
    uint64_t pipe = (snd_max_ - edge) - rec_.scoreboard.SackedAbove(edge);
    for (const Recovery::Rxt& r : rec_.rxts) {
      if (!r.lost) pipe += (r.end - r.start) - rec_.scoreboard.SackedIn(r.start, r.end);
    }
    return pipe;
  }
  // Without SACK each duplicate ACK stands for one segment that left.
  uint64_t gone = std::min<uint64_t>(out, uint64_t{rec_.dupacks} * smss_);
  if (SeqLE(rec_.high_rxt, snd_una_)) gone += std::min<uint64_t>(smss_, out - gone);
  return gone >= out ? 0 : out - gone;
}



void Tcb::SendControl(Time now, SegmentSink& sink, Seq seq, uint8_t flags) {
  Segment seg;
  FillCommon(now, seg);
  seg.seq = seq;
  seg.flags = flags;
  if (flags & kAck) {
    seg.ack = rcv_nxt_;
    seg.window = WindowField();
    last_ack_sent_ = rcv_nxt_;
  }
  if (flags & kRst) seg.ts.reset();
  sink.Send(seg);
}

void Tcb::SendAck(Time now, SegmentSink& sink) {
  Segment seg;
  FillCommon(now, seg);
  // The highest sequence sent: after a time-out pulled snd_nxt back, an ACK
  // at snd_nxt would fall below the peer's window and be dropped unread.
  seg.seq = snd_max_;
  seg.ack = rcv_nxt_;
  seg.flags = kAck;
  seg.window = WindowField();
  if (sack_ok_) seg.sack_count = reasm_.SackBlocks(std::span(seg.sack.data(), ts_ok_ ? 3 : 4));
  last_ack_sent_ = rcv_nxt_;
  sink.Send(seg);
  OnAckSent();
}

uint32_t Tcb::SendData(Time now, SegmentSink& sink, Seq seq, uint32_t len, bool retransmit) {
  Segment seg;
  FillCommon(now, seg);
  seg.seq = seq;
  seg.ack = rcv_nxt_;
  seg.flags = kAck;
  seg.window = WindowField();
  if (sack_ok_ && !reasm_.Empty()) {
    seg.sack_count = reasm_.SackBlocks(std::span(seg.sack.data(), ts_ok_ ? 3 : 4));
    uint32_t opt = 4 + 8u * seg.sack_count;
    len = std::min(len, smss_ > opt ? smss_ - opt : 1);
  }
  uint32_t off = seq - sndq_seq_;
  size_t got = off < sendq_.Size() ? std::min<size_t>(len, sendq_.Size() - off) : 0;
  Seq end = seq + static_cast<uint32_t>(got);
  if (FinReady() && end == DataEnd()) {
    seg.flags |= kFin;
    fin_sent_ = true;
  }
  if (got == 0 && !(seg.flags & kFin)) return 0;
  if (got && end == DataEnd()) seg.flags |= kPsh;
  last_ack_sent_ = rcv_nxt_;
  if (got) {
    sink.SendFrom(seg, sendq_, off, got);
  } else {
    sink.Send(seg);
  }
  uint32_t used = static_cast<uint32_t>(got) + ((seg.flags & kFin) ? 1 : 0);
  Seq seg_end = seq + used;
  if (cc_.in_recovery) rec_.prr_out += used;
  if (retransmit) {
    ++retransmitted_segments_;
    if (rec_.rto_rxt_pending) {
      rec_.rto_rxt_pending = false;
      rec_.rto_rxt = Recovery::RtoResend{seg.ts ? std::optional<uint32_t>(seg.ts->val) : std::nullopt, seq, seg_end};
    }
    if (rtt_timing_ && SeqLT(seq, rtt_seq_)) rtt_timing_ = false;  // Karn
  } else if (!rtt_timing_ && !ts_ok_) {
    rtt_timing_ = true;
    rtt_seq_ = seq;
    rtt_start_ = now;
  }
  if (SeqGT(seg_end, snd_max_)) snd_max_ = seg_end;
  OnAckSent();
  OnDataSent(now);
  return used;
}

uint32_t Tcb::SendNew(Time now, SegmentSink& sink, uint64_t room) {
  Seq data_end = DataEnd();
  uint32_t avail = SeqLT(snd_nxt_, data_end) ? data_end - snd_nxt_ : 0;
  bool fin_now = FinReady() && snd_nxt_ == data_end && !fin_sent_;
  if (avail == 0 && !fin_now) return 0;
  uint64_t in_wnd = snd_nxt_ - snd_una_;
  uint64_t usable = snd_wnd_ > in_wnd ? snd_wnd_ - in_wnd : 0;
  uint32_t len = static_cast<uint32_t>(std::min<uint64_t>({avail, smss_, usable, room}));
  if (avail > 0 && (len == 0 || (len < smss_ && len < avail))) return 0;
  uint32_t used = SendData(now, sink, snd_nxt_, len, false);
  snd_nxt_ += used;
  return used;
}


void Tcb::Output(Time now, SegmentSink& sink) {
  if (send_rst_) {
    send_rst_ = false;
    SendControl(now, sink, rst_seq_, kRst);
  }
  if (state_ == State::kClosed) return;

  if (send_syn_) {
    send_syn_ = false;
    Segment seg;
    FillCommon(now, seg);
    seg.seq = iss_;
    seg.flags = kSyn;
    seg.mss = cfg_.mss;
    if (state_ == State::kSynReceived) {
      seg.flags |= kAck;
      seg.ack = rcv_nxt_;
      if (wscale_ok_) seg.wscale = rcv_wscale_;
      seg.sack_permitted = sack_ok_;
      if (!ts_ok_) seg.ts.reset();
    } else {
      if (cfg_.window_scale) seg.wscale = rcv_wscale_;
      seg.sack_permitted = cfg_.sack;
      if (cfg_.timestamps) seg.ts = Timestamps{StampMillis(now), 0};
    }
    // The SYN's own window is not scaled.
    seg.window = static_cast<uint16_t>(std::min<size_t>(rcvbuf_, 65535));
    rcv_adv_ = rcv_nxt_ + seg.window;
    if (SeqLE(snd_max_, iss_)) snd_max_ = iss_ + 1;
    snd_nxt_ = iss_ + 1;
    if (rtt_.BackoffCount() == 0 && !ts_ok_) rtt_start_ = now;
    if (state_ == State::kSynSent) rtt_start_ = now;
    sink.Send(seg);
    OnDataSent(now);
    return;
  }
  if (state_ == State::kSynSent || state_ == State::kSynReceived) {
    ack_now_ = false;
    return;
  }
  if (state_ == State::kTimeWait) {
    if (ack_now_) SendAck(now, sink);
    return;
  }

  bool can_send = state_ != State::kClosed && syn_acked_;
  if (can_send && cc_.in_recovery) OutputRecovery(now, sink);

  // New data (and, after a time-out pulled snd_nxt back, the resend).
  for (int guard = 0; can_send && !(cc_.in_recovery && sack_ok_) && guard < 4096; ++guard) {
    if (!rec_.scoreboard.Empty() && SeqLT(snd_nxt_, snd_max_)) snd_nxt_ = rec_.scoreboard.SkipSacked(snd_nxt_);  // the peer holds it
    Seq data_end = DataEnd();
    uint32_t avail = SeqLT(snd_nxt_, data_end) ? data_end - snd_nxt_ : 0;
    bool fin_now = FinReady() && snd_nxt_ == data_end;
    if (avail == 0 && !fin_now) break;
    uint64_t in_wnd = snd_nxt_ - snd_una_;
    uint64_t usable = snd_wnd_ > in_wnd ? snd_wnd_ - in_wnd : 0;
    uint64_t sacked = std::min<uint64_t>(rec_.scoreboard.SackedBytes(), in_wnd);
    uint64_t flight = cc_.in_recovery ? Pipe() : in_wnd - sacked;
    // Limited transmit (RFC 3042): a new segment for each of the first two
    // duplicates keeps the ACK clock going. SACK blocks on the duplicates
    // already took their segments out of the flight; count only the rest.
    uint64_t cwnd = cc_.cwnd;
    if (!cc_.in_recovery && snd_nxt_ == snd_max_) {
      uint64_t extra = std::min<uint32_t>(rec_.dupacks, 2) * uint64_t{smss_};
      if (extra > sacked) cwnd += extra - sacked;
    }
    uint64_t cwnd_room = cwnd > flight ? cwnd - flight : 0;
    uint32_t seg_max = smss_;
    if (cfg_.gso_max > smss_ && reasm_.Empty()) seg_max = cfg_.gso_max / smss_ * smss_;
    uint32_t len = static_cast<uint32_t>(std::min<uint64_t>({avail, seg_max, usable, cwnd_room}));
    if (avail > 0 && len == 0) break;
    if (len > smss_ && len < avail) len = len / smss_ * smss_;  // whole segments for the link to cut
    // Sender-side silly-window avoidance: a short segment only when it ends
    // the queue or nothing is in flight.
    if (len < smss_ && len < avail && in_wnd > 0) break;
    uint32_t used = SendData(now, sink, snd_nxt_, len, SeqLT(snd_nxt_, snd_max_));
    if (used == 0) break;
    snd_nxt_ += used;
    ack_now_ = false;
  }

  if (can_send && snd_wnd_ == 0) OnZeroWindow(now);

  if (probe_due_) {
    probe_due_ = false;
    // One already acknowledged byte's sequence: the peer answers with an ACK.
    SendControl(now, sink, snd_una_ - 1, kAck);
    ack_now_ = false;
  }
  if (ack_now_) SendAck(now, sink);
}

}  // namespace velkor::tun::stack::tcp
