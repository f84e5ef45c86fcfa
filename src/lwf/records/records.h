// The records the packet filter exchanges with its user-mode client through
// the control device: offsets in bytes, little-endian integers, no gaps
// beyond the named padding. Each record has its offsets as constants (checked
// against each other at compile time), a value form and explicit
// serialisers; Decode refuses input shorter than the record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velkor::lwf::records {

// ---- IntermediateBuffer: one packet record.
inline constexpr size_t kIbQLink = 0, kIbQLinkSize = 16;
inline constexpr size_t kIbDeviceFlags = 16;
inline constexpr size_t kIbLength = 20;
inline constexpr size_t kIbFlags = 24;
inline constexpr size_t kIbM8021q = 28;
inline constexpr size_t kIbFilterID = 32;
inline constexpr size_t kIbReserved = 36, kIbReservedCount = 4;
inline constexpr size_t kIbBuffer = 52;
inline constexpr size_t kMaxEtherFrame = 9014;
inline constexpr size_t kIntermediateBufferSize = 9066;
static_assert(kIbDeviceFlags == kIbQLink + kIbQLinkSize && kIbLength == kIbDeviceFlags + 4 &&
              kIbFlags == kIbLength + 4 && kIbM8021q == kIbFlags + 4 && kIbFilterID == kIbM8021q + 4 &&
              kIbReserved == kIbFilterID + 4 && kIbBuffer == kIbReserved + 4 * kIbReservedCount &&
              kIntermediateBufferSize == kIbBuffer + kMaxEtherFrame);

inline constexpr uint32_t kPacketFlagOnSend = 1;
inline constexpr uint32_t kPacketFlagOnReceive = 2;
inline constexpr uint32_t kNoFilter = 0xFFFFFFFF;

struct IntermediateBuffer {
  uint64_t AdapterHandle = 0;  // first 8 bytes of HAdapterQLinkUnion
  uint32_t DeviceFlags = 0;
  uint32_t Length = 0;
  uint32_t Flags = 0;
  uint32_t M8021q = 0;
  uint32_t FilterID = kNoFilter;
  std::array<uint32_t, 4> Reserved{};
  std::array<uint8_t, kMaxEtherFrame> Buffer{};
};
// Writes the whole record (9066 bytes).
void Encode(const IntermediateBuffer& r, std::span<uint8_t, kIntermediateBufferSize> out);
// Reads a record; at least the header and Length bytes of frame must be there,
// and Length is at most 9014.
bool Decode(std::span<const uint8_t> in, IntermediateBuffer* r);

// ---- Unsorted request (codes 0x83002124, 0x83002128, 0x8300212C).
inline constexpr size_t kUnsortedArray = 0, kUnsortedCount = 8, kUnsortedRequestSize = 32;
inline constexpr size_t kUnsortedOutputSize = 12;
static_assert(kUnsortedCount == kUnsortedArray + 8 && kUnsortedRequestSize >= kUnsortedCount + 4);
struct UnsortedRequest {
  uint64_t Array = 0;  // address of an array of record addresses
  uint32_t Count = 0;
};
void Encode(const UnsortedRequest& r, std::span<uint8_t, kUnsortedRequestSize> out);
bool Decode(std::span<const uint8_t> in, UnsortedRequest* r);  // needs 12 bytes

// ---- EtherRequest.
inline constexpr size_t kErAdapter = 0, kErBuffer = 8, kEtherRequestSize = 16;
static_assert(kErBuffer == kErAdapter + 8 && kEtherRequestSize == kErBuffer + 8);
struct EtherRequest {
  uint64_t AdapterHandle = 0;
  uint64_t Buffer = 0;
};
void Encode(const EtherRequest& r, std::span<uint8_t, kEtherRequestSize> out);
bool Decode(std::span<const uint8_t> in, EtherRequest* r);

// ---- EtherMultiRequest: header, then PacketsNumber record addresses.
inline constexpr size_t kEmrAdapter = 0, kEmrNumber = 8, kEmrSuccess = 12, kEmrPackets = 16;
inline constexpr size_t kEmrMinInput = 24;
static_assert(kEmrNumber == kEmrAdapter + 8 && kEmrSuccess == kEmrNumber + 4 && kEmrPackets == kEmrSuccess + 4 &&
              kEmrMinInput == kEmrPackets + 8);
