// Socksaddr: the one destination and source address type: an IP address or a
// domain name, and a port. Parsing never fails: what is not an IP address
// becomes a domain, and callers test IsValid, IsIP or IsDomain.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/netip/addr.h"

namespace velkor::common::metadata {

struct IPAddr;
struct TCPAddr;
struct UDPAddr;

struct Socksaddr {
  netip::Addr Addr;
  uint16_t Port = 0;
  std::string Fqdn;

  // The network name when used as a system address.
  std::string_view Network() const { return "socks"; }
  bool IsIP() const { return Addr.IsValid(); }
  bool IsIPv4() const { return Addr.Is4(); }
  bool IsIPv6() const { return Addr.Is6(); }
  bool IsDomain() const { return !Fqdn.empty(); }
  bool IsValid() const { return IsIP() || IsDomain(); }
  // Fqdn passes the resolver's host-name syntax check.
  bool IsFqdn() const;
  // Fqdn (possibly empty) without an IP, else the IP's text form.
  std::string AddrString() const;
  // "host:port", IPv6 hosts in brackets; the zero value prints ":0".
  std::string String() const;
  netip::AddrPort AddrPort() const { return {Addr, Port}; }
  // A mapped IPv6 address becomes IPv4 (zone and domain dropped).
  Socksaddr Unwrap() const;
  metadata::IPAddr IPAddr() const;
  metadata::TCPAddr TCPAddr() const;
  metadata::UDPAddr UDPAddr() const;
  // Stops the program with "bad socksaddr" when not in canonical form.
  void CheckBadAddr() const;

  bool operator==(const Socksaddr& o) const = default;
};

Socksaddr SocksaddrFrom(netip::Addr addr, uint16_t port);
Socksaddr SocksaddrFromNetIP(netip::AddrPort ap);
// 4 bytes: IPv4; 16: IPv6 without zone (mapped stays mapped); else absent.
netip::Addr AddrFromIP(std::span<const uint8_t> ip);

// Removes one pair of surrounding brackets from a text longer than 2 bytes.
std::string_view unwrapIPv6Address(std::string_view text);
// The IP address of the (unbracketed) text, or the absent address.
netip::Addr ParseAddr(std::string_view text);
Socksaddr ParseSocksaddrHostPort(std::string_view host, uint16_t port);
// The port text must be a decimal number 0..65535; anything else (a word, a
// negative or too large number) gives port 0.
Socksaddr ParseSocksaddrHostPortStr(std::string_view host, std::string_view port);
Socksaddr ParseSocksaddr(std::string_view text);

// The resolver's host-name syntax rule.
bool IsDomainName(std::string_view s);

// Splits "host:port" / "[v6host]:port" by the platform's rule; false when the
// text has no port, too many colons or stray brackets.
bool SplitHostPort(std::string_view text, std::string_view* host, std::string_view* port);
// "host:port", brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace velkor::common::metadata

template <>
struct std::hash<velkor::common::metadata::Socksaddr> {
  size_t operator()(const velkor::common::metadata::Socksaddr& s) const {
    size_t h = s.Addr.Hash();
    h = h * 31 + s.Port;
    return h ^ (std::hash<std::string>()(s.Fqdn) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};

#include "common/metadata/net_addr.h"
