// The records the driver client exchanges with the packet filter driver, in
// the driver's byte layout (the offsets and serialisers of lwf/records): the
// packet record as its raw bytes with field accessors, the adapter list, the
// request records and the static filter record with its sub-records and the
// accessors of their unions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lwf/records/records.h"

namespace velkor::filterapi {

namespace lrec = lwf::records;

// An adapter handle: opaque, compared as a whole 8-byte value; 0 in a static
// filter stands for every adapter.
using Handle = uint64_t;
using MacAddress = std::array<uint8_t, 6>;

inline constexpr uint32_t kPacketFlagOnSend = 1;     // the host's stack was sending it
inline constexpr uint32_t kPacketFlagOnReceive = 2;  // it arrived from the network
inline constexpr uint32_t kMaxEtherFrame = 9014;

// The 9,066-byte packet record; in an array records start 9,068 bytes apart.
struct alignas(4) IntermediateBuffer {
  uint8_t bytes[lrec::kIntermediateBufferSize];

  // HAdapterQLinkUnion: the handle in the first 8 bytes, or a 16-byte link.
  Handle GetAdapter() const;
  void SetAdapter(Handle h);
  std::array<uint8_t, 16> GetQLink() const;
  void SetQLink(const std::array<uint8_t, 16>& link);

