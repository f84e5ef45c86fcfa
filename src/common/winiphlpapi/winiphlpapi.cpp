/*
 * Gives the endpoint tables as typed rows and finds the process owning a local address. The four
 * table getters are one reader, ReadExtendedTable, given a different row type, table call, family
 * and class. FindPid takes a separate path through SearchSocketPid and turns its outcome into an
 * id or an error.
 */
#include "common/winiphlpapi/winiphlpapi.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/winiphlpapi/find_pid.h"
#include "common/winiphlpapi/table_reader.h"

namespace velkor::common::winiphlpapi {

// The error names the first path that fails. Nothing is read or kept, and the IPv6 tables are not
// tried.
Error LoadExtendedTable() {
  for (const char* path : {"/proc/net/tcp", "/proc/net/udp"}) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return exceptions::SyscallError(std::string("open ") + path, errno);
    close(fd);
  }
  return {};
}

Result<std::vector<MibTcpRowOwnerPid>> GetExtendedTcpTable() {
  return ReadExtendedTable<MibTcpRowOwnerPid>(SysGetExtendedTcpTable, "GetExtendedTcpTable", kAfInet,
                                              kTcpTableOwnerPidConnections);
}

// The row type has to fit the family, because the reader cuts the buffer by sizeof(Row): 56 bytes
// here against 24 for IPv4.
Result<std::vector<MibTcp6RowOwnerPid>> GetExtendedTcp6Table() {
  return ReadExtendedTable<MibTcp6RowOwnerPid>(SysGetExtendedTcpTable, "GetExtendedTcpTable", kAfInet6,
                                               kTcpTableOwnerPidConnections);
}

Result<std::vector<MibUdpRowOwnerPid>> GetExtendedUdpTable() {
  return ReadExtendedTable<MibUdpRowOwnerPid>(SysGetExtendedUdpTable, "GetExtendedUdpTable", kAfInet,
                                              kUdpTableOwnerPid);
}

Result<std::vector<MibUdp6RowOwnerPid>> GetExtendedUdp6Table() {
  return ReadExtendedTable<MibUdp6RowOwnerPid>(SysGetExtendedUdpTable, "GetExtendedUdpTable", kAfInet6,
                                               kUdpTableOwnerPid);
}

Result<uint32_t> FindPid(std::string_view network, const netip::AddrPort& local) {
  Endpoint e;
  e.v6 = local.addr.Is6();
  e.zoned = !local.addr.Zone().empty();
  auto bytes = local.addr.AsSlice();
  std::copy(bytes.begin(), bytes.end(), e.addr.begin());
  e.port = local.port;
  // An invalid address skips the search and ends as not found.
  PidSearch found = local.addr.IsValid() ? SearchSocketPid(network, e) : PidSearch{};
  if (found.err) return found.err;
  if (!found.found) return exceptions::New("process not found for ", local.String());
  return found.pid;
}

}  // namespace velkor::common::winiphlpapi