struct EtherMultiRequestHeader {
  uint64_t AdapterHandle = 0;
  uint32_t PacketsNumber = 0;
  uint32_t PacketsSuccess = 0;
};
void Encode(const EtherMultiRequestHeader& r, std::span<uint8_t, kEmrPackets> out);
bool Decode(std::span<const uint8_t> in, EtherMultiRequestHeader* r);
// Input bytes the driver needs for n addresses (at least 24).
constexpr size_t EtherMultiRequestSize(uint32_t n) {
  size_t s = kEmrPackets + 8 * size_t(n);
  return s < kEmrMinInput ? kEmrMinInput : s;
}

// ---- AdapterMode.
inline constexpr size_t kAmAdapter = 0, kAmFlags = 8, kAdapterModeSize = 12;
static_assert(kAmFlags == kAmAdapter + 8 && kAdapterModeSize == kAmFlags + 4);
struct AdapterMode {
  uint64_t AdapterHandle = 0;
  uint32_t Flags = 0;
};
void Encode(const AdapterMode& r, std::span<uint8_t, kAdapterModeSize> out);
bool Decode(std::span<const uint8_t> in, AdapterMode* r);

// ---- Event requests: adapter and event (16 bytes), or event alone (8).
inline constexpr size_t kAdapterEventSize = 16, kEventSize = 8;
struct AdapterEvent {
  uint64_t AdapterHandle = 0;
  uint64_t Event = 0;
};
void Encode(const AdapterEvent& r, std::span<uint8_t, kAdapterEventSize> out);
bool Decode(std::span<const uint8_t> in, AdapterEvent* r);

// ---- TcpAdapterList.
inline constexpr size_t kMaxAdapters = 32, kAdapterNameSize = 256;
inline constexpr size_t kTalCount = 0, kTalNames = 4, kTalHandles = 8196, kTalMedium = 8452, kTalAddress = 8580,
                        kTalMTU = 8772, kTcpAdapterListSize = 8836;
static_assert(kTalNames == kTalCount + 4 && kTalHandles == kTalNames + kMaxAdapters * kAdapterNameSize &&
              kTalMedium == kTalHandles + 8 * kMaxAdapters && kTalAddress == kTalMedium + 4 * kMaxAdapters &&
              kTalMTU == kTalAddress + 6 * kMaxAdapters && kTcpAdapterListSize == kTalMTU + 2 * kMaxAdapters);
struct TcpAdapterList {
  uint32_t AdapterCount = 0;
  std::array<std::array<char, kAdapterNameSize>, kMaxAdapters> AdapterNameList{};
  std::array<uint64_t, kMaxAdapters> AdapterHandle{};
  std::array<uint32_t, kMaxAdapters> AdapterMediumList{};
  std::array<std::array<uint8_t, 6>, kMaxAdapters> CurrentAddress{};
  std::array<uint16_t, kMaxAdapters> MTU{};
};
void Encode(const TcpAdapterList& r, std::span<uint8_t, kTcpAdapterListSize> out);
// AdapterCount above 32 is refused.
bool Decode(std::span<const uint8_t> in, TcpAdapterList* r);

// ---- Static filters (values within the filter record).
inline constexpr size_t kSfAdapter = 0, kSfDirection = 8, kSfAction = 12, kSfValid = 16, kSfLastReset = 20,
                        kSfPacketsIn = 24, kSfBytesIn = 32, kSfPacketsOut = 40, kSfBytesOut = 48,
                        kSfDataLink = 56, kSfNetwork = 80, kSfTransport = 164, kStaticFilterSize = 184;
inline constexpr size_t kDlSelector = 0, kEthValid = 4, kEthSource = 8, kEthDest = 14, kEthProtocol = 20,
                        kEthPadding = 22, kDataLinkSize = 24;
inline constexpr size_t kNetSelector = 0, kNetUnion = 4, kNetUnionSize = 80, kNetworkSize = 84;
inline constexpr size_t kTrSelector = 0, kTrUnion = 4, kTrUnionSize = 16, kTransportSize = 20;
static_assert(kSfDirection == kSfAdapter + 8 && kSfAction == kSfDirection + 4 && kSfValid == kSfAction + 4 &&
              kSfLastReset == kSfValid + 4 && kSfPacketsIn == kSfLastReset + 4 && kSfBytesIn == kSfPacketsIn + 8 &&
              kSfPacketsOut == kSfBytesIn + 8 && kSfBytesOut == kSfPacketsOut + 8 &&
              kSfDataLink == kSfBytesOut + 8 && kSfNetwork == kSfDataLink + kDataLinkSize &&
              kSfTransport == kSfNetwork + kNetworkSize && kStaticFilterSize == kSfTransport + kTransportSize);
