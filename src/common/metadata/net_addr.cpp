/*
 * Converts the variant of platform address records to IP values, prefixes, Socksaddr and text.
 * AddrPortFromNet holds the extraction by record type; AddrFromNet and SocksaddrFromNet start from
 * it and fall back, the first to a prefix record's bytes, the second to parsing the record's
 * printed text. MaskOnes serves both the prefix value and the prefix text, which treat a
 * non-contiguous mask differently.
 */
#include <bit>

#include "common/metadata/net_addr.h"

namespace velkor::common::metadata {

namespace {

// The platform's text of record bytes: mapped addresses print as IPv4, no
// bytes print as nothing.
std::string IPText(const std::vector<uint8_t>& ip, const std::string& zone) {
  netip::Addr a = AddrFromIP(ip);
  // Bytes that make no valid address print as "?", which keeps a malformed record apart from an
  // empty one.
  if (!a.IsValid()) return ip.empty() ? "" : "?";
  std::string s = a.Unmap().String();
  if (!zone.empty()) s += "%" + zone;
  return s;
}

// Leading ones of a contiguous mask, or -1.
int MaskOnes(const std::vector<uint8_t>& mask) {
  int ones = 0;
  bool zero_seen = false;
  for (uint8_t b : mask) {
    for (int bit = 7; bit >= 0; bit--) {
      bool one = (b >> bit) & 1;
      // A one after a zero breaks contiguity: ff f0 00 00 counts 12, ff 00 ff 00 returns -1. An
      // empty mask counts 0.
      if (one && zero_seen) return -1;
      if (one) {
        ones++;
      } else {
        zero_seen = true;
      }
    }
  }
  return ones;
}

}  // namespace

std::string IPAddr::String() const { return IPText(IP, Zone); }
std::string TCPAddr::String() const { return JoinHostPort(IPText(IP, Zone), std::to_string(Port)); }
std::string UDPAddr::String() const { return JoinHostPort(IPText(IP, Zone), std::to_string(Port)); }

std::string IPNet::String() const {
  std::string ip = IPText(IP, "");
  int ones = MaskOnes(Mask);
  if (ones >= 0) return ip + "/" + std::to_string(ones);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : Mask) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xf];
  }
  return ip + "/" + hex;
}

netip::AddrPort AddrPortFromNet(const NetAddr& addr) {
  if (auto* a = std::get_if<IPAddr>(&addr)) return {AddrFromIP(a->IP), 0};
  if (auto* a = std::get_if<TCPAddr>(&addr)) return {AddrFromIP(a->IP), a->Port};
  if (auto* a = std::get_if<UDPAddr>(&addr)) return {AddrFromIP(a->IP), a->Port};
  if (auto* a = std::get_if<Socksaddr>(&addr)) return {a->Addr, a->Port};
  return {};
}

netip::Addr AddrFromNet(const NetAddr& addr) {
  netip::AddrPort ap = AddrPortFromNet(addr);
  if (ap.addr.IsValid()) return ap.addr;
  if (auto* n = std::get_if<IPNet>(&addr)) return AddrFromIP(n->IP);
  return {};
}

netip::Prefix PrefixFromNet(const NetAddr& addr) {
  auto* n = std::get_if<IPNet>(&addr);
  if (n == nullptr) return {};
  netip::Addr a = AddrFromIP(n->IP).Unmap().WithZone("");
  int ones = MaskOnes(n->Mask);
  if (ones < 0) ones = 0;
  // The length is held against the unmapped address, so a mapped address with 120 mask ones
  // exceeds its 32 bits and gives no prefix.
  if (!a.IsValid() || ones > a.BitLen()) return {};
  return netip::Prefix(a, ones);
}

Socksaddr SocksaddrFromNet(const NetAddr& addr) {
  if (std::holds_alternative<std::monostate>(addr)) return {};
  if (auto* s = std::get_if<Socksaddr>(&addr)) return *s;
  netip::AddrPort ap = AddrPortFromNet(addr);
  if (ap.addr.IsValid()) return SocksaddrFromNetIP(ap);
  // Prefix records end up here, as AddrPortFromNet has no case for them.
  return ParseSocksaddr(NetAddrString(addr));
}

std::string NetAddrString(const NetAddr& addr) {
  return std::visit(
      [](const auto& a) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, std::monostate>) {
          return "";
        } else {
          return a.String();
        }
      },
      addr);
}

std::string NetworkFromNetAddr(std::string_view network, netip::Addr addr) {
  if (addr == netip::Addr::IPv4Unspecified()) return std::string(network) + "4";
  return std::string(network);
}

}  // namespace velkor::common::metadata
