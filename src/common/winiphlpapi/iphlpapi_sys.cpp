/*
 * Builds the TCP and UDP owner tables in the Windows memory layout from the sockets the kernel
 * reports. Each call reads the sockets, resolves their inodes to process ids, packs one row per
 * socket and lets Fill copy the result out or report the size needed. Nothing is kept between a
 * sizing call and the filling call, so the table may have grown in between and a caller must be
 * ready to be told a larger size.
 */
#include "common/winiphlpapi/iphlpapi_sys.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/winerror/winerror.h"
#include "common/winiphlpapi/proc_net.h"
#include "common/winiphlpapi/records.h"
#include "common/winiphlpapi/sock_diag.h"

namespace velkor::common::winiphlpapi {

namespace {

using namespace winerror;

// The table is a 4-byte row count followed directly by the rows, so 24 bytes of rows need 28. A
// null table is the way to ask for the size alone.
uint32_t Fill(void* table, uint32_t* size, const std::vector<uint8_t>& rows, uint32_t count) {
  if (size == nullptr) return kErrorInvalidParameter;
  auto need = static_cast<uint32_t>(4 + rows.size());
  if (table == nullptr || *size < need) {
    *size = need;
    return kErrorInsufficientBuffer;
  }
  // Copied bytewise, so the caller's buffer needs no particular alignment.
  std::memcpy(table, &count, 4);
  if (!rows.empty()) std::memcpy(static_cast<uint8_t*>(table) + 4, rows.data(), rows.size());
  *size = need;
  return kErrorSuccess;
}

template <class Row>
void Append(std::vector<uint8_t>& out, const Row& row) {
  // The row's memory is the output format, so the row structs must keep their exact field order
  // and size.
  const auto* p = reinterpret_cast<const uint8_t*>(&row);
  out.insert(out.end(), p, p + sizeof(Row));
}

std::vector<uint32_t> Owners(const std::vector<ProcSocket>& sockets) {
  std::vector<uint64_t> inodes;
  inodes.reserve(sockets.size());
  // Sockets with inode 0 stay in the list, which keeps result i belonging to socket i.
  for (const ProcSocket& s : sockets) inodes.push_back(s.inode);
  return SystemOwners().Resolve(inodes);
}

}  // namespace

uint32_t SysGetExtendedTcpTable(void* table, uint32_t* size, bool order, uint32_t af, uint32_t table_class,
                                uint32_t reserved) {
  if (af != kAfInet && af != kAfInet6) return kErrorInvalidParameter;
  if (table_class != kTcpTableOwnerPidConnections) return kErrorNotSupported;
  auto read = ReadSockets(af == kAfInet6, IPPROTO_TCP);
  // The cause of a failed read is dropped; callers of this interface get only a number.
  if (!read.Ok()) return kErrorNotSupported;
  const auto& sockets = *read;
  auto owners = Owners(sockets);
  std::vector<uint8_t> rows;
  uint32_t count = 0;
  for (size_t i = 0; i < sockets.size(); i++) {
    const ProcSocket& s = sockets[i];
    uint32_t pid = owners[i];
    if (af == kAfInet) {
      // The initialiser is positional: state, local address and port, remote address and port,
      // owner.
      MibTcpRowOwnerPid r{TcpStateFromLinux(s.state), AddrToDword(s.local.data()), PortToDword(s.local_port),
                          AddrToDword(s.remote.data()), PortToDword(s.remote_port), pid};
      Append(rows, r);
    } else {
      // The IPv6 row has a different field order and is zeroed first, so fields not set below, if
      // any, hold 0 and not stray memory.
      MibTcp6RowOwnerPid r{};
      std::memcpy(r.ucLocalAddr, s.local.data(), 16);
      r.dwLocalPort = PortToDword(s.local_port);
      std::memcpy(r.ucRemoteAddr, s.remote.data(), 16);
      r.dwRemotePort = PortToDword(s.remote_port);
      r.dwState = TcpStateFromLinux(s.state);
      r.dwOwningPid = pid;
      Append(rows, r);
    }
    count++;
  }
  (void)order;  // rows keep the kernel's order either way
  return Fill(table, size, rows, count);
}

// Works like the TCP call, but a UDP row has no state and no remote end. An unknown owner is left
// as pid 0 and the row is still listed.
uint32_t SysGetExtendedUdpTable(void* table, uint32_t* size, bool order, uint32_t af, uint32_t table_class,
                                uint32_t reserved) {
  if (af != kAfInet && af != kAfInet6) return kErrorInvalidParameter;
  if (table_class != kUdpTableOwnerPid) return kErrorNotSupported;
  auto read = ReadSockets(af == kAfInet6, IPPROTO_UDP);
  // An unreadable table is an error, whereas a readable one without sockets succeeds with a count
  // of 0.
  if (!read.Ok()) return kErrorNotSupported;
  const auto& sockets = *read;
  auto owners = Owners(sockets);
  std::vector<uint8_t> rows;
  uint32_t count = 0;
  for (size_t i = 0; i < sockets.size(); i++) {
    const ProcSocket& s = sockets[i];
    uint32_t pid = owners[i];
    if (af == kAfInet) {
      MibUdpRowOwnerPid r{AddrToDword(s.local.data()), PortToDword(s.local_port), pid};
      Append(rows, r);
    } else {
      MibUdp6RowOwnerPid r{};
      std::memcpy(r.ucLocalAddr, s.local.data(), 16);
      r.dwLocalPort = PortToDword(s.local_port);
      r.dwOwningPid = pid;
      Append(rows, r);
    }
    count++;
  }
  (void)order;
  return Fill(table, size, rows, count);
}

}  // namespace velkor::common::winiphlpapi
