// Loss recovery: entering SACK recovery, the retransmission list after
// each ACK, proportional rate reduction, and choosing what to resend
// (RFC 6675 NextSeg with the rescue resend, lost resends found from later
// SACKs). Its state is Recovery (recovery.h); the time-out side and its undo
// stay with the timers (timers.cpp) and ACK processing (input.cpp).
#include <algorithm>

#include "tun/stack/tcp/tcb.h"

namespace velkor::tun::stack::tcp {

void Tcb::StartRecovery(Time now) {
  cc_.in_recovery = true;
  rec_.recover = snd_max_;
  rec_.high_rxt = snd_una_;
  rec_.rescue_rxt.reset();
  rec_.rxts.clear();
  uint64_t flight = snd_max_ - snd_una_;
  cc_ops_->OnLoss(cc_, flight, now);
  rec_.prr_delivered = 0;
  rec_.prr_out = 0;
  rec_.recover_fs = flight;
  rec_.fast_rxt_due = true;
  rtt_timing_ = false;
}

void Tcb::UpdateRecovery() {
  // Drop what arrived; a live resend is lost once data first sent after it
  // (at or beyond its mark) is SACKed while it is not.
  Seq top = rec_.scoreboard.Empty() ? snd_una_ : rec_.scoreboard.HighestSacked();
  size_t keep = 0;
  for (Recovery::Rxt r : rec_.rxts) {
    if (SeqLT(r.start, snd_una_)) r.start = snd_una_;
    if (!SeqLT(r.start, r.end) || rec_.scoreboard.SackedIn(r.start, r.end) == r.end - r.start) continue;
    if (!r.lost && !rec_.scoreboard.Empty() && SeqGT(top, r.mark)) {
      r.lost = true;
      ++rec_.lost_retransmits;
    }
    rec_.rxts[keep++] = r;
  }
  rec_.rxts.resize(keep);
}

void Tcb::PrrOnAck(int64_t delivered) {
  if (!sack_ok_) return;  // NewReno keeps cwnd at ssthresh, inflated by duplicates
  if (delivered > 0) rec_.prr_delivered += static_cast<uint64_t>(delivered);
  uint64_t pipe = Pipe();
  uint64_t ssthresh = cc_.ssthresh;
  int64_t sndcnt;
  if (pipe > ssthresh) {
    // Proportional: send ssthresh/RecoverFS of what was delivered.
    uint64_t fs = std::max<uint64_t>(rec_.recover_fs, 1);
    sndcnt = static_cast<int64_t>((rec_.prr_delivered * ssthresh + fs - 1) / fs) - static_cast<int64_t>(rec_.prr_out);
  } else {
    // Slow-start reduction bound: grow back towards ssthresh, at most one
    // segment beyond what was delivered.
    int64_t limit = std::max<int64_t>(static_cast<int64_t>(rec_.prr_delivered) - static_cast<int64_t>(rec_.prr_out),
                                      std::max<int64_t>(delivered, 0)) + smss_;
    sndcnt = std::min<int64_t>(static_cast<int64_t>(ssthresh - pipe), limit);
  }
  cc_.cwnd = pipe + static_cast<uint64_t>(std::max<int64_t>(sndcnt, 0));
}

bool Tcb::FindHole(Seq from, Seq limit, Seq* start, Seq* end) const {
  Seq s, e;
  for (int guard = 0; guard < 100000 && SeqLT(from, limit); ++guard) {
    if (!rec_.scoreboard.NextHole(from, &s, &e) || !SeqLT(s, limit)) return false;
    e = SeqMin(e, limit);
    // Skip what a retransmission of this episode covers (sorted by start).
    for (const Recovery::Rxt& r : rec_.rxts) {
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
  auto it = std::find_if(rec_.rxts.begin(), rec_.rxts.end(), [&](const Recovery::Rxt& r) { return r.start == start; });
  if (it != rec_.rxts.end()) {
    *it = Recovery::Rxt{start, SeqMax(end, it->end), snd_max_, false};
    return;
  }
  it = std::upper_bound(rec_.rxts.begin(), rec_.rxts.end(), start, [](Seq s, const Recovery::Rxt& r) { return SeqLT(s, r.start); });
  rec_.rxts.insert(it, Recovery::Rxt{start, end, snd_max_, false});
}

void Tcb::OutputRecovery(Time now, SegmentSink& sink) {
  if (!sack_ok_) {
    // NewReno (RFC 6582): the first unacknowledged segment once per partial ACK.
    for (int guard = 0; guard < 1024 && (rec_.fast_rxt_due || Pipe() < cc_.cwnd) && SeqLE(rec_.high_rxt, snd_una_);
         ++guard) {
      uint32_t len = std::min<uint32_t>(snd_max_ - snd_una_, smss_);
      Seq data_end = DataEnd();
      if (SeqGT(snd_una_ + len, data_end)) len = data_end - snd_una_;
      if (len == 0 && !(FinReady() && snd_una_ == data_end)) break;
      if (SendData(now, sink, snd_una_, len, true) == 0) break;
      rec_.high_rxt = snd_una_ + std::max<uint32_t>(len, 1);
      rec_.fast_rxt_due = false;
    }
    return;
  }
  // RFC 6675 NextSeg, one segment at a time while cwnd - pipe allows; the
  // window is PRR's (set per ACK).
  uint64_t pipe = Pipe();
  Seq top = rec_.scoreboard.Empty() ? snd_una_ : rec_.scoreboard.HighestSacked();
  Seq data_end = DataEnd();
  for (int guard = 0; guard < 4096; ++guard) {
    uint64_t room = cc_.cwnd > pipe ? cc_.cwnd - pipe : 0;
    if (rec_.fast_rxt_due) room = std::max<uint64_t>(room, smss_);
    if (room == 0) break;
    Seq s = 0, e = 0;
    enum { kNone, kLost, kUnsacked, kRescue } kind = kNone;
    // (1) The lowest lost byte: a retransmission found lost, or a hole
    // below the loss edge not yet resent.
    for (const Recovery::Rxt& r : rec_.rxts) {
      if (r.lost) {
        s = r.start;
        e = r.end;
        kind = kLost;
        break;
      }
    }
    Seq hs, he;
    if (FindHole(SeqMax(rec_.high_rxt, snd_una_), SeqMin(SeqMax(rec_.lost_edge, snd_una_), top), &hs, &he) &&
        (kind == kNone || SeqLT(hs, s))) {
      s = hs;
      e = he;
      kind = kLost;
    }
    if (kind == kNone && rec_.fast_rxt_due) {
      // The first resend goes out even when the loss edge is not yet
      // known to cover snd_una (entry on the duplicate count, perhaps
      // with no SACK blocks at all).
      if (rec_.scoreboard.Empty()) {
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
        rec_.fast_rxt_due = false;
        continue;
      }
    }
    if (kind == kNone && FindHole(SeqMax(rec_.high_rxt, snd_una_), top, &hs, &he)) {
      // (3) An unsacked hole below the highest SACK, not yet deemed lost.
      s = hs;
      e = he;
      kind = kUnsacked;
    }
    if (kind == kNone && (!rec_.rescue_rxt || SeqGT(snd_una_, *rec_.rescue_rxt))) {
      // (4) Rescue: one segment holding the highest unsacked byte, once per
      // episode; its SACK also exposes lost resends sent before it.
      Seq hi = snd_max_;
      if (!rec_.scoreboard.Empty() && rec_.scoreboard.HighestSacked() == snd_max_) hi = rec_.scoreboard.LastHoleEnd(snd_una_);
      if (SeqLT(snd_una_, hi) && !rec_.scoreboard.IsSacked(hi - 1)) {
        Seq lo = SeqMax(snd_una_, hi - smss_);
        for (auto& r : rec_.scoreboard.Ranges()) {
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
      if (kind == kRescue) rec_.rescue_rxt = rec_.recover;
      break;
    }
    if (!rec_.fast_rxt_due && room < len) break;
    uint32_t used = SendData(now, sink, s, len, true);
    if (used == 0) break;
    rec_.fast_rxt_due = false;
    pipe += used;
    if (kind == kRescue) rec_.rescue_rxt = rec_.recover;
    if (kind == kLost || kind == kUnsacked) rec_.high_rxt = SeqMax(rec_.high_rxt, s + used);
    AddRxt(s, s + used);
  }
}

}  // namespace velkor::tun::stack::tcp
