#include "common/winiphlpapi/find_pid.h"

#include <cstring>

#include "common/winiphlpapi/records.h"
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
  if (local.zoned) return {};
  size_t len = local.v6 ? 16 : 4;
  const Row* any = nullptr;
  for (const Row& r : *rows) {
    if (r.dwOwningPid == 0 || DwordToPort(r.dwLocalPort) != local.port) continue;
    if (std::memcmp(LocalBytes(r), local.addr.data(), len) == 0) return {true, r.dwOwningPid, {}};
    if (wildcard && any == nullptr && IsZero(LocalBytes(r), len)) any = &r;
  }
  if (any) return {true, any->dwOwningPid, {}};
  return {};
}

}  // namespace

std::string_view NetworkFamily(std::string_view network) {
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

}  // namespace velkor::common::winiphlpapi
