// The echo probe packet (all integers big-endian, no padding, no checksum):
//   0   3  "VRN"
//   3   1  packet type: 1 probe, 2 answer (others carried unchanged)
//   4   4  unique packet id
//   8   4  sequence number
//   12  1  chain count
//   13  .. chain entries: version (1), address (4 for version 4, 16 for 6,
//          none otherwise), status (1)
//   ..     data, to the end of the datagram, ICMP payload or TCP frame
// Parsed addresses and data are views into the caller's buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/exceptions/error.h"
#include "common/io/io.h"
#include "common/netip/addr.h"

namespace velkor::echo::vrn {

namespace netip = common::netip;

using common::io::ConstBytes;

constexpr size_t kHeaderSize = 13;
constexpr uint8_t kTypeProbe = 1;
constexpr uint8_t kTypeAnswer = 2;

struct VRNPacketHeader {
  uint8_t Prefix[3] = {'V', 'R', 'N'};
  uint8_t PacketType = 0;
  uint32_t UniquePacketID = 0;
  uint32_t SeqNumber = 0;
  uint8_t ChainCount = 0;
};

// One hop of the chain. IP is 4 or 16 bytes, or empty; when building, a
// 4-byte address under version 6 is written IPv4-mapped and a mapped one
// under version 4 as its 4 bytes.
struct ChainInfo {
  uint8_t IPVersion = 0;
  ConstBytes IP;
  uint8_t Status = 0;

  netip::Addr Addr() const { return netip::Addr::FromSlice(IP); }
};

struct VRNPacket {
  VRNPacketHeader Header;
  std::vector<ChainInfo> Chains;
  ConstBytes Data;
};

// 4 bytes of the system's random source as a big-endian number.
uint32_t GenerateUniquePacketID();

std::vector<uint8_t> CreateVRNPacketWithIDs(uint8_t packet_type, uint32_t packet_id, uint32_t seq,
                                            const std::vector<ChainInfo>& chain, ConstBytes data);

struct CreatedPacket {
  std::vector<uint8_t> bytes;
  uint32_t packet_id = 0;
  uint32_t seq = 0;
};
// A fresh packet id and sequence number 0.
CreatedPacket CreateVRNPacket(uint8_t packet_type, const std::vector<ChainInfo>& chain, ConstBytes data);

// Fails with "packet too short" or "invalid prefix".
Result<VRNPacket> ParseVrnPacket(ConstBytes packet);

// A chain entry for an address, with the version it takes (4 for IPv4 and
// IPv4-mapped addresses, else 6). The entry views storage, which the caller
// keeps alive.
ChainInfo ChainEntryFor(const netip::Addr& addr, std::array<uint8_t, 16>& storage, uint8_t status = 0);

}  // namespace velkor::echo::vrn
