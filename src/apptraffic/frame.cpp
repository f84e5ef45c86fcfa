#include "apptraffic/frame.h"

#include <cstring>

namespace velkor::apptraffic {

namespace {

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

PortOf PortAt(std::span<const uint8_t> frame, size_t within) {
  TransportPos t = TransportAt(frame);
  if (!t.ok) return {};
  return {t.transport, Be16(frame.data() + t.offset + within), true};
}

}  // namespace

common::netip::AddrPort PeerAddr::AddrPort() const {
  if (!ok) return {};
  if (v6) return {common::netip::Addr::From16(addr), port};
  return {common::netip::Addr::From4({addr[0], addr[1], addr[2], addr[3]}), port};
}

TransportPos TransportAt(std::span<const uint8_t> frame) {
  const size_t n = frame.size();
  if (n < 34) return {};
  const uint8_t* f = frame.data();
  uint16_t ether = Be16(f + 12);
  uint8_t proto;
  size_t at;
  bool v6 = false;
  if (ether == 0x0800) {
    if ((f[14] >> 4) != 4) return {};
    if ((Be16(f + 20) & 0x1FFF) != 0) return {};  // a later fragment
    proto = f[23];
    at = 14 + size_t(f[14] & 0x0F) * 4;
  } else if (ether == 0x86DD) {
    if (n < 54) return {};
    proto = f[20];
    at = 54;
    v6 = true;
  } else {
    return {};
  }
  uint8_t transport;
  if (proto == 6) {
    transport = kTCP;
  } else if (proto == 17) {
    transport = kUDP;
  } else {
    return {};
  }
  if (at + 4 > n) return {};
  return {transport, at, v6, true};
}

PortOf LocalPort(std::span<const uint8_t> frame) { return PortAt(frame, 2); }

PortOf SourcePort(std::span<const uint8_t> frame) { return PortAt(frame, 0); }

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
