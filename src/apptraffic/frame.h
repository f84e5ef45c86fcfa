// The meter's view of an Ethernet frame: transport, local port and remote
// end of untagged IPv4 (first fragments only) and IPv6 (no extension
// headers walked) TCP and UDP.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/netip/addr.h"

namespace velkor::apptraffic {

inline constexpr uint8_t kTCP = 0;
inline constexpr uint8_t kUDP = 1;

struct TransportPos {
  uint8_t transport = 0;
  size_t offset = 0;  // of the transport header
  bool v6 = false;
  bool ok = false;
};

struct PortOf {
  uint8_t transport = 0;
  uint16_t port = 0;
  bool ok = false;
};

// A remote end as kept in a flow: IPv4 in the first 4 bytes.
struct PeerAddr {
  std::array<uint8_t, 16> addr{};
  bool v6 = false;
  uint16_t port = 0;
  bool ok = false;
  common::netip::AddrPort AddrPort() const;
};

TransportPos TransportAt(std::span<const uint8_t> frame);
// Toward the host: the destination port.
PortOf LocalPort(std::span<const uint8_t> frame);
// From the host: the source port.
PortOf SourcePort(std::span<const uint8_t> frame);
// Inbound: source address and port; outbound: destination. IPv4-mapped IPv6
// addresses come out as IPv4.
PeerAddr PeerOf(std::span<const uint8_t> frame, bool inbound);

}  // namespace velkor::apptraffic
