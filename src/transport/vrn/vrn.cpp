// Set-up, the setters and Send (cutting writes into queued segments).
#include "transport/vrn/vrn.h"

#include <algorithm>
#include <cstring>

namespace velkor::transport::vrn {

// Sizes the assembly area from the default mtu; ApplyMtu sizes it anew whenever the mtu changes.
Vrn::Vrn(uint32_t conv_, Output output_) : conv(conv_), output(std::move(output_)) {
  buffer.resize((mtu + kOverhead) * 3);
}

// m must exceed kOverhead: mss is unsigned and would wrap below it, and Send divides by mss.
// Segments already queued keep the size they were cut to.
void Vrn::ApplyMtu(uint32_t m) {
  mtu = m;
  mss = m - kOverhead;
  buffer.assign((m + kOverhead) * 3, 0);
}

int Vrn::SetMtu(int m) {
  if (m < static_cast<int>(kMtuMin)) return -1;
  ApplyMtu(static_cast<uint32_t>(m));
  return 0;
}

// A negative argument leaves its setting as it was.
int Vrn::NoDelay(int nd, int iv, int resend, int nc) {
  if (nd >= 0) {
    nodelay = static_cast<uint32_t>(nd);
    rx_minrto = nd != 0 ? kRtoNoDelay : kRtoMin;
  }
  // An interval of 0 becomes 10 ms.
  if (iv >= 0) interval = static_cast<uint32_t>(std::clamp(iv, 10, 5000));
  if (resend >= 0) fastresend = resend;
  if (nc >= 0) nocwnd = nc;
  return 0;
}

int Vrn::WndSize(int sndwnd, int rcvwnd) {
  if (sndwnd > 0) snd_wnd = static_cast<uint32_t>(sndwnd);
  if (rcvwnd > 0) rcv_wnd = static_cast<uint32_t>(rcvwnd);
  return 0;
}

// An empty fn only clears the mask; the earlier callback stays stored.
void Vrn::SetLogger(VrnLogType mask, LogOutput fn) {
  if (fn) {
    logmask = mask;
    log = std::move(fn);
  } else {
    logmask = 0;
  }
}

// The comparison keeps the unsigned subtraction from wrapping when rcv_wnd is lowered beneath what
// is queued.
uint16_t Vrn::WndUnused() const {
  if (rcv_queue.Len() < rcv_wnd) return static_cast<uint16_t>(rcv_wnd - rcv_queue.Len());
  return 0;
}

int Vrn::Send(std::span<const uint8_t> data) {
  if (data.empty()) return -1;
  // Stream mode tops up the last queued segment before cutting new ones.
  if (stream != 0) {
    // Only snd_queue is topped up; segments already moved to snd_buf keep their bytes.
    if (Segment* last = snd_queue.Back(); last && last->Len() < mss) {
      size_t room = mss - last->Len();
      size_t n = std::min(room, data.size());
      if (!last->data) last->data = NewPoolBuffer(mss);
      if (last->data->FreeLen() < n) {
        // A pool buffer smaller than mss (the block's mtu raised after queueing).
        auto grown = NewPoolBuffer(mss);
        (void)grown->Write(last->data->Bytes());
        last->data = std::move(grown);
      }
      (void)last->data->Write(data.first(n));
      data = data.subspan(n);
      if (data.empty()) return 0;
    }
  }
  // Rounds up: with mss 100, 250 bytes give 349 / 100 = 3 segments.
  size_t count = data.size() <= mss ? 1 : (data.size() + mss - 1) / mss;
  if (count >= 256) return -2;
  for (size_t i = 0; i < count; i++) {
    size_t size = std::min<size_t>(mss, data.size());
    Segment seg;
    seg.data = NewPoolBuffer(mss);
    (void)seg.data->Write(data.first(size));
    // frg counts the fragments still to follow, so three carry 2, 1, 0, and 0 ends the message.
    seg.frg = stream != 0 ? 0 : static_cast<uint8_t>(count - i - 1);
    snd_queue.Push(std::move(seg));
    data = data.subspan(size);
  }
  return 0;
}

}  // namespace velkor::transport::vrn
