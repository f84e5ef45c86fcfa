/*
 * Picks the remote address and port out of a raw frame or packet and converts the stored bytes to
 * an address value on request. The header parse runs first, because the address reader checks no
 * lengths and relies on the offset and minimum size that a successful parse proves.
 */
#include "apptraffic/frame.h"

#include <cstring>

namespace velkor::apptraffic {

namespace {

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// ip: where the IP header starts in f.
PeerAddr PeerAt(const uint8_t* f, size_t ip, TransportPos t, bool inbound) {
  PeerAddr p;
  p.ok = true;
  p.port = Be16(f + t.offset + (inbound ? 0 : 2));
  if (!t.v6) {
    std::memcpy(p.addr.data(), f + ip + (inbound ? 12 : 16), 4);
    return p;
  }
  const uint8_t* a = f + ip + (inbound ? 8 : 24);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, kMapped, 12) == 0) {
    std::memcpy(p.addr.data(), a + 12, 4);
  } else {
    std::memcpy(p.addr.data(), a, 16);
    p.v6 = true;
  }
  return p;
}

}  // namespace

common::netip::AddrPort PeerAddr::AddrPort() const {
  if (!ok) return {};
  if (v6) return {common::netip::Addr::From16(addr), port};
  return {common::netip::Addr::From4({addr[0], addr[1], addr[2], addr[3]}), port};
}

PeerAddr PeerOf(std::span<const uint8_t> frame, bool inbound) {
  TransportPos t = TransportAt(frame);
  if (!t.ok) return {};
  return PeerAt(frame.data(), 14, t, inbound);
}

PeerAddr PeerOfIP(std::span<const uint8_t> packet, bool inbound) {
  TransportPos t = TransportAtIP(packet);
  if (!t.ok) return {};
  return PeerAt(packet.data(), 0, t, inbound);
}

}  // namespace velkor::apptraffic
