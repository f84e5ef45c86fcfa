// The host's interface enumeration (Linux: getifaddrs over rtnetlink, with
// the index, MTU and flags asked of the kernel per interface). Everything is
// read in the calling thread's network namespace.
#pragma once

#include <string_view>
#include <vector>

#include "common/control/interface.h"
#include "common/metadata/net_addr.h"

namespace velkor::common::control::platform {

Result<std::vector<NetInterface>> Interfaces();
// Prefix records (address bytes and mask) of one interface, in system order.
Result<std::vector<metadata::NetAddr>> InterfaceAddrs(const NetInterface& iface);
Result<NetInterface> InterfaceByName(std::string_view name);
Result<NetInterface> InterfaceByIndex(int index);

}  // namespace velkor::common::control::platform
