// The pipe's segment: a 24-byte little-endian header and its payload, the
// in-memory record that travels through the control block's queues, and the
// serial arithmetic every sequence number and time stamp is compared with.
// Relays speak this format, so the layout is fixed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/buf/buffer.h"

namespace velkor::transport::vrn {

inline constexpr size_t kOverhead = 24;  // header bytes per segment
inline constexpr uint8_t kCmdPush = 81;
inline constexpr uint8_t kCmdAck = 82;
inline constexpr uint8_t kCmdWask = 83;  // window ask
inline constexpr uint8_t kCmdWins = 84;  // window tell
inline constexpr size_t kPoolBufferSize = 1500;
inline constexpr uint32_t kMarked = 0xFFFFFFFF;  // fastack of a segment already fast- or early-resent

// a lies before b in 32-bit serial order.
inline bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline int32_t Diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// The header's value form.
struct SegmentHeader {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  uint32_t len = 0;

  // The header at the front of bytes; none when fewer than 24 bytes. Checks
  // nothing else: the control block decides what an odd field means.
  static std::optional<SegmentHeader> Parse(std::span<const uint8_t> bytes);
  // Writes exactly 24 bytes at out.
  void Encode(uint8_t* out) const;
};

// One segment in a queue. The payload lives in a pooled buffer owned by the
// segment; a default segment holds none.
struct Segment {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  uint32_t rto = 0;
  uint32_t xmit = 0;
  uint32_t resendts = 0;
  uint32_t fastack = 0;
  uint32_t acked = 0;
  common::buf::BufferPtr data;

  size_t Len() const { return data ? data->Len() : 0; }
  SegmentHeader Header() const {
    return {conv, cmd, frg, wnd, ts, sn, una, static_cast<uint32_t>(Len())};
  }
};

// A payload buffer from the process pool: at least 1,500 bytes, empty.
common::buf::BufferPtr NewPoolBuffer(size_t min_size = kPoolBufferSize);

// Milliseconds since the package's monotonic reference, truncated to 32 bits.
uint32_t CurrentMs();
// The same for a reading of the steady clock taken earlier.
uint32_t MsAt(std::chrono::steady_clock::time_point t);

}  // namespace velkor::transport::vrn
