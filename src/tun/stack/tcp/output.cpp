// What to send. Output runs after every input, user call and timer: a reset
// if one is due, the SYN or SYN-ACK, retransmissions of lost holes during
// recovery, new data within the send and congestion windows, the FIN, and a
// bare ACK when one is owed and nothing else carried it.
#include <algorithm>

#include "tun/stack/tcp/tcb.h"

namespace velkor::tun::stack::tcp {

namespace {

uint32_t Millis(Time t) { return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()); }

constexpr uint32_t kDupThresh = 3;

}  // namespace

void Tcb::Poll(Time now, SegmentSink& sink) {
  RunTimers(now);
  Output(now, sink);
}

Seq Tcb::DataEnd() const { return sndq_seq_ + static_cast<uint32_t>(sendq_.Size()); }

bool Tcb::FinReady() const {
  return write_shut_ && (state_ == State::kFinWait1 || state_ == State::kLastAck || state_ == State::kClosing);
}

uint32_t Tcb::RcvWindow() const {
  size_t used = recvq_.Size() + reasm_.Bytes();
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
  if (ts_ok_) seg.ts = Timestamps{Millis(now), ts_recent_};
}

bool Tcb::LostAt(Seq s) const {
  // RFC 6675 IsLost: enough SACKed bytes above it.
  return scoreboard_.SackedAbove(s) > uint64_t{kDupThresh - 1} * smss_;
}

uint64_t Tcb::Pipe() const {
  // Bytes believed in the network: outstanding, less what the peer holds
  // and what is lost and not yet sent again.
  uint64_t out = snd_max_ - snd_una_;
  uint64_t sacked = scoreboard_.SackedBytes();
  uint64_t lost = 0;
  if (cc_.in_recovery) {
    if (!scoreboard_.Empty()) {
      Seq from = high_rxt_, s, e;
      while (scoreboard_.NextHole(from, &s, &e)) {
        if (!LostAt(s)) break;
        lost += e - s;
        from = e;
      }
    } else {
      // Without SACK each duplicate ACK stands for one segment that left.
      sacked = std::min<uint64_t>(out, uint64_t{dupacks_} * smss_);
      if (SeqLE(high_rxt_, snd_una_)) lost = std::min<uint64_t>(smss_, out - sacked);
    }
  }
  uint64_t gone = sacked + lost;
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
  seg.seq = snd_nxt_;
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
  if (scratch_.size() < len) scratch_.resize(std::max<size_t>(len, cfg_.mss));
  size_t got = len ? sendq_.CopyOut(off, std::span(scratch_.data(), len)) : 0;
  seg.payload = std::span<const uint8_t>(scratch_.data(), got);
  Seq end = seq + static_cast<uint32_t>(got);
  if (FinReady() && end == DataEnd()) {
    seg.flags |= kFin;
    fin_sent_ = true;
  }
  if (got == 0 && !(seg.flags & kFin)) return 0;
  if (got && end == DataEnd()) seg.flags |= kPsh;
  last_ack_sent_ = rcv_nxt_;
  sink.Send(seg);
  uint32_t used = static_cast<uint32_t>(got) + ((seg.flags & kFin) ? 1 : 0);
  Seq seg_end = seq + used;
  if (retransmit) {
    ++retransmitted_segments_;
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
      if (cfg_.timestamps) seg.ts = Timestamps{Millis(now), 0};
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
  // Resends found lost go again first.
  // The pipe still counts a lost resend as in flight, so the window bounds
  // these by count instead.
  for (uint64_t budget = std::max<uint64_t>(2, cc_.cwnd / smss_);
       budget > 0 && can_send && cc_.in_recovery && !resend_.empty(); --budget) {
    Rxt r = resend_.back();
    resend_.pop_back();
    if (SeqLT(r.start, snd_una_)) r.start = snd_una_;
    if (!SeqLT(r.start, r.end) || scoreboard_.IsSacked(r.start)) continue;
    uint32_t len = std::min<uint32_t>(r.end - r.start, smss_);
    if (SendData(now, sink, r.start, len, true) == 0) break;
    rxts_.push_back({r.start, r.start + len, snd_max_});
    if (SeqLT(r.start + len, r.end)) resend_.push_back({r.start + len, r.end, 0});
  }
  // Loss recovery: resend lost holes first while the pipe has room.
  if (can_send && cc_.in_recovery) {
    for (int guard = 0; guard < 1024 && Pipe() < cc_.cwnd; ++guard) {
      Seq s, e;
      bool hole = false;
      if (!scoreboard_.Empty()) {
        Seq from = SeqMax(high_rxt_, snd_una_);
        hole = scoreboard_.NextHole(from, &s, &e) && (LostAt(s) || s == snd_una_);
      } else if (SeqLE(high_rxt_, snd_una_)) {
        s = snd_una_;
        e = snd_max_;
        hole = SeqLT(s, e);
      }
      if (!hole) break;
      uint32_t len = std::min<uint32_t>(e - s, smss_);
      Seq data_end = DataEnd();
      if (SeqGT(s + len, data_end)) len = data_end - s;
      if (len == 0 && !(FinReady() && s == data_end)) break;
      if (SendData(now, sink, s, len, true) == 0) break;
      high_rxt_ = s + std::max<uint32_t>(len, 1);
      if (len) rxts_.push_back({s, s + len, snd_max_});
    }
  }

  // New data (and, after a time-out pulled snd_nxt back, the resend).
  for (int guard = 0; can_send && guard < 4096; ++guard) {
    if (!scoreboard_.Empty() && SeqLT(snd_nxt_, snd_max_)) {
      for (auto& r : scoreboard_.Ranges()) {  // skip what the peer holds
        if (SeqLE(r.start, snd_nxt_) && SeqLT(snd_nxt_, r.end)) snd_nxt_ = r.end;
      }
    }
    Seq data_end = DataEnd();
    uint32_t avail = SeqLT(snd_nxt_, data_end) ? data_end - snd_nxt_ : 0;
    bool fin_now = FinReady() && snd_nxt_ == data_end;
    if (avail == 0 && !fin_now) break;
    uint64_t in_wnd = snd_nxt_ - snd_una_;
    uint64_t usable = snd_wnd_ > in_wnd ? snd_wnd_ - in_wnd : 0;
    uint64_t sacked = std::min<uint64_t>(scoreboard_.SackedBytes(), in_wnd);
    uint64_t flight = cc_.in_recovery ? Pipe() : in_wnd - sacked;
    uint64_t cwnd_room = cc_.cwnd > flight ? cc_.cwnd - flight : 0;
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
