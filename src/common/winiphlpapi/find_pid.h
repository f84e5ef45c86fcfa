// The owner search behind FindPid, over any pair of table calls.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/exceptions/error.h"
#include "common/winiphlpapi/iphlpapi_sys.h"

namespace velkor::common::winiphlpapi {

struct TableCalls {
  ExtendedTableFunc tcp = SysGetExtendedTcpTable;
  ExtendedTableFunc udp = SysGetExtendedUdpTable;
};

// A local socket address in table terms.
struct Endpoint {
  bool v6 = false;                  // IPv6 tables (IPv4-mapped addresses included)
  std::array<uint8_t, 16> addr{};   // network order; IPv4 in the first 4 bytes
  bool zoned = false;               // an IPv6 zone: matches no row
  uint16_t port = 0;
};

// "tcp", "udp" or "ip" for words beginning so; anything else unchanged.
std::string_view NetworkFamily(std::string_view network);

struct [[nodiscard]] PidSearch {
  bool found = false;
  uint32_t pid = 0;
  Error err;  // a table that could not be read
};

// TCP: the first connected row with this exact address and port. UDP: the
// first row with the exact address and port, else the first bound to the
// unspecified address on that port. Rows without a known owner are passed over.
PidSearch SearchPid(std::string_view network, const Endpoint& local, const TableCalls& calls = {});

// The same search over the kernel's tables asked for the one local port
// (sock_diag, else /proc/net), owners from the kept inode map.
PidSearch SearchSocketPid(std::string_view network, const Endpoint& local);

}  // namespace velkor::common::winiphlpapi
