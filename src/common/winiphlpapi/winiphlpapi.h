// The system's TCP and UDP endpoint tables with their owning process ids, in
// the Windows row records, and the owner of a local socket. On Linux the
// tables come from /proc/net and the owners from the descriptors in /proc.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/exceptions/error.h"
#include "common/netip/addr.h"
#include "common/winiphlpapi/records.h"

namespace velkor::common::winiphlpapi {

// Checks that the tables can be read at all.
Error LoadExtendedTable();

// Connected sockets only (no listeners), in the system's order.
Result<std::vector<MibTcpRowOwnerPid>> GetExtendedTcpTable();
Result<std::vector<MibTcp6RowOwnerPid>> GetExtendedTcp6Table();
Result<std::vector<MibUdpRowOwnerPid>> GetExtendedUdpTable();
Result<std::vector<MibUdp6RowOwnerPid>> GetExtendedUdp6Table();

// The process owning the local socket address of a "tcp…" or "udp…" socket.
// TCP needs the exact address and port of a connected socket; UDP takes the
// exact bind first, else a bind to the unspecified address on that port.
// Nothing found: "process not found for " and the address.
Result<uint32_t> FindPid(std::string_view network, const netip::AddrPort& local);

}  // namespace velkor::common::winiphlpapi
