#include "apptraffic/frame.h"

#include <cstring>

namespace velkor::apptraffic {

namespace {

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

common::netip::AddrPort PeerAddr::AddrPort() const {
  if (!ok) return {};
  if (v6) return {common::netip::Addr::From16(addr), port};
  return {common::netip::Addr::From4({addr[0], addr[1], addr[2], addr[3]}), port};
}

PeerAddr PeerOf(std::span<const uint8_t> frame, bool inbound) {
  TransportPos t = TransportAt(frame);
  if (!t.ok) return {};
  const uint8_t* f = frame.data();
  PeerAddr p;
  p.ok = true;
  p.port = Be16(f + t.offset + (inbound ? 0 : 2));
  if (!t.v6) {
    std::memcpy(p.addr.data(), f + 14 + (inbound ? 12 : 16), 4);
    return p;
  }
  const uint8_t* a = f + 14 + (inbound ? 8 : 24);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, kMapped, 12) == 0) {
    std::memcpy(p.addr.data(), a + 12, 4);
  } else {
    std::memcpy(p.addr.data(), a, 16);
    p.v6 = true;
  }
  return p;
}

}  // namespace velkor::apptraffic
