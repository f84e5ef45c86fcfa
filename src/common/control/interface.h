// One host network interface, and the platform's interface record it is
// built from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/exceptions/error.h"
#include "common/netip/addr.h"

namespace velkor::common::control {

inline constexpr uint32_t kFlagUp = 1;
inline constexpr uint32_t kFlagBroadcast = 2;
inline constexpr uint32_t kFlagLoopback = 4;
inline constexpr uint32_t kFlagPointToPoint = 8;
inline constexpr uint32_t kFlagMulticast = 16;
inline constexpr uint32_t kFlagRunning = 32;

// The platform's record: everything but the addresses.
struct NetInterface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;
};

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;
  std::vector<netip::Prefix> Addresses;  // in the order the system reports them

  // All six fields equal, addresses in the same order.
  bool Equals(const Interface& other) const;
  NetInterface ToNetInterface() const { return {Index, MTU, Name, HardwareAddr, Flags}; }
};

// Asks the platform for the interface's addresses; an entry that is no
// network-prefix record becomes the invalid prefix.
Result<Interface> InterfaceFromNet(const NetInterface& iface);

}  // namespace velkor::common::control
