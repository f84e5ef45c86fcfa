// What to send. Output runs after every input, user call and timer: a reset
// if one is due, the SYN or SYN-ACK, retransmissions of lost holes during
// recovery, new data within the send and congestion windows, the FIN, and a
// bare ACK when one is owed and nothing else carried it.
#include <algorithm>

#include "tun/stack/tcp/tcb.h"

namespace velkor::tun::stack::tcp {

namespace {

uint32_t Millis(Time t) { return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()); }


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
  if (ts_ok_) seg.ts = Timestamps{Millis(now), ts_recent_};
}

uint64_t Tcb::Pipe() const {
  // Bytes believed in the network (RFC 6675 SetPipe).
  uint64_t out = snd_max_ - snd_una_;
  if (!cc_.in_recovery) return out - std::min<uint64_t>(scoreboard_.SackedBytes(), out);
  if (sack_ok_) {
    // Unsacked bytes not deemed lost, plus every live retransmission.
    Seq edge = SeqMax(lost_edge_, snd_una_);
    uint64_t pipe = (snd_max_ - edge) - scoreboard_.SackedAbove(edge);
    for (const Rxt& r : rxts_) {
      if (!r.lost) pipe += (r.end - r.start) - scoreboard_.SackedIn(r.start, r.end);
    }
    return pipe;
  }
  // Without SACK each duplicate ACK stands for one segment that left.
  uint64_t gone = std::min<uint64_t>(out, uint64_t{dupacks_} * smss_);
  if (SeqLE(high_rxt_, snd_una_)) gone += std::min<uint64_t>(smss_, out - gone);
  return gone >= out ? 0 : out - gone;
}

bool Tcb::FindHole(Seq from, Seq limit, Seq* start, Seq* end) const {
  Seq s, e;
  for (int guard = 0; guard < 100000 && SeqLT(from, limit); ++guard) {
    if (!scoreboard_.NextHole(from, &s, &e) || !SeqLT(s, limit)) return false;
    e = SeqMin(e, limit);
    // Skip what a retransmission of this episode covers (sorted by start).
    for (const Rxt& r : rxts_) {
      if (SeqLE(r.end, s)) continue;
      if (SeqGE(r.start, e)) break;
      if (SeqLE(r.start, s)) {
        s = r.end;
      } else {
        e = r.start;
        break;
      }
    }
    if (SeqLT(s, e)) {
      *start = s;
      *end = e;
      return true;
    }
    from = SeqMax(s, e);
  }
  return false;
}

