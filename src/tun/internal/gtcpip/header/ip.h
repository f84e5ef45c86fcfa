// IPv4 (RFC 791) and IPv6 (RFC 8200) header views and their encoders.
#pragma once

#include <vector>

#include "common/netip/addr.h"
#include "tun/internal/gtcpip/header/view.h"

namespace velkor::tun::internal::gtcpip::header {

inline constexpr size_t kIPv4MinimumSize = 20;
// Fifteen words of 4 bytes, the most the 4-bit length field can express.
inline constexpr size_t kIPv4MaximumHeaderSize = 60;
inline constexpr size_t kIPv6MinimumSize = 40;
// Flag values are as Flags() returns them, after the shift by 5: byte 0x20 gives 1 and 0x40 gives
// 2.
inline constexpr uint8_t kIPv4FlagMoreFragments = 1;
inline constexpr uint8_t kIPv4FlagDontFragment = 2;

// Serialisation contracts of the encoders' optional parts. The system itself
// defines no kinds and encodes with both lists empty.
class IPv4SerializableOption {
 public:
  // The option lists hold plain pointers that the encoder does not free, so the objects must
  // outlive the Encode call.
  virtual ~IPv4SerializableOption() = default;
  // The option's first byte, and its whole encoding if the object has no payload interface.
  virtual uint8_t optionType() const = 0;
};
class IPv4SerializableOptionPayload {
 public:
  // Meant to be implemented beside IPv4SerializableOption on the same object, where Encode finds
  // it with dynamic_cast.
  virtual ~IPv4SerializableOptionPayload() = default;
  // Counts the payload alone; Encode adds the type and length bytes.
  virtual size_t length() const = 0;
  // Returns the bytes written, which set the length byte and the start of the next option.
  virtual size_t serializeInto(std::span<uint8_t> dst) const = 0;
};
using IPv4OptionsSerializer = std::vector<const IPv4SerializableOption*>;

class IPv6SerializableExtHdr {
 public:
  virtual ~IPv6SerializableExtHdr() = default;
  // Stored in the header before this one, to say what follows.
  virtual uint8_t identifier() const = 0;
  // The full size of the extension header, as Encode adds no bytes around it.
  virtual size_t length() const = 0;
  // next_header has to be stored by the implementation. The returned count decides where the next
  // header starts.
  virtual size_t serializeInto(uint8_t next_header, std::span<uint8_t> dst) const = 0;
};
using IPv6ExtHdrSerializer = std::vector<const IPv6SerializableExtHdr*>;

struct IPv4Fields {
  uint8_t TOS = 0;
  // Stored as given; Encode does not work it out from the options or the payload.
  uint16_t TotalLength = 0;
  uint16_t ID = 0;
  uint8_t Flags = 0;
  // In bytes, and divided by 8 on writing, so 1480 is stored as 185.
  uint16_t FragmentOffset = 0;
  uint8_t TTL = 0;
  uint8_t Protocol = 0;
  uint16_t Checksum = 0;
  common::netip::Addr SrcAddr;
  common::netip::Addr DstAddr;
  IPv4OptionsSerializer Options;
};

struct IPv6Fields {
  uint8_t TrafficClass = 0;
  uint32_t FlowLabel = 0;
  // Counts extension headers too, since Payload() starts right after the 40 fixed bytes; Encode
  // does not add them.
  uint16_t PayloadLength = 0;
  // Wider than the field it ends in, so Encode keeps the low 8 bits.
  TransportProtocolNumber TransportProtocol = 0;
  uint8_t HopLimit = 0;
  common::netip::Addr SrcAddr;
  common::netip::Addr DstAddr;
  IPv6ExtHdrSerializer ExtensionHeaders;
};

// A view over the caller's bytes. Setters are const because they change the bytes and not the
// view, so the buffer must outlive it.
class IPv4 : public View {
 public:
  using View::View;

