// The receive side: the out-of-order store, in-order hand-over to rcv_queue,
// PeekSize and Recv. Received payloads are copied once, into a pool buffer,
// and only when stored.
#include <algorithm>
#include <cstring>

#include "transport/vrn/snmp.h"
#include "transport/vrn/vrn.h"

namespace velkor::transport::vrn {
namespace {

// std heap algorithms build a max-heap: "greater" puts the serially smallest on top.
bool After(const Segment& a, const Segment& b) { return Before(b.sn, a.sn); }

}  // namespace

void SegmentHeap::Push(Segment s) {
  marks_.insert(s.sn);
  segments_.push_back(std::move(s));
  std::push_heap(segments_.begin(), segments_.end(), After);
}

Segment SegmentHeap::Pop() {
  std::pop_heap(segments_.begin(), segments_.end(), After);
  Segment s = std::move(segments_.back());
  segments_.pop_back();
  marks_.erase(s.sn);
  return s;
}

void Vrn::MoveReady() {
  while (rcv_buf.Len() > 0) {
    if (rcv_buf.Top().sn != rcv_nxt || rcv_queue.Len() >= rcv_wnd) break;
    rcv_queue.Push(rcv_buf.Pop());
    rcv_nxt++;
  }
}

void Vrn::ParseData(const SegmentHeader& h, std::span<const uint8_t> payload, bool* repeat) {
  if (rcv_buf.Has(h.sn)) {
    *repeat = true;
    return;
  }
  Segment seg;
  seg.conv = h.conv;
  seg.cmd = h.cmd;
  seg.frg = h.frg;
  seg.wnd = h.wnd;
  seg.ts = h.ts;
  seg.sn = h.sn;
  seg.una = h.una;
  if (!payload.empty()) {
    seg.data = NewPoolBuffer(payload.size());
    (void)seg.data->Write(payload);
  }
  // The next one in order with room for it goes straight on where the store
  // would hand it at once: no trip through the heap and its set.
  if (h.sn == rcv_nxt && rcv_buf.Len() == 0 && rcv_queue.Len() < rcv_wnd) {
    rcv_queue.Push(std::move(seg));
    rcv_nxt++;
    return;
  }
  rcv_buf.Push(std::move(seg));
  MoveReady();
}

int Vrn::PeekSize() {
  Segment* front = rcv_queue.Peek();
  if (!front) return -1;
  if (front->frg == 0) return static_cast<int>(front->Len());
  // The sum is taken in 8 bits: a front frg of 255 asks for no segment at all.
  if (rcv_queue.Len() < static_cast<uint8_t>(front->frg + 1)) return -1;
  int length = 0;
  rcv_queue.ForEach([&](Segment& s) {
    length += static_cast<int>(s.Len());
    return s.frg != 0;
  });
  return length;
}

common::buf::BufferPtr Vrn::TakeWhole() {
  Segment* front = rcv_queue.Peek();
  if (!front || front->frg != 0 || !front->data) return {};
  const bool fast_recover = rcv_queue.Len() >= rcv_wnd;
  auto [seg, ok] = rcv_queue.Pop();
  MoveReady();
  if (rcv_queue.Len() < rcv_wnd && fast_recover) probe |= kAskTell;
  return std::move(seg.data);
}

int Vrn::Recv(std::span<uint8_t> dst) {
  int peek = PeekSize();
  if (peek < 0) return -1;
  if (dst.size() < static_cast<size_t>(peek)) return -2;
  bool fast_recover = rcv_queue.Len() >= rcv_wnd;
  size_t n = 0;
  while (!rcv_queue.IsEmpty()) {
    auto [seg, ok] = rcv_queue.Pop();
    if (seg.Len() > 0) std::memcpy(dst.data() + n, seg.data->Bytes().data(), seg.Len());
    n += seg.Len();
    if (seg.frg == 0) break;
  }
  MoveReady();
  if (rcv_queue.Len() < rcv_wnd && fast_recover) probe |= kAskTell;
  return static_cast<int>(n);
}

}  // namespace velkor::transport::vrn
