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

// Inline: every frame the packet filter handles is parsed here.
inline TransportPos TransportAt(std::span<const uint8_t> frame) {
  const size_t n = frame.size();
  if (n < 34) return {};
  const uint8_t* f = frame.data();
  uint8_t proto;
  size_t at;
  bool v6 = false;
  if (f[12] == 0x08 && f[13] == 0x00) {
    if ((f[14] >> 4) != 4) return {};
    if (((f[20] & 0x1F) | f[21]) != 0) return {};  // a later fragment
    proto = f[23];
    at = 14 + size_t(f[14] & 0x0F) * 4;
  } else if (f[12] == 0x86 && f[13] == 0xDD) {
    if (n < 54) return {};
    proto = f[20];
    at = 54;
    v6 = true;
  } else {
    return {};
  }
  if ((proto != 6 && proto != 17) || at + 4 > n) return {};
  return {proto == 6 ? kTCP : kUDP, at, v6, true};
}

// Toward the host: the destination port.
inline PortOf LocalPort(std::span<const uint8_t> frame) {
  TransportPos t = TransportAt(frame);
  if (!t.ok) return {};
  const uint8_t* p = frame.data() + t.offset + 2;
  return {t.transport, uint16_t(p[0] << 8 | p[1]), true};
}

// From the host: the source port.
inline PortOf SourcePort(std::span<const uint8_t> frame) {
  TransportPos t = TransportAt(frame);
  if (!t.ok) return {};
  const uint8_t* p = frame.data() + t.offset;
  return {t.transport, uint16_t(p[0] << 8 | p[1]), true};
}
// Inbound: source address and port; outbound: destination. IPv4-mapped IPv6
// addresses come out as IPv4.
PeerAddr PeerOf(std::span<const uint8_t> frame, bool inbound);

// The same for an IP packet without a link header (what the TUN adapter
// carries): the version nibble names the family.
inline TransportPos TransportAtIP(std::span<const uint8_t> packet) {
  const size_t n = packet.size();
  if (n < 20) return {};
  const uint8_t* p = packet.data();
  uint8_t proto;
  size_t at;
  bool v6 = false;
  if ((p[0] >> 4) == 4) {
    if (((p[6] & 0x1F) | p[7]) != 0) return {};  // a later fragment
    proto = p[9];
    at = size_t(p[0] & 0x0F) * 4;
    if (at < 20) return {};
  } else if ((p[0] >> 4) == 6) {
    if (n < 40) return {};
    proto = p[6];
    at = 40;
    v6 = true;
  } else {
    return {};
  }
  if ((proto != 6 && proto != 17) || at + 4 > n) return {};
  return {proto == 6 ? kTCP : kUDP, at, v6, true};
}

inline PortOf LocalPortIP(std::span<const uint8_t> packet) {
  TransportPos t = TransportAtIP(packet);
  if (!t.ok) return {};
  const uint8_t* p = packet.data() + t.offset + 2;
  return {t.transport, uint16_t(p[0] << 8 | p[1]), true};
}

inline PortOf SourcePortIP(std::span<const uint8_t> packet) {
  TransportPos t = TransportAtIP(packet);
  if (!t.ok) return {};
  const uint8_t* p = packet.data() + t.offset;
  return {t.transport, uint16_t(p[0] << 8 | p[1]), true};
}

PeerAddr PeerOfIP(std::span<const uint8_t> packet, bool inbound);

}  // namespace velkor::apptraffic
