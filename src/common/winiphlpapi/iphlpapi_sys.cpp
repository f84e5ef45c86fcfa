#include "common/winiphlpapi/iphlpapi_sys.h"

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

namespace velkor::common::winiphlpapi {

namespace {

using namespace winerror;

// A missing table (IPv6 disabled) reads as empty.
bool ReadProc(const char* path, std::string& out) {
  std::ifstream f(path);
  if (!f) return errno == ENOENT;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

uint32_t Fill(void* table, uint32_t* size, const std::vector<uint8_t>& rows, uint32_t count) {
  if (size == nullptr) return kErrorInvalidParameter;
  auto need = static_cast<uint32_t>(4 + rows.size());
  if (table == nullptr || *size < need) {
    *size = need;
    return kErrorInsufficientBuffer;
  }
  std::memcpy(table, &count, 4);
  if (!rows.empty()) std::memcpy(static_cast<uint8_t*>(table) + 4, rows.data(), rows.size());
  *size = need;
  return kErrorSuccess;
}

template <class Row>
void Append(std::vector<uint8_t>& out, const Row& row) {
  const auto* p = reinterpret_cast<const uint8_t*>(&row);
  out.insert(out.end(), p, p + sizeof(Row));
}

uint32_t OwnerOf(const std::unordered_map<uint64_t, uint32_t>& owners, uint64_t inode) {
  auto it = owners.find(inode);
  return it == owners.end() ? 0 : it->second;
}

}  // namespace

uint32_t SysGetExtendedTcpTable(void* table, uint32_t* size, bool order, uint32_t af, uint32_t table_class,
                                uint32_t reserved) {
  if (af != kAfInet && af != kAfInet6) return kErrorInvalidParameter;
  if (table_class != kTcpTableOwnerPidConnections) return kErrorNotSupported;
  std::string text;
  if (!ReadProc(af == kAfInet ? "/proc/net/tcp" : "/proc/net/tcp6", text)) return kErrorNotSupported;
  auto sockets = ParseProcNet(text, af == kAfInet6);
  auto owners = SocketOwners();
  std::vector<uint8_t> rows;
  uint32_t count = 0;
  for (const ProcSocket& s : sockets) {
    if (s.state == kLinuxTcpListen) continue;
    uint32_t pid = OwnerOf(owners, s.inode);
    if (af == kAfInet) {
      MibTcpRowOwnerPid r{TcpStateFromLinux(s.state), AddrToDword(s.local.data()), PortToDword(s.local_port),
                          AddrToDword(s.remote.data()), PortToDword(s.remote_port), pid};
      Append(rows, r);
    } else {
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

uint32_t SysGetExtendedUdpTable(void* table, uint32_t* size, bool order, uint32_t af, uint32_t table_class,
                                uint32_t reserved) {
  if (af != kAfInet && af != kAfInet6) return kErrorInvalidParameter;
  if (table_class != kUdpTableOwnerPid) return kErrorNotSupported;
  std::string text;
  if (!ReadProc(af == kAfInet ? "/proc/net/udp" : "/proc/net/udp6", text)) return kErrorNotSupported;
  auto sockets = ParseProcNet(text, af == kAfInet6);
  auto owners = SocketOwners();
  std::vector<uint8_t> rows;
  uint32_t count = 0;
  for (const ProcSocket& s : sockets) {
    uint32_t pid = OwnerOf(owners, s.inode);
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
