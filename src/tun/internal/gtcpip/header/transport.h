// TCP (RFC 793), UDP (RFC 768), ICMPv4 (RFC 792) and ICMPv6 (RFC 4443)
// header views.
#pragma once

#include "tun/internal/gtcpip/header/view.h"

namespace velkor::tun::internal::gtcpip::header {

// Shortest header of each protocol. For TCP this is the header without options, so the real length
// has to come from DataOffset().
inline constexpr size_t kTCPMinimumSize = 20;
inline constexpr size_t kUDPMinimumSize = 8;
inline constexpr size_t kICMPv4MinimumSize = 8;
inline constexpr size_t kICMPv6MinimumSize = 8;

// Single bits of byte 13, combined with OR: SYN and ACK together are 0x12.
inline constexpr uint8_t kTCPFlagFin = 0x01;
inline constexpr uint8_t kTCPFlagSyn = 0x02;
inline constexpr uint8_t kTCPFlagRst = 0x04;
inline constexpr uint8_t kTCPFlagPsh = 0x08;
inline constexpr uint8_t kTCPFlagAck = 0x10;
inline constexpr uint8_t kTCPFlagUrg = 0x20;

struct TCPFields {
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint32_t SeqNum = 0;
  uint32_t AckNum = 0;
  uint8_t DataOffset = 0;
  uint8_t Flags = 0;
  uint16_t WindowSize = 0;
  uint16_t Checksum = 0;
  uint16_t UrgentPointer = 0;
};

// The setters are const because the view holds only a span: writing changes the caller's buffer,
// and copies of a view share the same bytes.
class TCP : public View {
 public:
  using View::View;
  uint16_t SourcePort() const { return U16(0); }
  void SetSourcePort(uint16_t v) const { PutU16(0, v); }
  uint16_t DestinationPort() const { return U16(2); }
  void SetDestinationPort(uint16_t v) const { PutU16(2, v); }
  uint32_t SequenceNumber() const { return U32(4); }
  uint32_t AckNumber() const { return U32(8); }
  // The high nibble counts 32-bit words, so byte 12 = 0x50 gives 5 * 4 = 20. The result ranges
  // from 0 to 60 and is not checked against the 20-byte minimum.
  uint8_t DataOffset() const { return static_cast<uint8_t>((U8(12) >> 4) * 4); }
  // Takes bytes, which must be a multiple of 4 and at most 60: 20 becomes 5, stored as 0x50. The
  // low nibble of byte 12 is overwritten with zero.
  void SetDataOffset(uint8_t n) const { PutU8(12, static_cast<uint8_t>((n / 4) << 4)); }
  uint8_t Flags() const { return U8(13); }
  uint16_t WindowSize() const { return U16(14); }
  uint16_t Checksum() const { return U16(16); }
  void SetChecksum(uint16_t v) const { PutU16(16, v); }
  void SetUrgentPointer(uint16_t v) const { PutU16(18, v); }
  // The min only keeps the subtraction from wrapping. With an offset of 24 in a 20-byte view the
  // length becomes 0, yet Range still ends in OutOfRange because 24 > 20; an offset equal to the
  // size gives an empty span.
  std::span<uint8_t> Payload() const { return Range(DataOffset(), Size() - std::min<size_t>(DataOffset(), Size())); }
  // Sum of the first DataOffset bytes added to partial, not complemented.
  uint16_t CalculateChecksum(uint16_t partial) const;
  void Encode(const TCPFields& f) const;
};

class UDP : public View {
 public:
  using View::View;
  uint16_t SourcePort() const { return U16(0); }
  void SetSourcePort(uint16_t v) const { PutU16(0, v); }
  uint16_t DestinationPort() const { return U16(2); }
  void SetDestinationPort(uint16_t v) const { PutU16(2, v); }
  uint16_t Length() const { return U16(4); }
  void SetLength(uint16_t v) const { PutU16(4, v); }
  uint16_t Checksum() const { return U16(6); }
  void SetChecksum(uint16_t v) const { PutU16(6, v); }
  // Runs to the end of the view without consulting Length(), so a buffer with trailing bytes must
  // be cut before the view is made.
  std::span<uint8_t> Payload() const { return Range(8, Size() - std::min<size_t>(8, Size())); }
  uint16_t CalculateChecksum(uint16_t partial) const;
};

// ICMPv4 and ICMPv6 share the first 8 bytes' layout.
class ICMPBase : public View {
 public:
  using View::View;
  uint8_t Type() const { return U8(0); }
  void SetType(uint8_t v) const { PutU8(0, v); }
  uint8_t Code() const { return U8(1); }
  void SetCode(uint8_t v) const { PutU8(1, v); }
  uint16_t Checksum() const { return U16(2); }
  void SetChecksum(uint16_t v) const { PutU16(2, v); }
  // Echo identifier and sequence (bytes 4-7 of echo messages).
  uint16_t Ident() const { return U16(4); }
  uint16_t Sequence() const { return U16(6); }
  std::span<uint8_t> Payload() const { return Range(8, Size() - std::min<size_t>(8, Size())); }
};

// Type numbers differ between the two families: 3 is kDstUnreachable here but kTimeExceeded in
// ICMPv6, so the IP version must be known before Type() is interpreted.
class ICMPv4 : public ICMPBase {
 public:
  using ICMPBase::ICMPBase;
  static constexpr uint8_t kEchoReply = 0;
  static constexpr uint8_t kDstUnreachable = 3;
  static constexpr uint8_t kEchoRequest = 8;
  static constexpr uint8_t kTimeExceeded = 11;
  static constexpr uint8_t kPortUnreachable = 3;  // code of kDstUnreachable
};

class ICMPv6 : public ICMPBase {
 public:
  using ICMPBase::ICMPBase;
  static constexpr uint8_t kDstUnreachable = 1;
  static constexpr uint8_t kPacketTooBig = 2;
  static constexpr uint8_t kTimeExceeded = 3;
  static constexpr uint8_t kParamProblem = 4;
  static constexpr uint8_t kEchoRequest = 128;
  static constexpr uint8_t kEchoReply = 129;
  static constexpr uint8_t kPortUnreachable = 4;  // code of kDstUnreachable
};

}  // namespace velkor::tun::internal::gtcpip::header
