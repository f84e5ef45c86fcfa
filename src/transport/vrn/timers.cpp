// The control block's own timing: the window-probe wait while the peer
// advertises a zero window (500 ms first, x1.5 per ask, at most 120 s), and
// Update/Check for owners that drive the block from their own clock.
#include <algorithm>

#include "transport/vrn/snmp.h"
#include "transport/vrn/vrn.h"

namespace velkor::transport::vrn {

void Vrn::ProbeTiming(uint32_t now) {
  if (rmt_wnd != 0) {
    ts_probe = 0;
    probe_wait = 0;
    return;
  }
  if (probe_wait == 0) {
    probe_wait = kProbeInit;
    ts_probe = now + probe_wait;
  } else if (!Before(now, ts_probe)) {
    probe_wait = std::max(probe_wait, kProbeInit);
    probe_wait += probe_wait / 2;
    probe_wait = std::min(probe_wait, kProbeLimit);
    ts_probe = now + probe_wait;
    probe |= kAskSend;
  }
}

void Vrn::Update(uint32_t now) {
  if (updated == 0) {
    updated = 1;
    ts_flush = now;
  }
  int32_t slap = Diff(now, ts_flush);
  if (slap >= 10000 || slap < -10000) {
    ts_flush = now;
    slap = 0;
  }
  if (slap >= 0) {
    ts_flush += interval;
    if (!Before(now, ts_flush)) ts_flush = now + interval;
    Flush(now, FlushKind::kFull);
  }
}

uint32_t Vrn::Check(uint32_t now) {
  if (updated == 0) return now;
  uint32_t ts = ts_flush;
  int32_t slap = Diff(now, ts);
  if (slap >= 10000 || slap < -10000) ts = now;
  if (!Before(now, ts)) return now;
  int32_t tm_flush = Diff(ts, now);
  int32_t tm_packet = 0x7FFFFFFF;
  bool due = false;
  snd_buf.ForEach([&](Segment& s) {
    int32_t d = Diff(s.resendts, now);
    if (d <= 0) {
      due = true;
      return false;
    }
    tm_packet = std::min(tm_packet, d);
    return true;
  });
  if (due) return now;
  uint32_t minimal = static_cast<uint32_t>(std::min(tm_packet, tm_flush));
  minimal = std::min(minimal, interval);
  return now + minimal;
}

}  // namespace velkor::transport::vrn
