/*
 * Works out how much room a copy loop must leave around its data and allocates buffers to match.
 * The headroom and MTU functions walk a reader or writer chain from the outermost layer down, and
 * NewReadWaitOptions gathers their results. newBuffer then turns those figures into an empty
 * buffer, PostReturn reopens the rear room after a read, and Copy moves content only when its
 * buffer lacks the room.
 */
#include "common/network/read_wait.h"

#include <algorithm>
#include <cstring>

namespace velkor::common::network {

namespace {

bool Lazy(Object* v) {
  auto* l = dynamic_cast<WithLazyHeadroom*>(v);
  return l != nullptr && l->LazyHeadroom();
}

template <class Hint, class Get>
int SumHeadroom(Object* v, Object* (*next)(Object*), Get get) {
  int sum = 0;
  for (; v != nullptr; v = next(v)) {
    // A lazy layer ends the walk and replaces the sum so far, so 5 followed by a lazy layer gives
    // 1024, not 1029.
    if (Lazy(v)) return kLazyHeadroom;
    if (auto* h = dynamic_cast<Hint*>(v)) sum += get(*h);
  }
  return sum;
}

}  // namespace

int CalculateFrontHeadroom(Object* writer) {
  return SumHeadroom<WithFrontHeadroom>(writer, NextWriter,
                                        [](WithFrontHeadroom& h) { return h.FrontHeadroom(); });
}

int CalculateRearHeadroom(Object* writer) {
  return SumHeadroom<WithRearHeadroom>(writer, NextWriter, [](WithRearHeadroom& h) { return h.RearHeadroom(); });
}

int calculateReaderFrontHeadroom(Object* reader) {
  return SumHeadroom<WithFrontHeadroom>(reader, NextReader,
                                        [](WithFrontHeadroom& h) { return h.FrontHeadroom(); });
}

int calculateReaderMTU(Object* reader) {
  int mtu = 0;
  for (Object* v = reader; v != nullptr; v = NextReader(v)) {
    if (Lazy(v)) return 0;
    if (auto* r = dynamic_cast<ReaderWithMTU*>(v)) mtu = std::max(mtu, r->ReaderMTU());
  }
  return mtu;
}

int calculateWriterMTU(Object* writer) {
  int mtu = 0;
  for (Object* v = writer; v != nullptr; v = NextWriter(v)) {
    if (Lazy(v)) return 0;
    if (auto* w = dynamic_cast<WriterWithMTU*>(v)) {
      int m = w->WriterMTU();
      // Keeps the smallest positive value. Zero means no limit: 0 then 1400 gives 1400, and 1400
      // then 0 stays 1400.
      if (mtu == 0 || (m > 0 && m < mtu)) mtu = m;
    }
  }
  return mtu;
}

int CalculateMTU(Object* reader, Object* writer) {
  int r = calculateReaderMTU(reader);
  int w = calculateWriterMTU(writer);
  if ((r == 0 && w == 0) || r > kMaxMTU || w > kMaxMTU) return 0;
  // The larger MTU wins so that a full unit from either side fits. Writer 1400, no reader MTU and
  // reader headroom 8 give 1408.
  return std::max(r, w) + calculateReaderFrontHeadroom(reader);
}

ReadWaitOptions NewReadWaitOptions(Object* source, Object* destination) {
  ReadWaitOptions o;
  o.FrontHeadroom = CalculateFrontHeadroom(destination);
  o.RearHeadroom = CalculateRearHeadroom(destination);
  o.MTU = CalculateMTU(source, destination);
  return o;
}

BufferPtr ReadWaitOptions::newBuffer(int default_size, bool reserve_rear) const {
  int size = default_size;
  if (IncreaseBuffer) {
    size = kIncreasedBufferSize;
  } else if (MTU > 0) {
    size = FrontHeadroom + MTU + RearHeadroom;
  }
  BufferPtr b = buf::NewSize(static_cast<size_t>(size));
  // Front room must be set while the buffer is empty, because Resize also sets the length, here to
  // 0.
  if (FrontHeadroom > 0) b->Resize(static_cast<size_t>(FrontHeadroom), 0);
  if (RearHeadroom > 0 && reserve_rear) b->Reserve(static_cast<size_t>(RearHeadroom));
  return b;
}

void ReadWaitOptions::PostReturn(Buffer& buffer) const {
  if (RearHeadroom > 0) buffer.OverCap(static_cast<size_t>(RearHeadroom));
}

BufferPtr ReadWaitOptions::Copy(BufferPtr buffer) const {
  if (buffer->Start() >= static_cast<size_t>(FrontHeadroom) &&
      buffer->FreeLen() >= static_cast<size_t>(RearHeadroom)) {
    return buffer;
  }
  size_t need = buffer->Len() + static_cast<size_t>(RearHeadroom);
  // The rear is left unreserved because need already includes it; FreeLen must count that room for
  // the comparison below.
  BufferPtr n = newBuffer(kPacketBufferSize, false);
  if (n->FreeLen() < need) {
    // A datagram larger than the usual buffer: take one that fits rather
    // than cutting it.
    n = buf::NewSize(static_cast<size_t>(FrontHeadroom) + need);
    n->Resize(static_cast<size_t>(FrontHeadroom), 0);
  }
  if (buffer->Len() > 0) std::memcpy(n->Extend(buffer->Len()).data(), buffer->Bytes().data(), buffer->Len());
  return n;  // the old buffer is released as it goes out of scope
}

}  // namespace velkor::common::network
