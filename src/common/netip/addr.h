// The IP address value: absent, IPv4, or IPv6 with an optional zone. It is a
// small trivially copyable value (the zone is kept inline, up to 15 bytes:
// the longest Linux interface name), ordered and hashable, so it serves as a
// map key on the packet path. Text forms follow RFC 5952;
// IPv4 is accepted only as four decimal parts without leading zeros.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/exceptions/error.h"

namespace velkor::common::netip {

class Addr {
 public:
  // The absent address.
  constexpr Addr() = default;

  static Addr From4(const std::array<uint8_t, 4>& b);
  static Addr From16(const std::array<uint8_t, 16>& b);
  static Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return From4({a, b, c, d}); }
  // 4 bytes give IPv4, 16 give IPv6 (mapped ones stay mapped), else absent.
  static Addr FromSlice(std::span<const uint8_t> b);
  static Addr IPv4Unspecified() { return V4(0, 0, 0, 0); }
  static Addr IPv6Unspecified() { return From16({}); }
  static Addr IPv6Loopback();

  bool IsValid() const { return kind_ != Kind::kNone; }
  bool Is4() const { return kind_ == Kind::k4; }
  bool Is6() const { return kind_ == Kind::k6; }
  // ::ffff:a.b.c.d
  bool Is4In6() const;
  // The IPv4 address of a mapped one (zone dropped); others unchanged.
  Addr Unmap() const;
  // 32, 128, or 0 when absent.
  int BitLen() const;

  std::string_view Zone() const;
  // Only IPv6 takes a zone; an empty zone removes it. Zones longer than
  // kMaxZoneLen are refused (ParseAddr reports them; WithZone panics).
  Addr WithZone(std::string_view zone) const;
  static constexpr size_t kMaxZoneLen = 15;

  // IPv4 as ::ffff:a.b.c.d; absent gives zeros.
  std::array<uint8_t, 16> As16() const { return bytes_; }
  // IPv4 (or mapped) bytes; panics for other addresses.
  std::array<uint8_t, 4> As4() const;
  // 4 or 16 bytes (empty when absent); the view lives as long as this value.
  std::span<const uint8_t> AsSlice() const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsPrivate() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsGlobalUnicast() const;

  // Dotted quad, RFC 5952 form ("::ffff:" + dotted quad when mapped), "%zone"
  // appended; "invalid IP" when absent.
  std::string String() const;

  bool operator==(const Addr& o) const = default;
  // Absent < IPv4 < IPv6; then bytes, then zone text.
  std::strong_ordering operator<=>(const Addr& o) const;
  size_t Hash() const;

 private:
  enum class Kind : uint8_t { kNone = 0, k4 = 4, k6 = 6 };
  friend class Prefix;

  // Stored in 16-byte form: IPv4 is kept as ::ffff:a.b.c.d.
  std::array<uint8_t, 16> bytes_{};
  Kind kind_ = Kind::kNone;
  uint8_t zone_len_ = 0;
  std::array<char, kMaxZoneLen> zone_{};  // unused bytes stay zero
};

// Parses IPv4 ("1.2.3.4"), IPv6 in every standard form with an optional
// embedded dotted quad and "%zone". Mapped addresses stay mapped.
Result<Addr> ParseAddr(std::string_view text);

// An address and a port.
struct AddrPort {
  Addr addr;
  uint16_t port = 0;

  bool IsValid() const { return addr.IsValid(); }
  // "1.2.3.4:80", "[::1%eth0]:80", "invalid AddrPort" when absent.
  std::string String() const;
  bool operator==(const AddrPort& o) const = default;
  auto operator<=>(const AddrPort& o) const = default;
};

// A network prefix: an address without zone and a bit count; bits -1 marks
// the invalid prefix.
class Prefix {
 public:
  Prefix() = default;
  // Keeps the host bits (see Masked); drops the zone. Bits outside
  // 0..BitLen give the invalid prefix.
  Prefix(Addr addr, int bits);

  Addr GetAddr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return bits_ >= 0 && addr_.IsValid(); }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  // The prefix with host bits cleared; invalid stays invalid.
  Prefix Masked() const;
  // Same family only: an IPv4 prefix does not contain a mapped address.
  // Addresses with a zone are never contained.
  bool Contains(const Addr& ip) const;
  bool Overlaps(const Prefix& o) const;
  // "10.0.0.0/8"; "invalid Prefix" when invalid.
  std::string String() const;

  bool operator==(const Prefix& o) const = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

// "addr/bits"; the address must carry no zone.
Result<Prefix> ParsePrefix(std::string_view text);

}  // namespace velkor::common::netip

template <>
struct std::hash<velkor::common::netip::Addr> {
  size_t operator()(const velkor::common::netip::Addr& a) const { return a.Hash(); }
};
template <>
struct std::hash<velkor::common::netip::AddrPort> {
  size_t operator()(const velkor::common::netip::AddrPort& a) const {
    return a.addr.Hash() * 31 + a.port;
  }
};
