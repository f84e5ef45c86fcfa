#include "common/winiphlpapi/winiphlpapi.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/winiphlpapi/table_reader.h"

namespace velkor::common::winiphlpapi {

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

}  // namespace velkor::common::winiphlpapi
