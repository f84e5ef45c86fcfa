/*
 * Reads and writes the header fields of FEC frames one byte at a time, so neither the host's byte
 * order nor the buffer's alignment matters. Outgoing frames get their header from PutFrameHeader
 * or EncodeOOB. Incoming ones have their length tested by Checked, FrameType or ParseOOB before a
 * field is loaded.
 */
#include "transport/vrn/fec/frame.h"

#include <cstring>

#include "common/exceptions/exceptions.h"

namespace velkor::transport::vrn::fec {

namespace exceptions = common::exceptions;

uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t LoadU32(const uint8_t* p) {
  // Each byte is widened before its shift, because a plain uint8_t becomes a signed int and a top
  // byte of 0x80 or more would reach the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void StoreU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

Result<FECPacket> FECPacket::Checked(ConstBytes frame) {
  // Eight bytes cover what seqid() and flag() load and leave data() with at least the size field.
  // The type and the size value are not compared with anything here.
  if (frame.size() < kFrameHeaderSizePlus2) return exceptions::New("fec: frame too short");
  if (frame.size() > kMaxDatagram) return exceptions::New("fec: frame too large");
  return FECPacket(frame);
}

uint32_t FECPacket::seqid() const { return LoadU32(bytes_.data()); }
uint16_t FECPacket::flag() const { return LoadU16(bytes_.data() + 4); }

uint16_t FrameType(ConstBytes frame) { return frame.size() < kFrameHeaderSize ? 0 : LoadU16(frame.data() + 4); }

void PutFrameHeader(Bytes frame, uint32_t seqid, uint16_t type) {
  StoreU32(frame.data(), seqid);
  StoreU16(frame.data() + 4, type);
}

Result<size_t> EncodeOOB(Bytes out, size_t header_offset, uint32_t conv, ConstBytes payload) {
  const size_t total = header_offset + kOOBHeaderSize + payload.size();
  // The test comes before the first store, so a refused call leaves out unchanged.
  if (out.size() < total) return exceptions::New("OOB payload too large");
  uint8_t* p = out.data() + header_offset;
  StoreU32(p, kOOBSeqID);
  StoreU16(p + 4, kTypeOOB);
  // The size counts its own 2 bytes, the conversation id and the payload: 10 payload bytes give
  // 16, and a total of 22 at header_offset 0.
  StoreU16(p + 6, static_cast<uint16_t>(2 + 4 + payload.size()));
  StoreU32(p + 8, conv);
  if (!payload.empty()) std::memmove(p + kOOBHeaderSize, payload.data(), payload.size());
  return total;
}

Result<ConstBytes> ParseOOB(ConstBytes frame) {
  if (frame.size() < kOOBHeaderSize) return exceptions::New("fec: out-of-band frame too short");
  if (LoadU16(frame.data() + 4) != kTypeOOB) return exceptions::New("fec: not an out-of-band frame");
  return frame.subspan(kOOBHeaderSize);
}

}  // namespace velkor::transport::vrn::fec
