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

namespace detail {

// L: the link header's length: 14 for Ethernet, whose type field names the
// family, or 0 for a bare IP packet, whose version nibble does.
template <size_t L>
inline TransportPos TransportAtOf(std::span<const uint8_t> frame) {
  const size_t n = frame.size();
  if (n < L + 20) return {};
  const uint8_t* f = frame.data();
  const uint8_t* ip = f + L;
  int version;
  if constexpr (L == 14) {
    version = f[12] == 0x08 && f[13] == 0x00 ? 4 : f[12] == 0x86 && f[13] == 0xDD ? 6 : 0;
    if (version == 4 && (ip[0] >> 4) != 4) return {};
  } else {
    version = ip[0] >> 4;
  }
  uint8_t proto;
  size_t at;
  bool v6 = false;
  if (version == 4) {
    if (((ip[6] & 0x1F) | ip[7]) != 0) return {};  // a later fragment
    proto = ip[9];
    at = L + size_t(ip[0] & 0x0F) * 4;
    if (L == 0 && at < 20) return {};
  } else if (version == 6) {
    if (n < L + 40) return {};
    proto = ip[6];
    at = L + 40;
    v6 = true;
  } else {
    return {};
  }
  if ((proto != 6 && proto != 17) || at + 4 > n) return {};
  return {proto == 6 ? kTCP : kUDP, at, v6, true};
}

// local: the destination port (toward the host), else the source port.
template <size_t L>
inline PortOf PortOfFrame(std::span<const uint8_t> frame, bool local) {
  TransportPos t = TransportAtOf<L>(frame);
  if (!t.ok) return {};
  const uint8_t* p = frame.data() + t.offset + (local ? 2 : 0);
  return {t.transport, uint16_t(p[0] << 8 | p[1]), true};
}

}  // namespace detail

// Inline: every frame the packet filter handles is parsed here.
inline TransportPos TransportAt(std::span<const uint8_t> frame) { return detail::TransportAtOf<14>(frame); }
// Toward the host: the destination port.
inline PortOf LocalPort(std::span<const uint8_t> frame) { return detail::PortOfFrame<14>(frame, true); }
// From the host: the source port.
inline PortOf SourcePort(std::span<const uint8_t> frame) { return detail::PortOfFrame<14>(frame, false); }
// Inbound: source address and port; outbound: destination. IPv4-mapped IPv6
// addresses come out as IPv4.
PeerAddr PeerOf(std::span<const uint8_t> frame, bool inbound);

// The same for an IP packet without a link header (what the TUN adapter
// carries): the version nibble names the family.
inline TransportPos TransportAtIP(std::span<const uint8_t> packet) { return detail::TransportAtOf<0>(packet); }
inline PortOf LocalPortIP(std::span<const uint8_t> packet) { return detail::PortOfFrame<0>(packet, true); }
inline PortOf SourcePortIP(std::span<const uint8_t> packet) { return detail::PortOfFrame<0>(packet, false); }
PeerAddr PeerOfIP(std::span<const uint8_t> packet, bool inbound);

}  // namespace velkor::apptraffic
