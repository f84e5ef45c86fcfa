/*
 * Converts segment headers to and from their wire bytes, hands out payload buffers and supplies
 * the 32-bit millisecond clock. Parse and Encode mirror each other over one fixed layout, building
 * each integer from single bytes so that neither the host's byte order nor the alignment of the
 * input matters.
 */
#include "transport/vrn/segment.h"

#include <chrono>

namespace velkor::transport::vrn {
namespace {

uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Time stamps count from this process's own start, so they mean nothing as absolute times to a
// peer.
const std::chrono::steady_clock::time_point kStart = std::chrono::steady_clock::now();

}  // namespace

std::optional<SegmentHeader> SegmentHeader::Parse(std::span<const uint8_t> b) {
  // Must come first: the fixed offsets below reach up to byte 23.
  if (b.size() < kOverhead) return std::nullopt;
  SegmentHeader h;
  h.conv = Get32(&b[0]);
  h.cmd = b[4];
  h.frg = b[5];
  h.wnd = uint16_t(b[6] | b[7] << 8);
  h.ts = Get32(&b[8]);
  h.sn = Get32(&b[12]);
  h.una = Get32(&b[16]);
  h.len = Get32(&b[20]);
  return h;
}

void SegmentHeader::Encode(uint8_t* out) const {
  Put32(out, conv);
  out[4] = cmd;
  out[5] = frg;
  out[6] = uint8_t(wnd);
  out[7] = uint8_t(wnd >> 8);
  Put32(out + 8, ts);
  Put32(out + 12, sn);
  Put32(out + 16, una);
  Put32(out + 20, len);
}

common::buf::BufferPtr NewPoolBuffer(size_t min_size) {
  return common::buf::NewSize(min_size < kPoolBufferSize ? kPoolBufferSize : min_size);
}

uint32_t MsAt(std::chrono::steady_clock::time_point t) {
  // The cast wraps after 2^32 ms, about 49.7 days, so readings are to be compared with Before or
  // Diff, not with <.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t - kStart).count());
}

uint32_t CurrentMs() { return MsAt(std::chrono::steady_clock::now()); }

}  // namespace velkor::transport::vrn
