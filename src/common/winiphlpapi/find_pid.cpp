/*
 * Finds the process that owns a local address and port. SearchPid goes through table calls handed
 * in by the caller and picks the row type from protocol and address family; SearchSocketPid reads
 * the kernel's sockets directly and resolves inodes to processes afterwards. Both prefer an exact
 * address and, for UDP only, fall back to a socket bound to the all-zero address. Not finding an
 * owner is an empty result, not an error.
 */
#include "common/winiphlpapi/find_pid.h"

#include <netinet/in.h>

#include <cstring>
#include <optional>

#include "common/winiphlpapi/proc_net.h"
#include "common/winiphlpapi/records.h"
#include "common/winiphlpapi/sock_diag.h"
#include "common/winiphlpapi/table_reader.h"

namespace velkor::common::winiphlpapi {

namespace {

bool IsZero(const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (b[i] != 0) return false;
  }
  return true;
}

template <class Row>
const uint8_t* LocalBytes(const Row& r) {
  // The row type decides at compile time: IPv6 rows hold a byte array, IPv4 rows a 32-bit word
  // whose bytes in memory must be in network order to compare with the endpoint.
  if constexpr (requires { r.ucLocalAddr; }) {
    return r.ucLocalAddr;
  } else {
    return reinterpret_cast<const uint8_t*>(&r.dwLocalAddr);
  }
}

template <class Row>
PidSearch Search(ExtendedTableFunc fn, std::string_view name, uint32_t table_class, const Endpoint& local,
                 bool wildcard) {
  auto rows = ReadExtendedTable<Row>(fn, name, local.v6 ? kAfInet6 : kAfInet, table_class);
  if (!rows.Ok()) return {false, 0, rows.Err()};
  // Tested after the read, so a table that fails is reported for zoned addresses too.
  if (local.zoned) return {};
  size_t len = local.v6 ? 16 : 4;
  const Row* any = nullptr;
  for (const Row& r : *rows) {
    if (r.dwOwningPid == 0 || DwordToPort(r.dwLocalPort) != local.port) continue;
    if (std::memcmp(LocalBytes(r), local.addr.data(), len) == 0) return {true, r.dwOwningPid, {}};
    // Only remembered, because a later exact row still wins: an all-zero row of pid 10 followed by
    // an exact row of pid 20 gives 20.
    if (wildcard && any == nullptr && IsZero(LocalBytes(r), len)) any = &r;
  }
  if (any) return {true, any->dwOwningPid, {}};
  return {};
}

}  // namespace

std::string_view NetworkFamily(std::string_view network) {
  // Only the start counts, so "tcp4" and "tcp6" both give "tcp".
  for (std::string_view family : {"tcp", "udp", "ip"}) {
    if (network.substr(0, family.size()) == family) return family;
  }
  return network;
}

PidSearch SearchPid(std::string_view network, const Endpoint& local, const TableCalls& calls) {
  std::string_view family = NetworkFamily(network);
  if (family == "tcp") {
    return local.v6 ? Search<MibTcp6RowOwnerPid>(calls.tcp, "GetExtendedTcpTable", kTcpTableOwnerPidConnections,
                                                 local, false)
                    : Search<MibTcpRowOwnerPid>(calls.tcp, "GetExtendedTcpTable", kTcpTableOwnerPidConnections,
                                                local, false);
  }
  if (family == "udp") {
    return local.v6 ? Search<MibUdp6RowOwnerPid>(calls.udp, "GetExtendedUdpTable", kUdpTableOwnerPid, local, true)
                    : Search<MibUdpRowOwnerPid>(calls.udp, "GetExtendedUdpTable", kUdpTableOwnerPid, local, true);
  }
  return {};
}

PidSearch SearchSocketPid(std::string_view network, const Endpoint& local) {
  std::string_view family = NetworkFamily(network);
  bool tcp = family == "tcp";
  if (!tcp && family != "udp") return {};
  DiagFilter filter{local.addr, local.port, !tcp};
  auto sockets = ReadSockets(local.v6, tcp ? IPPROTO_TCP : IPPROTO_UDP, filter);
  if (!sockets.Ok()) return {false, 0, sockets.Err()};
  if (local.zoned) return {};
  size_t len = local.v6 ? 16 : 4;
  // Exact binds first, then (UDP only) binds to the unspecified address.
  std::vector<uint64_t> exact, any;
  for (const ProcSocket& s : *sockets) {
    // Inode 0 leads to no process, so such a socket cannot answer the search.
    if (s.local_port != local.port || s.inode == 0) continue;
    if (std::memcmp(s.local.data(), local.addr.data(), len) == 0) {
      exact.push_back(s.inode);
    } else if (!tcp && IsZero(s.local.data(), len)) {
      any.push_back(s.inode);
    }
  }
  exact.insert(exact.end(), any.begin(), any.end());
  if (exact.empty()) return {};
  // Resolve answers in the order of its input, with 0 for an unknown owner, so an exact socket
  // without a known owner gives way to the next candidate.
  for (uint32_t pid : SystemOwners().Resolve(exact)) {
    if (pid != 0) return {true, pid, {}};
  }
  return {};
}

}  // namespace velkor::common::winiphlpapi