  // The low half of the byte counts 4-byte words: 0x45 gives 20.
  uint8_t HeaderLength() const { return static_cast<uint8_t>((U8(0) & 0x0F) * 4); }
  void SetHeaderLength(uint8_t n) const;
  uint8_t TOS() const { return U8(1); }
  uint16_t TotalLength() const { return U16(2); }
  void SetTotalLength(uint16_t v) const { PutU16(2, v); }
  uint16_t ID() const { return U16(4); }
  void SetID(uint16_t v) const { PutU16(4, v); }
  uint8_t Flags() const { return static_cast<uint8_t>(U8(6) >> 5); }
  // The low 13 bits count units of 8 bytes.
  uint16_t FragmentOffset() const { return static_cast<uint16_t>((U16(6) & 0x1FFF) * 8); }
  void SetFlagsFragmentOffset(uint8_t flags, uint16_t offset) const {
    // offset / 8 is at most 8191 and cannot reach the flag bits; an offset that is no multiple of
    // 8 is rounded down.
    PutU16(6, static_cast<uint16_t>(flags << 13 | offset / 8));
  }
  bool More() const { return Flags() & kIPv4FlagMoreFragments; }
  uint8_t TTL() const { return U8(8); }
  void SetTTL(uint8_t v) const { PutU8(8, v); }
  uint8_t Protocol() const { return U8(9); }
  TransportProtocolNumber TransportProtocol() const { return U8(9); }
  uint16_t Checksum() const { return U16(10); }
  void SetChecksum(uint16_t v) const { PutU16(10, v); }
  Address SourceAddress() const { return Address::From4(SourceAddressSlice().first<4>()); }
  Address DestinationAddress() const { return Address::From4(DestinationAddressSlice().first<4>()); }
  void SetSourceAddress(const Address& a) const { SetAddr(12, a); }
  void SetDestinationAddress(const Address& a) const { SetAddr(16, a); }
  common::netip::Addr SourceAddr() const { return common::netip::Addr::FromSlice(Range(12, 4)); }
  common::netip::Addr DestinationAddr() const { return common::netip::Addr::FromSlice(Range(16, 4)); }
  // At most 4 bytes of the value (an IPv6 value writes its first 4); an
  // invalid value writes nothing.
  void SetSourceAddr(const common::netip::Addr& a) const { SetValue(12, a, 4); }
  void SetDestinationAddr(const common::netip::Addr& a) const { SetValue(16, a, 4); }
  std::span<uint8_t> SourceAddressSlice() const { return Range(12, 4); }
  std::span<uint8_t> DestinationAddressSlice() const { return Range(16, 4); }
  // The test keeps a header length under 20 from wrapping the count and gives an empty range.
  std::span<uint8_t> Options() const { return Range(20, HeaderLength() > 20 ? HeaderLength() - 20 : 0); }
  std::span<uint8_t> Payload() const;
  // Wraps when the total length is below the header length: 20 - 24 gives 65532. IsValid rules
  // that case out.
  uint16_t PayloadLength() const { return static_cast<uint16_t>(TotalLength() - HeaderLength()); }

  // size is the packet's byte count, which may differ from the view's. The checksum is not tested.
  bool IsValid(size_t size) const;
  // Sum of the first HeaderLength bytes, not complemented.
  uint16_t CalculateChecksum() const;
  void Encode(const IPv4Fields& f) const;

 private:
  void SetAddr(size_t off, const Address& a) const {
    // A 16-byte address is cut to its first 4 bytes, and an empty one writes nothing.
    size_t n = a.Len() < 4 ? size_t(a.Len()) : 4;
    PutBytes(off, a.AsSlice().first(n));
  }
};

class IPv6 : public View {
 public:
  using View::View;

  // The cast drops the version: 0x6AB12345 >> 20 is 0x6AB, which leaves 0xAB.
  uint8_t TrafficClass() const { return static_cast<uint8_t>(U32(0) >> 20); }
  uint32_t FlowLabel() const { return U32(0) & 0xFFFFF; }
  void SetTOS(uint8_t traffic_class, uint32_t flow_label) const {
    // Rewrites the whole first word, version included. The mask keeps a flow label above 20 bits
    // out of the traffic class.
    PutU32(0, 6u << 28 | uint32_t(traffic_class) << 20 | (flow_label & 0xFFFFF));
  }
  uint16_t PayloadLength() const { return U16(4); }
  void SetPayloadLength(uint16_t v) const { PutU16(4, v); }
  // May name an extension header and not the transport protocol, as the chain is not followed.
  uint8_t NextHeader() const { return U8(6); }
  TransportProtocolNumber TransportProtocol() const { return U8(6); }
  void SetNextHeader(uint8_t v) const { PutU8(6, v); }
  uint8_t HopLimit() const { return U8(7); }
  void SetHopLimit(uint8_t v) const { PutU8(7, v); }
  Address SourceAddress() const { return Address::From16(SourceAddressSlice().first<16>()); }
  Address DestinationAddress() const { return Address::From16(DestinationAddressSlice().first<16>()); }
  void SetSourceAddress(const Address& a) const { SetAddr(8, a); }
  void SetDestinationAddress(const Address& a) const { SetAddr(24, a); }
  // Without zone; an IPv4-mapped address stays an IPv6 value.
  common::netip::Addr SourceAddr() const { return common::netip::Addr::FromSlice(Range(8, 16)); }
  common::netip::Addr DestinationAddr() const { return common::netip::Addr::FromSlice(Range(24, 16)); }
  // At most 16 bytes of the value (an IPv4 value writes the field's first
  // 4); an invalid value writes nothing.
  void SetSourceAddr(const common::netip::Addr& a) const { SetValue(8, a, 16); }
  void SetDestinationAddr(const common::netip::Addr& a) const { SetValue(24, a, 16); }
  std::span<uint8_t> SourceAddressSlice() const { return Range(8, 16); }
  std::span<uint8_t> DestinationAddressSlice() const { return Range(24, 16); }
  // Begins with the extension headers, if there are some.
  std::span<uint8_t> Payload() const { return Range(40, PayloadLength()); }

  // Accepts a size larger than header and payload together, so trailing bytes are allowed.
  bool IsValid(size_t size) const;
  // The view must have room for the extension headers as well, which are written from byte 40 on.
  void Encode(const IPv6Fields& f) const;

 private:
  void SetAddr(size_t off, const Address& a) const {
    // An IPv4 address fills the first 4 bytes and leaves the other 12 as they were.
    size_t n = a.Len() < 16 ? size_t(a.Len()) : 16;
    PutBytes(off, a.AsSlice().first(n));
  }
};

}  // namespace velkor::tun::internal::gtcpip::header
