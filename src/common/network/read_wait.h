// ReadWaitOptions carry, from a copy loop to the reader that allocates its
// buffers, the headroom every layer of the destination needs and the largest
// unit the two ends move. Calling order per unit: NewBuffer/NewPacketBuffer
// (or the waiter's own allocation by the same rules), the read, PostReturn,
// then the write, which owns the buffer from then on.
#pragma once

#include "common/network/upstream.h"

namespace velkor::common::network {

inline constexpr int kStreamBufferSize = 32768;
inline constexpr int kPacketBufferSize = 16384;
inline constexpr int kIncreasedBufferSize = 65535;
inline constexpr int kLazyHeadroom = 1024;
inline constexpr int kMaxMTU = 32768;

struct ReadWaitOptions {
  int FrontHeadroom = 0;
  int RearHeadroom = 0;
  int MTU = 0;  // 0: none, use the default size
  bool IncreaseBuffer = false;
  int BatchSize = 0;

  bool NeedHeadroom() const { return FrontHeadroom > 0 || RearHeadroom > 0; }
  // Empty buffers behind FrontHeadroom, with the rear reserved.
  BufferPtr NewBuffer() const { return newBuffer(kStreamBufferSize, true); }
  BufferPtr NewPacketBuffer() const { return newBuffer(kPacketBufferSize, true); }
  // Gives the reserved rear room back before the buffer goes to the writer.
  void PostReturn(Buffer& buffer) const;
  // The buffer itself when it already has the room the destination needs;
  // else a new one holding the same content behind the headroom (the old
  // one is released). The new buffer is always large enough: content is
  // never cut.
  BufferPtr Copy(BufferPtr buffer) const;

  BufferPtr newBuffer(int default_size, bool reserve_rear) const;
};

// Headroom and MTU of the destination (writer) and source (reader) chains.
ReadWaitOptions NewReadWaitOptions(Object* source, Object* destination);

int CalculateFrontHeadroom(Object* writer);
int CalculateRearHeadroom(Object* writer);
int calculateReaderFrontHeadroom(Object* reader);
int calculateReaderMTU(Object* reader);
int calculateWriterMTU(Object* writer);
// The larger of the two MTUs plus the reader's own front headroom; 0 when
// neither side has one or either is above 32,768.
int CalculateMTU(Object* reader, Object* writer);

}  // namespace velkor::common::network
