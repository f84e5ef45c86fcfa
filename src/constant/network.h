// Network constants shared by the option records, the dialer, the network
// manager and the connection manager: interface kinds, interface-selection
// strategies and the default idle time-outs of UDP flows by protocol.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "runtime/clock.h"

namespace velkor::constant {

struct InterfaceType {
  uint8_t value = 0;
  // The table's name, or the number in decimal.
  std::string String() const;
  auto operator<=>(const InterfaceType&) const = default;
};
inline constexpr InterfaceType InterfaceTypeWIFI{0};
inline constexpr InterfaceType InterfaceTypeCellular{1};
inline constexpr InterfaceType InterfaceTypeEthernet{2};
inline constexpr InterfaceType InterfaceTypeOther{3};

struct NetworkStrategy {
  uint8_t value = 0;
  std::string String() const;
  auto operator<=>(const NetworkStrategy&) const = default;
};
inline constexpr NetworkStrategy NetworkStrategyDefault{0};
inline constexpr NetworkStrategy NetworkStrategyFallback{1};
inline constexpr NetworkStrategy NetworkStrategyHybrid{2};

// Value to name and name to value; built once, read-only afterwards.
const std::map<InterfaceType, std::string>& InterfaceTypeToString();
const std::map<std::string, InterfaceType>& StringToInterfaceType();
const std::map<NetworkStrategy, std::string>& NetworkStrategyToString();
const std::map<std::string, NetworkStrategy>& StringToNetworkStrategy();

// Destination port to protocol name, and protocol name to the idle time-out
// of a UDP flow of that protocol.
const std::map<uint16_t, std::string>& PortProtocolTable();
const std::map<std::string, runtime::Duration>& ProtocolTimeoutTable();

}  // namespace velkor::constant
