// Flush: owed acks, window probes, then (full flush) new segments and
// retransmissions, packed into datagrams of at most mtu bytes in `buffer` and
// handed to the output callback. Resends by fast or early retransmission mark
// the segment (fastack = kMarked) until its time-out fires; early
// retransmission resends segments that saw fewer skips than the threshold
// when the flush moved nothing new into the send buffer.
#include <algorithm>
#include <cstring>

#include "transport/vrn/snmp.h"
#include "transport/vrn/vrn.h"

namespace velkor::transport::vrn {

uint32_t Vrn::Flush(uint32_t now, FlushKind kind) {
  Snmp& snmp = DefaultSnmp();
  SegmentHeader tmpl;
  tmpl.conv = conv;
  tmpl.cmd = kCmdAck;
  tmpl.wnd = WndUnused();
  tmpl.una = rcv_nxt;

  size_t ptr = 0;
  uint64_t segs = 0;  // counted once a flush, not per header
  auto make_space = [&](size_t n) {
    if (ptr + n > mtu) {
      output(buffer.data(), ptr);
      ptr = 0;
    }
  };
  auto write_header = [&](const SegmentHeader& h) {
    h.Encode(buffer.data() + ptr);
    ptr += kOverhead;
    segs++;
  };

  // An ack below rcv_nxt is written only when it is the last one owed.
  for (size_t i = 0; i < acklist.size(); i++) {
    make_space(kOverhead);
    const AckItem& a = acklist[i];
    if (!Before(a.sn, rcv_nxt) || i == acklist.size() - 1) {
      tmpl.sn = a.sn;
      tmpl.ts = a.ts;
      write_header(tmpl);
    }
  }
  acklist.clear();

  ProbeTiming(now);
  if (probe & kAskSend) {
    make_space(kOverhead);
    tmpl.cmd = kCmdWask;
    write_header(tmpl);
  }
  if (probe & kAskTell) {
    make_space(kOverhead);
    tmpl.cmd = kCmdWins;
    write_header(tmpl);
  }
  probe = 0;

  uint32_t cwnd_eff = std::min(snd_wnd, rmt_wnd);
  if (nocwnd == 0) cwnd_eff = std::min(cwnd, cwnd_eff);

  uint32_t moved = 0;
  while (Before(snd_nxt, snd_una + cwnd_eff) && !snd_queue.IsEmpty()) {
    auto [seg, ok] = snd_queue.Pop();
    seg.conv = conv;
    seg.cmd = kCmdPush;
    seg.sn = snd_nxt++;
    snd_buf.Push(std::move(seg));
    moved++;
  }

  if (kind == FlushKind::kAck) {
    if (nocwnd == 0 && cwnd == 0) {
      cwnd = 1;
      incr = mss;
    }
    if (ptr > 0) output(buffer.data(), ptr);
    Add(snmp.OutSegs, segs);
    Set(snmp.RingBufferSndQueue, snd_queue.Len());
    Set(snmp.RingBufferRcvQueue, rcv_queue.Len());
    Set(snmp.RingBufferSndBuffer, snd_buf.Len());
    return interval;
  }

  const uint32_t resent = fastresend > 0 ? static_cast<uint32_t>(fastresend) : 0xFFFFFFFF;
  uint32_t nearest = interval;
  uint64_t change = 0, lost = 0, fast = 0, early = 0;

  snd_buf.ForEach([&](Segment& seg) {
    if (seg.acked == 1) return true;
    bool send = false;
    if (seg.xmit == 0) {
      send = true;
      sentSegs++;
      seg.rto = rx_rto;
      seg.resendts = now + seg.rto;
    } else if (seg.fastack >= resent && seg.fastack != kMarked) {
      send = true;
      seg.fastack = kMarked;
      seg.rto = rx_rto;
      seg.resendts = now + rx_rto;
      change++;
      fast++;
    } else if (seg.fastack > 0 && seg.fastack < resent && seg.fastack != kMarked && moved == 0) {
      send = true;
      seg.fastack = kMarked;
      seg.rto = rx_rto;
      seg.resendts = now + rx_rto;
      change++;
      early++;
    } else if (!Before(now, seg.resendts)) {
      send = true;
      seg.rto += nodelay != 0 ? rx_rto / 2 : rx_rto;
      seg.fastack = 0;
      seg.resendts = now + seg.rto;
      lost++;
    }
    if (send) {
      seg.xmit++;
      seg.ts = now;
      seg.wnd = tmpl.wnd;
      seg.una = rcv_nxt;
      size_t len = seg.Len();
      make_space(kOverhead + len);
      write_header(seg.Header());
      if (len > 0) {
        std::memcpy(buffer.data() + ptr, seg.data->Bytes().data(), len);
        ptr += len;
      }
      if (seg.xmit >= dead_link) state = 0xFFFFFFFF;
    }
    int32_t d = Diff(seg.resendts, now);
    if (d > 0 && static_cast<uint32_t>(d) < nearest) nearest = static_cast<uint32_t>(d);
    return true;
  });

  timedOutSegs += lost;
  resentSegs += lost + fast + early;
  Add(snmp.LostSegs, lost);
  Add(snmp.FastRetransSegs, fast);
  Add(snmp.EarlyRetransSegs, early);
  Add(snmp.RetransSegs, lost + fast + early);

  if (nocwnd == 0) {
    if (change > 0) {
      uint32_t inflight = snd_nxt - snd_una;
      ssthresh = std::max(inflight / 2, kThreshMin);
      cwnd = ssthresh + resent;
      incr = cwnd * mss;
    }
    if (lost > 0) {
      ssthresh = std::max(cwnd_eff / 2, kThreshMin);
      cwnd = 1;
      incr = mss;
    }
    if (cwnd == 0) {
      cwnd = 1;
      incr = mss;
    }
  }

  if (ptr > 0) output(buffer.data(), ptr);
  Add(snmp.OutSegs, segs);
  Set(snmp.RingBufferSndQueue, snd_queue.Len());
  Set(snmp.RingBufferRcvQueue, rcv_queue.Len());
  Set(snmp.RingBufferSndBuffer, snd_buf.Len());
  return nearest;
}

}  // namespace velkor::transport::vrn