void Tcb::AddRxt(Seq start, Seq end) {
  auto it = std::find_if(rxts_.begin(), rxts_.end(), [&](const Rxt& r) { return r.start == start; });
  if (it != rxts_.end()) {
    *it = Rxt{start, SeqMax(end, it->end), snd_max_, false};
    return;
  }
  it = std::upper_bound(rxts_.begin(), rxts_.end(), start, [](Seq s, const Rxt& r) { return SeqLT(s, r.start); });
  rxts_.insert(it, Rxt{start, end, snd_max_, false});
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
  if (cc_.in_recovery) prr_out_ += used;
  if (retransmit) {
    ++retransmitted_segments_;
    if (rto_rxt_pending_) {
      rto_rxt_pending_ = false;
      rto_rxt_ = RtoResend{seg.ts ? std::optional<uint32_t>(seg.ts->val) : std::nullopt, seq, seg_end};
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

void Tcb::OutputRecovery(Time now, SegmentSink& sink) {
  if (!sack_ok_) {
    // NewReno (RFC 6582): the first unacknowledged segment once per partial ACK.
    for (int guard = 0; guard < 1024 && (fast_rxt_due_ || Pipe() < cc_.cwnd) && SeqLE(high_rxt_, snd_una_);
         ++guard) {
      uint32_t len = std::min<uint32_t>(snd_max_ - snd_una_, smss_);
      Seq data_end = DataEnd();
      if (SeqGT(snd_una_ + len, data_end)) len = data_end - snd_una_;
      if (len == 0 && !(FinReady() && snd_una_ == data_end)) break;
      if (SendData(now, sink, snd_una_, len, true) == 0) break;
      high_rxt_ = snd_una_ + std::max<uint32_t>(len, 1);
      fast_rxt_due_ = false;
    }
    return;
  }
  // RFC 6675 NextSeg, one segment at a time while cwnd - pipe allows; the
  // window is PRR's (set per ACK).
  uint64_t pipe = Pipe();
  Seq top = scoreboard_.Empty() ? snd_una_ : scoreboard_.HighestSacked();
  Seq data_end = DataEnd();
  for (int guard = 0; guard < 4096; ++guard) {
    uint64_t room = cc_.cwnd > pipe ? cc_.cwnd - pipe : 0;
    if (fast_rxt_due_) room = std::max<uint64_t>(room, smss_);
    if (room == 0) break;
    Seq s = 0, e = 0;
    enum { kNone, kLost, kUnsacked, kRescue } kind = kNone;
    // (1) The lowest lost byte: a retransmission found lost, or a hole
    // below the loss edge not yet resent.
    for (const Rxt& r : rxts_) {
      if (r.lost) {
        s = r.start;
        e = r.end;
        kind = kLost;
        break;
      }
    }
    Seq hs, he;
    if (FindHole(SeqMax(high_rxt_, snd_una_), SeqMin(SeqMax(lost_edge_, snd_una_), top), &hs, &he) &&
        (kind == kNone || SeqLT(hs, s))) {
      s = hs;
      e = he;
      kind = kLost;
    }
    if (kind == kNone && fast_rxt_due_) {
      // The first resend goes out even when the loss edge is not yet
      // known to cover snd_una (entry on the duplicate count, perhaps
      // with no SACK blocks at all).
      if (scoreboard_.Empty()) {
        s = snd_una_;
        e = snd_max_;
        kind = kLost;
      } else if (FindHole(snd_una_, top, &hs, &he)) {
        s = hs;
        e = he;
        kind = kLost;
      }
    }
    if (kind == kNone) {
      // (2) New data.
      uint32_t used = SendNew(now, sink, room);
      if (used) {
        pipe += used;
        fast_rxt_due_ = false;
        continue;
      }
    }
    if (kind == kNone && FindHole(SeqMax(high_rxt_, snd_una_), top, &hs, &he)) {
      // (3) An unsacked hole below the highest SACK, not yet deemed lost.
      s = hs;
      e = he;
      kind = kUnsacked;
    }
    if (kind == kNone && (!rescue_rxt_ || SeqGT(snd_una_, *rescue_rxt_))) {
      // (4) Rescue: one segment holding the highest unsacked byte, once per
      // episode; its SACK also exposes lost resends sent before it.
      Seq hi = snd_max_;
      if (!scoreboard_.Empty() && scoreboard_.HighestSacked() == snd_max_) hi = scoreboard_.LastHoleEnd(snd_una_);
      if (SeqLT(snd_una_, hi) && !scoreboard_.IsSacked(hi - 1)) {
        Seq lo = SeqMax(snd_una_, hi - smss_);
        for (auto& r : scoreboard_.Ranges()) {
          if (SeqLT(r.end, hi) && SeqGT(r.end, lo)) lo = r.end;
        }
        s = lo;
        e = hi;
        kind = kRescue;
      }
    }
    if (kind == kNone) break;
    if (SeqLT(s, snd_una_)) s = snd_una_;
    uint32_t len = std::min<uint32_t>(e - s, smss_);
    if (SeqGT(s + len, data_end)) len = SeqGT(data_end, s) ? data_end - s : 0;
    bool fin_only = len == 0 && FinReady() && fin_sent_ && s == data_end;
    if (len == 0 && !fin_only) {
      if (kind == kRescue) rescue_rxt_ = recover_;
      break;
    }
    if (!fast_rxt_due_ && room < len) break;
    uint32_t used = SendData(now, sink, s, len, true);
    if (used == 0) break;
    fast_rxt_due_ = false;
    pipe += used;
    if (kind == kRescue) rescue_rxt_ = recover_;
    if (kind == kLost || kind == kUnsacked) high_rxt_ = SeqMax(high_rxt_, s + used);
    AddRxt(s, s + used);
  }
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
  if (can_send && cc_.in_recovery) OutputRecovery(now, sink);

  // New data (and, after a time-out pulled snd_nxt back, the resend).
  for (int guard = 0; can_send && !(cc_.in_recovery && sack_ok_) && guard < 4096; ++guard) {
    if (!scoreboard_.Empty() && SeqLT(snd_nxt_, snd_max_)) snd_nxt_ = scoreboard_.SkipSacked(snd_nxt_);  // the peer holds it
    Seq data_end = DataEnd();
    uint32_t avail = SeqLT(snd_nxt_, data_end) ? data_end - snd_nxt_ : 0;
    bool fin_now = FinReady() && snd_nxt_ == data_end;
    if (avail == 0 && !fin_now) break;
    uint64_t in_wnd = snd_nxt_ - snd_una_;
    uint64_t usable = snd_wnd_ > in_wnd ? snd_wnd_ - in_wnd : 0;
    uint64_t sacked = std::min<uint64_t>(scoreboard_.SackedBytes(), in_wnd);
    uint64_t flight = cc_.in_recovery ? Pipe() : in_wnd - sacked;
    // Limited transmit (RFC 3042): a new segment for each of the first two
    // duplicates keeps the ACK clock going. SACK blocks on the duplicates
    // already took their segments out of the flight; count only the rest.
    uint64_t cwnd = cc_.cwnd;
    if (!cc_.in_recovery && snd_nxt_ == snd_max_) {
      uint64_t extra = std::min<uint32_t>(dupacks_, 2) * uint64_t{smss_};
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