static_assert(kEthSource == kEthValid + 4 && kEthDest == kEthSource + 6 && kEthProtocol == kEthDest + 6 &&
              kEthPadding == kEthProtocol + 2 && kDataLinkSize == kEthPadding + 2 &&
              kSfDataLink + kEthSource == 64 && kSfDataLink + kEthDest == 70 && kSfDataLink + kEthProtocol == 76);
static_assert(kNetworkSize == kNetUnion + kNetUnionSize && kTransportSize == kTrUnion + kTrUnionSize &&
              kSfNetwork + kNetUnion == 84 && kSfTransport + kTrUnion == 168);
// IPv4Filter: ValidFields, source and destination (type + two u32), protocol.
inline constexpr size_t kV4Valid = 0, kV4Source = 4, kV4Dest = 16, kV4Protocol = 28, kV4Size = 32, kV4AddrSize = 12;
static_assert(kV4Source == kV4Valid + 4 && kV4Dest == kV4Source + kV4AddrSize && kV4Protocol == kV4Dest + kV4AddrSize &&
              kV4Size == kV4Protocol + 4 && kV4Size <= kNetUnionSize);
// IPv6Filter: the same with two 16-byte addresses per side.
inline constexpr size_t kV6Valid = 0, kV6Source = 4, kV6Dest = 40, kV6Protocol = 76, kV6Size = 80, kV6AddrSize = 36;
static_assert(kV6Source == kV6Valid + 4 && kV6Dest == kV6Source + kV6AddrSize && kV6Protocol == kV6Dest + kV6AddrSize &&
              kV6Size == kV6Protocol + 4 && kV6Size == kNetUnionSize);
inline constexpr size_t kTuValid = 0, kTuSource = 4, kTuDest = 8, kTuFlags = 12, kTuSize = 16;
inline constexpr size_t kIcValid = 0, kIcType = 4, kIcCode = 6, kIcSize = 8;
static_assert(kTuSource == kTuValid + 4 && kTuDest == kTuSource + 4 && kTuFlags == kTuDest + 4 &&
              kTuSize == kTuFlags + 4 && kTuSize == kTrUnionSize && kIcType == kIcValid + 4 &&
              kIcCode == kIcType + 2 && kIcSize == kIcCode + 2 && kIcSize <= kTrUnionSize);

// The filter record as bytes with field access: the unions are kept as their
// raw bytes, which the driver's static filter table reads through the offsets above.
struct StaticFilter {
  uint64_t Adapter = 0;
  uint32_t DirectionFlags = 0, FilterAction = 0, ValidFields = 0, LastReset = 0;
  uint64_t PacketsIn = 0, BytesIn = 0, PacketsOut = 0, BytesOut = 0;
  uint32_t DataLinkSelector = 0, EthValidFields = 0;
  std::array<uint8_t, 6> EthSource{}, EthDestination{};
  uint16_t EthProtocol = 0;
  uint32_t NetworkSelector = 0;
  std::array<uint8_t, kNetUnionSize> Network{};
  uint32_t TransportSelector = 0;
  std::array<uint8_t, kTrUnionSize> Transport{};
};
void Encode(const StaticFilter& r, std::span<uint8_t, kStaticFilterSize> out);
bool Decode(std::span<const uint8_t> in, StaticFilter* r);
inline constexpr size_t kSftSize = 0, kSftPadding = 4, kSftFilters = 8;
static_assert(kSftPadding == kSftSize + 4 && kSftFilters == kSftPadding + 4);
inline constexpr size_t kPositionedFilterSize = 4 + kStaticFilterSize;  // code 0x83002148
static_assert(kPositionedFilterSize == 188);

// ---- Fast I/O sections.
inline constexpr size_t kFioWriteUnion = 0, kFioReadInProgress = 4, kFioPackets = 8, kFastIOHeaderSize = 8;
inline constexpr size_t kFastIORequestSize = 16;
static_assert(kFioReadInProgress == kFioWriteUnion + 4 && kFioPackets == kFioReadInProgress + 4);
struct FastIOSectionHeader {
  uint16_t Written = 0;             // low half of FastIOWriteUnion
  uint16_t WriteInProgress = 0;     // high half
  uint32_t ReadInProgressFlag = 0;
};
void Encode(const FastIOSectionHeader& r, std::span<uint8_t, kFastIOHeaderSize> out);
bool Decode(std::span<const uint8_t> in, FastIOSectionHeader* r);
struct FastIORequest {
  uint64_t Section = 0;
  uint32_t Size = 0;
};
void Encode(const FastIORequest& r, std::span<uint8_t, kFastIORequestSize> out);
bool Decode(std::span<const uint8_t> in, FastIORequest* r);

}  // namespace velkor::lwf::records
