// The read-wait options a copy loop hands to a waited reader: headroom the
// destination chain needs and the unit size to allocate. Kept here until the
// connection contracts package offers the shared record; the fields and the
// allocation rules are the same.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/buf/buffer.h"

namespace velkor::common::pipe {

struct ReadWaitOptions {
  int FrontHeadroom = 0;
  int RearHeadroom = 0;
  int MTU = 0;
  bool IncreaseBuffer = false;
  int BatchSize = 0;

  bool NeedHeadroom() const { return FrontHeadroom > 0 || RearHeadroom > 0; }
  buf::BufferPtr NewBuffer() const { return NewBufferOf(buf::kBufferSize, true); }
  buf::BufferPtr NewPacketBuffer() const { return NewBufferOf(buf::kUDPBufferSize, true); }
  void PostReturn(buf::Buffer& b) const {
    if (RearHeadroom > 0) b.OverCap(static_cast<size_t>(RearHeadroom));
  }
  // The buffer itself when it has the room asked for, else a copy with it.
  buf::BufferPtr Copy(buf::BufferPtr b) const {
    if (b->Start() >= static_cast<size_t>(std::max(FrontHeadroom, 0)) &&
        b->FreeLen() >= static_cast<size_t>(std::max(RearHeadroom, 0))) {
      return b;
    }
    buf::BufferPtr n = NewBufferOf(buf::kUDPBufferSize, false);
    (void)n->Write(b->Bytes());
    return n;
  }

  buf::BufferPtr NewBufferOf(size_t default_size, bool reserve_rear) const {
    size_t size = default_size;
    if (IncreaseBuffer) {
      size = buf::kMaxPooledSize;
    } else if (MTU > 0) {
      size = static_cast<size_t>(std::max(FrontHeadroom, 0) + MTU + std::max(RearHeadroom, 0));
    }
    buf::BufferPtr b = buf::NewSize(size);
    if (FrontHeadroom > 0) b->Resize(static_cast<size_t>(FrontHeadroom), 0);
    if (RearHeadroom > 0 && reserve_rear) b->Reserve(static_cast<size_t>(RearHeadroom));
    return b;
  }
};

}  // namespace velkor::common::pipe
