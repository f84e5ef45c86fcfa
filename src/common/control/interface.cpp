/*
 * Compares interface records and builds a full one by joining a platform record with the addresses
 * queried separately for it.
 */
#include "common/control/interface.h"

#include "common/control/platform.h"
#include "common/metadata/net_addr.h"

namespace velkor::common::control {

bool Interface::Equals(const Interface& other) const {
  return Index == other.Index && MTU == other.MTU && Name == other.Name && HardwareAddr == other.HardwareAddr &&
         Flags == other.Flags && Addresses == other.Addresses;
}

Result<Interface> InterfaceFromNet(const NetInterface& iface) {
  auto addrs = platform::InterfaceAddrs(iface);
  // A failed address query fails the conversion, so callers can tell it from an interface without
  // addresses.
  if (!addrs.Ok()) return addrs.Err();
  Interface out{iface.Index, iface.MTU, iface.Name, iface.HardwareAddr, iface.Flags, {}};
  out.Addresses.reserve(addrs->size());
  for (const auto& a : *addrs) out.Addresses.push_back(metadata::PrefixFromNet(a));
  return out;
}

}  // namespace velkor::common::control
