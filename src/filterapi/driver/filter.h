// A static filter rule in the program's terms and its conversion to and from
// the driver's 184-byte record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filterapi/records.h"

namespace velkor::filterapi::driver {

// An IP address of 4 or 16 bytes and a mask.
struct IPNet {
  std::vector<uint8_t> IP;
  std::vector<uint8_t> Mask;
  // "10.0.0.0/8", "fd00::/8", or the mask in hexadecimal when it is no prefix.
  std::string String() const;
};

enum PacketDirection : uint32_t { DirectionIncoming = 0, DirectionOutgoing = 1, DirectionBoth = 2 };
// 0 pass, 1 drop, 2 to 4 the driver's "no decision" values 3 to 5.
using FilterAction = uint32_t;
inline constexpr FilterAction kActionPass = 0, kActionDrop = 1;

struct Filter {
  std::optional<StaticFilter> Static;  // the record it was read from
  Handle AdapterHandle = 0;
  std::optional<std::vector<uint8_t>> SourceMacAddress, DestinationMacAddress;
  uint16_t EthernetType = 0;
  std::optional<IPNet> SourceAddress, DestinationAddress;
  std::pair<uint16_t, uint16_t> SourcePort{0, 0}, DestinationPort{0, 0};
  uint8_t Protocol = 0;
  PacketDirection Direction = DirectionIncoming;
  FilterAction Action = kActionPass;

  bool Equal(const Filter* other) const;
};

// IPv4 form of an address (4 bytes, or 16 in the IPv4-mapped form) and mask;
// none for other lengths or a mask shorter than 4 bytes.
std::optional<IPv4Address> IPv4AddressFromIP(const std::vector<uint8_t>& ip, const std::vector<uint8_t>& mask);
std::optional<IPNet> IPv4AddressToIPNet(const IPv4Address& a);
std::optional<IPv6Address> IPv6AddressFromIP(const std::vector<uint8_t>& ip, const std::vector<uint8_t>& mask);
std::optional<IPNet> IPv6AddressToIPNet(const IPv6Address& a);

// None when the filter cannot be expressed: a network that does not convert,
// or a source and destination of different families.
std::optional<StaticFilter> ToStaticFilter(const Filter& f);
Filter FromStaticFilter(const StaticFilter& s);

}  // namespace velkor::filterapi::driver
