// The published row records of the extended TCP and UDP tables, with the
// field conversions their readers use. A table buffer is a 32-bit row count
// followed at offset 4 by the rows.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace velkor::common::winiphlpapi {

inline constexpr uint32_t kAfInet = 2;
inline constexpr uint32_t kAfInet6 = 23;
inline constexpr uint32_t kTcpTableOwnerPidConnections = 4;  // connected sockets, no listeners
inline constexpr uint32_t kUdpTableOwnerPid = 1;

// dwState values.
enum MibTcpState : uint32_t {
  kTcpClosed = 1,
  kTcpListen = 2,
  kTcpSynSent = 3,
  kTcpSynRcvd = 4,
  kTcpEstab = 5,
  kTcpFinWait1 = 6,
  kTcpFinWait2 = 7,
  kTcpCloseWait = 8,
  kTcpClosing = 9,
  kTcpLastAck = 10,
  kTcpTimeWait = 11,
  kTcpDeleteTcb = 12,
};

struct MibTcpRowOwnerPid {
  uint32_t dwState;
  uint32_t dwLocalAddr;
  uint32_t dwLocalPort;
  uint32_t dwRemoteAddr;
  uint32_t dwRemotePort;
  uint32_t dwOwningPid;
};

struct MibTcp6RowOwnerPid {
  uint8_t ucLocalAddr[16];
  uint32_t dwLocalScopeId;
  uint32_t dwLocalPort;
  uint8_t ucRemoteAddr[16];
  uint32_t dwRemoteScopeId;
  uint32_t dwRemotePort;
  uint32_t dwState;
  uint32_t dwOwningPid;
};

struct MibUdpRowOwnerPid {
  uint32_t dwLocalAddr;
  uint32_t dwLocalPort;
  uint32_t dwOwningPid;
};

struct MibUdp6RowOwnerPid {
  uint8_t ucLocalAddr[16];
  uint32_t dwLocalScopeId;
  uint32_t dwLocalPort;
  uint32_t dwOwningPid;
};

static_assert(sizeof(MibTcpRowOwnerPid) == 24);
static_assert(sizeof(MibTcp6RowOwnerPid) == 56);
static_assert(sizeof(MibUdpRowOwnerPid) == 12);
static_assert(sizeof(MibUdp6RowOwnerPid) == 28);

// An address field holds the 4 address bytes in network order, first byte
// first in memory.
inline std::array<uint8_t, 4> DwordToAddr(uint32_t field) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &field, 4);
  return b;
}
inline uint32_t AddrToDword(const uint8_t* b) {
  uint32_t field;
  std::memcpy(&field, b, 4);
  return field;
}

// A port field holds the port in network byte order in its two low-order bytes.
inline uint16_t DwordToPort(uint32_t field) {
  auto v = static_cast<uint16_t>(field & 0xFFFF);
  return static_cast<uint16_t>(v >> 8 | v << 8);
}
inline uint32_t PortToDword(uint16_t port) { return static_cast<uint16_t>(port >> 8 | port << 8); }

}  // namespace velkor::common::winiphlpapi
