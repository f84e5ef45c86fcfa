// FEC frames of the datagram pipe (all integers little-endian):
//   0  4  sequence id (0xFFFFFFFF for out-of-band frames)
//   4  2  type: 0xF1 data, 0xF2 parity, 0xF3 out-of-band
//   6  2  size: 2 + payload length (data and out-of-band frames)
//   8  .. payload; out-of-band: conversation id (4 bytes) then the payload
// A parity frame carries, from offset 6 on, the parity of its group's data
// frames from their size field to the end of the longest one.
#pragma once

#include <cstdint>

#include "common/exceptions/error.h"
#include "common/io/io.h"
#include "transport/vrn/snmp.h"

namespace velkor::transport::vrn::fec {

using common::io::Bytes;
using common::io::ConstBytes;

constexpr uint16_t kTypeData = 0xF1;
constexpr uint16_t kTypeParity = 0xF2;
constexpr uint16_t kTypeOOB = 0xF3;
constexpr uint32_t kOOBSeqID = 0xFFFFFFFF;
// id + type, and id + type + size.
constexpr size_t kFrameHeaderSize = 6;
constexpr size_t kFrameHeaderSizePlus2 = 8;
// id, type, size and conversation id in front of an out-of-band payload.
constexpr size_t kOOBHeaderSize = 12;
// No pipe datagram is larger.
constexpr size_t kMaxDatagram = 1500;

// A received frame, checked to hold at least the id, type and size fields.
class FECPacket {
 public:
  static Result<FECPacket> Checked(ConstBytes frame);
  uint32_t seqid() const;
  uint16_t flag() const;
  // From byte 6 on (the size field first).
  ConstBytes data() const { return bytes_.subspan(kFrameHeaderSize); }
  ConstBytes bytes() const { return bytes_; }

 private:
  explicit FECPacket(ConstBytes b) : bytes_(b) {}
  ConstBytes bytes_;
};

// The type field of a frame of at least 6 bytes, else 0.
uint16_t FrameType(ConstBytes frame);

// Writes the header of a data or parity frame at the front of frame.
void PutFrameHeader(Bytes frame, uint32_t seqid, uint16_t type);

// Out-of-band frame codec. EncodeOOB writes id, type, size, conversation id
// and payload at header_offset of out and returns the datagram's length;
// out must hold header_offset + 12 + payload bytes.
Result<size_t> EncodeOOB(Bytes out, size_t header_offset, uint32_t conv, ConstBytes payload);
// The payload of an out-of-band frame (starting at its id): the bytes after
// the first 12. The size field and the conversation id are not examined.
Result<ConstBytes> ParseOOB(ConstBytes frame);

uint16_t LoadU16(const uint8_t* p);
uint32_t LoadU32(const uint8_t* p);
void StoreU16(uint8_t* p, uint16_t v);
void StoreU32(uint8_t* p, uint32_t v);

}  // namespace velkor::transport::vrn::fec