  uint32_t DeviceFlags() const;
  void SetDeviceFlags(uint32_t v);
  uint32_t Length() const;
  void SetLength(uint32_t v);
  uint32_t Flags() const;
  void SetFlags(uint32_t v);
  uint32_t M8021q() const;
  void SetM8021q(uint32_t v);
  uint32_t FilterID() const;
  void SetFilterID(uint32_t v);
  uint32_t Reserved(size_t i) const;
  uint8_t* Buffer() { return bytes + lrec::kIbBuffer; }
  const uint8_t* Buffer() const { return bytes + lrec::kIbBuffer; }
};
static_assert(sizeof(IntermediateBuffer) == 9068 && offsetof(IntermediateBuffer, bytes) == 0);

using TcpAdapterList = lrec::TcpAdapterList;

struct AdapterMode {
  Handle AdapterHandle = 0;
  uint32_t Flags = 0;
};
inline constexpr uint32_t kModeSendRedirect = 1;  // divert what the host sends
inline constexpr uint32_t kModeRecvRedirect = 2;  // divert what arrives

struct EtherRequest {
  Handle AdapterHandle = 0;
  IntermediateBuffer* EthernetPacket = nullptr;
};

struct EtherMultiRequest {
  Handle AdapterHandle = 0;
  uint32_t PacketsNumber = 0;
  uint32_t PacketsSuccess = 0;
  std::vector<IntermediateBuffer*> EthernetPackets;  // PacketsNumber addresses (at most 510)
};
inline constexpr uint32_t kMaxMultiPackets = 510;

// ---- Fast I/O section header.
struct FastIOWriteUnion {
  uint32_t join = 0;
  uint16_t GetNumberOfPackets() const { return uint16_t(join); }
  void SetNumberOfPackets(uint16_t n) { join = (join & 0xFFFF0000u) | n; }
  uint16_t GetWriteInProgressFlag() const { return uint16_t(join >> 16); }
  void SetWriteInProgressFlag(uint16_t f) { join = (join & 0xFFFFu) | uint32_t(f) << 16; }
  uint32_t GetJoin() const { return join; }
  void SetJoin(uint32_t v) { join = v; }
};
struct FastIOSectionHeader {
  FastIOWriteUnion FastIOWriteUnion_;
  uint32_t ReadInProgressFlag = 0;
};
inline constexpr uint32_t kMinFastIoSection = 9076;  // header plus one record (rounded)

// ---- Static filter sub-records.
struct Eth8023Filter {
  uint32_t ValidFields = 0;  // 1 source, 2 destination, 4 protocol
  MacAddress SourceAddress{}, DestinationAddress{};
  uint16_t Protocol = 0;
};
struct DataLinkLayerFilter {
  uint32_t Selector = 0;  // 1: 802.3
  Eth8023Filter Eth8023;
};

struct IPv4Subnet {
  std::array<uint8_t, 4> IP{}, IPMask{};
};
struct IPv4Range {
  std::array<uint8_t, 4> StartIP{}, EndIP{};
};
inline constexpr uint32_t kAddressSubnet = 1, kAddressRange = 2;
struct IPv4Address {
  uint32_t AddressType = 0;
  std::array<uint8_t, 8> Union{};
  void SetSubnet(const IPv4Subnet& s);
  void SetRange(const IPv4Range& r);
  std::optional<IPv4Subnet> GetSubnet() const;
  std::optional<IPv4Range> GetRange() const;
};
struct IPv4Filter {
  uint32_t ValidFields = 0;  // 1 source, 2 destination, 4 protocol
  IPv4Address SourceAddress, DestinationAddress;
  uint8_t Protocol = 0;
};

struct IPv6Subnet {
  std::array<uint8_t, 16> IP{}, IPMask{};
  static constexpr uint32_t GetType() { return kAddressSubnet; }
};
struct IPv6Range {
  std::array<uint8_t, 16> StartIP{}, EndIP{};
  static constexpr uint32_t GetType() { return kAddressRange; }
};
using IPv6AddressType = uint32_t;
struct IPv6Address {
  IPv6AddressType AddressType = 0;
  std::array<uint8_t, 32> Union{};
  void SetSubnet(const IPv6Subnet& s);
  void SetRange(const IPv6Range& r);
  std::optional<IPv6Subnet> GetSubnet() const;
  std::optional<IPv6Range> GetRange() const;
};
struct IPv6Filter {
  uint32_t ValidFields = 0;
  IPv6Address SourceAddress, DestinationAddress;
  uint8_t Protocol = 0;
};

struct NetworkLayerFilter {
  uint32_t Selector = 0;  // 1 IPv4, 2 IPv6
  std::array<uint8_t, lrec::kNetUnionSize> Union{};
  void SetIPv4(const IPv4Filter& f);
  void SetIPv6(const IPv6Filter& f);
  std::optional<IPv4Filter> GetIPv4() const;
  std::optional<IPv6Filter> GetIPv6() const;
};

struct PortRange {
  uint16_t StartRange = 0, EndRange = 0;
};
struct TCPUDPFilter {
  uint32_t ValidFields = 0;  // 1 source port, 2 destination port, 4 TCP flags
  PortRange SourcePort, DestinationPort;
  uint8_t TCPFlags = 0;
};
struct ByteRange {
  uint8_t StartRange = 0, EndRange = 0;
};
struct ICMPFilter {
  uint32_t ValidFields = 0;  // 1 type, 2 code
  ByteRange TypeRange, CodeRange;
};
struct TransportLayerFilter {
  uint32_t Selector = 0;  // 1 TCP/UDP, 2 ICMP
  std::array<uint8_t, lrec::kTrUnionSize> Union{};
  void SetTCPUDP(const TCPUDPFilter& f);
  void SetICMP(const ICMPFilter& f);
  std::optional<TCPUDPFilter> GetTCPUDP() const;
  std::optional<ICMPFilter> GetICMP() const;
};

inline constexpr uint32_t kFilterDataLink = 1, kFilterNetwork = 2, kFilterTransport = 4;

// The driver's 184-byte static filter record.
struct StaticFilter {
  Handle Adapter = 0;
  uint32_t DirectionFlags = 0;
  uint32_t FilterAction = 0;
  uint32_t ValidFields = 0;
  uint32_t LastReset = 0;
  uint64_t PacketsIn = 0, BytesIn = 0, PacketsOut = 0, BytesOut = 0;
  DataLinkLayerFilter DataLinkFilter;
  NetworkLayerFilter NetworkFilter;
  TransportLayerFilter TransportFilter;
};
void Encode(const StaticFilter& f, std::span<uint8_t, lrec::kStaticFilterSize> out);
bool Decode(std::span<const uint8_t> in, StaticFilter* f);

struct StaticFilterTable {
  uint32_t TableSize = 0;
  uint32_t Padding = 0;
  std::vector<StaticFilter> StaticFilters;
};
// 8 + 184 × TableSize bytes.
std::vector<uint8_t> Encode(const StaticFilterTable& t);

}  // namespace velkor::filterapi
