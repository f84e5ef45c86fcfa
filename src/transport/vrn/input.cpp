// Input: every segment of one received datagram, then the flush it calls
// for. Departures from the textbook form that peers rely on: skips are
// counted for every ack of the datagram, only its last ack gives an RTT
// sample, and Input flushes by itself.
#include "transport/vrn/snmp.h"
#include "transport/vrn/vrn.h"

namespace velkor::transport::vrn {

// Drops the segments the peer has received without a gap. The walk stops at the first one not
// before una, so 4, 5, 6, 8 with una 7 loses three. slid is only ever set, so it gathers over the
// whole datagram.
void Vrn::ParseUna(uint32_t una, bool* slid) {
  size_t count = 0;
  snd_buf.ForEach([&](Segment& s) {
    if (!Before(s.sn, una)) return false;
    count++;
    return true;
  });
  if (count > 0) {
    snd_buf.Discard(count);
    *slid = true;
  }
}

// Must follow ParseUna. With nothing left in flight, snd_una catches up with snd_nxt.
void Vrn::ShrinkBuf() {
  Segment* front = snd_buf.Peek();
  snd_una = front ? front->sn : snd_nxt;
}

// Only marks the segment and frees its payload. The entry keeps its place until una passes it, so
// snd_una does not move here.
void Vrn::ParseAck(uint32_t sn) {
  snd_buf.ForEach([&](Segment& s) {
    if (s.sn == sn) {
      s.acked = 1;
      s.data.Release();
      return false;
    }
    return !Before(sn, s.sn);
  });
}

bool Vrn::ParseFastack(uint32_t sn, uint32_t ts) {
  bool due = false;
  snd_buf.ForEach([&](Segment& s) {
    if (Before(sn, s.sn)) return false;
    // Only segments sent no later than the acked one count as skipped; one resent since then gets
    // a fresh chance.
    if (s.sn != sn && !Before(ts, s.ts) && s.fastack != kMarked) {
      s.fastack++;
      if (s.fastack >= static_cast<uint32_t>(fastresend)) due = true;
    }
    return true;
  });
  return due;
}

// A bad segment ends the call with a negative code. Segments before it stay applied, but no RTT
// sample, window growth or flush follows.
int Vrn::Input(uint32_t now, std::span<const uint8_t> data, PacketKind kind, bool ack_no_delay) {
  if (data.size() < kOverhead) return -1;
  Snmp& snmp = DefaultSnmp();
  const uint32_t prev_una = snd_una;
  bool slid = false;
  bool acked = false;
  uint32_t latest_ts = 0;
  uint64_t segs = 0;

  while (data.size() >= kOverhead) {
    SegmentHeader h = *SegmentHeader::Parse(data);
    if (h.conv != conv) return -1;
    if (h.len > data.size() - kOverhead) return -2;
    if (h.cmd < kCmdPush || h.cmd > kCmdWins) return -3;
    auto payload = data.subspan(kOverhead, h.len);

    if (kind == PacketKind::kRegular) rmt_wnd = h.wnd;
    ParseUna(h.una, &slid);
    ShrinkBuf();

    switch (h.cmd) {
      case kCmdAck:
        if (!Before(h.sn, snd_una) && Before(h.sn, snd_nxt)) {
          ParseAck(h.sn);
          if (ParseFastack(h.sn, h.ts)) slid = true;
        }
        // Set even for an ack outside the send window, so a ping's ack still yields an RTT sample.
        acked = true;
        latest_ts = h.ts;
        break;
      case kCmdPush: {
        bool repeat = true;
        if (Before(h.sn, rcv_nxt + rcv_wnd)) {
          // Old segments are acked again, since the first ack may have been lost. Those beyond the
          // window are neither acked nor stored.
          acklist.push_back({h.sn, h.ts});
          if (!Before(h.sn, rcv_nxt)) {
            repeat = false;
            ParseData(h, payload, &repeat);
          }
        }
        if (repeat && kind == PacketKind::kRegular) Add(snmp.RepeatSegs);
        break;
      }
      case kCmdWask:
        probe |= kAskTell;
        break;
      default:
        break;
    }
    data = data.subspan(kOverhead + h.len);
    segs++;
  }
  Add(snmp.InSegs, segs);

  if (acked && kind == PacketKind::kRegular) {
    int32_t rtt = Diff(now, latest_ts);
    if (RttSampleInWindow(rtt)) UpdateAck(rtt);
  }

  if (nocwnd == 0 && Before(prev_una, snd_una) && cwnd < rmt_wnd) {
    if (cwnd < ssthresh) {
      cwnd++;
      incr += mss;
    } else {
      // With mss 1000, incr 4000 grows by 250 + 62 to 4312; cwnd goes from 4 to 5 once incr
      // reaches 5000.
      if (incr < mss) incr = mss;
      incr += (mss * mss) / incr + mss / 16;
      if ((cwnd + 1) * mss <= incr) cwnd = (incr + mss - 1) / mss;
    }
    if (cwnd > rmt_wnd) {
      cwnd = rmt_wnd;
      incr = rmt_wnd * mss;
    }
  }

  if (slid) {
    // A full flush is due when the send window slid or a skipped segment reached the resend limit.
    // Otherwise acks wait until they fill a datagram, 58 of them at mtu 1400 with 24-byte headers,
    // unless ack_no_delay is set.
    Flush(now, FlushKind::kFull);
  } else if (acklist.size() >= mtu / kOverhead || (ack_no_delay && !acklist.empty())) {
    Flush(now, FlushKind::kAck);
  }
  return 0;
}

}  // namespace velkor::transport::vrn
