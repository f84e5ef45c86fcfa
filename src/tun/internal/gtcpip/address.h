// Fixed-size address values of the packet layer: 16 bytes and a length,
// copied by value, compared byte for byte, never allocating.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/exceptions/error.h"
#include "common/netip/addr.h"

namespace velkor::tun::internal::gtcpip {

using TransportProtocolNumber = uint32_t;
using NetworkProtocolNumber = uint32_t;

inline constexpr NetworkProtocolNumber kIPv4ProtocolNumber = 0x0800;
inline constexpr NetworkProtocolNumber kIPv6ProtocolNumber = 0x86DD;
inline constexpr TransportProtocolNumber kICMPv4ProtocolNumber = 1;
inline constexpr TransportProtocolNumber kTCPProtocolNumber = 6;
inline constexpr TransportProtocolNumber kUDPProtocolNumber = 17;
inline constexpr TransportProtocolNumber kICMPv6ProtocolNumber = 58;

class AddressWithPrefix;

class Address {
 public:
  Address() = default;  // the empty address

  static Address From4(std::span<const uint8_t, 4> b);
  static Address From16(std::span<const uint8_t, 16> b);
  // 4 or 16 bytes; any other count gives the empty address.
  static Address FromBytes(std::span<const uint8_t> b);

  int Len() const { return length_; }
  int BitLen() const { return length_ * 8; }
  std::span<uint8_t> AsSlice() { return {addr_.data(), size_t(length_)}; }
  std::span<const uint8_t> AsSlice() const { return {addr_.data(), size_t(length_)}; }
  std::array<uint8_t, 4> As4() const;
  std::array<uint8_t, 16> As16() const;
  bool Equal(const Address& o) const { return *this == o; }
  bool Unspecified() const;
  AddressWithPrefix WithPrefix() const;
  int MatchingPrefix(const Address& o) const;
  // Dotted or colon text, for logs and the subnet texts.
  std::string String() const;

  bool operator==(const Address&) const = default;

 private:
  std::array<uint8_t, 16> addr_{};
  int length_ = 0;
};

inline Address AddrFrom4(std::span<const uint8_t, 4> b) { return Address::From4(b); }
inline Address AddrFrom16(std::span<const uint8_t, 16> b) { return Address::From16(b); }

// Host address value to stack address: any IPv6 form (IPv4-mapped
// included) gives 16 bytes, IPv4 gives 4. The invalid address is a
// programming error.
Address AddressFromAddr(const common::netip::Addr& a);
// Stack address to host address value: 16 bytes stay IPv6 (a mapped address
// is not unwrapped), 4 bytes give IPv4; other lengths are programming errors.
common::netip::Addr AddrFromAddress(const Address& a);

class AddressMask {
 public:
  AddressMask() = default;
  // Up to 16 bytes; their count is the length.
  static AddressMask From(std::span<const uint8_t> b);

  int Len() const { return length_; }
  int BitLen() const { return length_ * 8; }
  std::span<const uint8_t> AsSlice() const { return {mask_.data(), size_t(length_)}; }
  bool Equal(const AddressMask& o) const { return *this == o; }
  int Prefix() const;
  // 32 lower-case hex digits over all 16 stored bytes.
  std::string String() const;

  bool operator==(const AddressMask&) const = default;

 private:
  std::array<uint8_t, 16> mask_{};
  int length_ = 0;
};

inline AddressMask MaskFrom(std::span<const uint8_t> b) { return AddressMask::From(b); }

class Subnet {
 public:
  Subnet() = default;
  static Result<Subnet> New(const Address& address, const AddressMask& mask);

  const Address& ID() const { return address_; }
  const AddressMask& Mask() const { return mask_; }
  int Prefix() const { return mask_.Prefix(); }
  struct BitCounts {
    int ones, zeros;
  };
  BitCounts Bits() const { return {Prefix(), mask_.BitLen() - Prefix()}; }
  bool Contains(const Address& a) const;
  Address Broadcast() const;
  bool IsBroadcast(const Address& a) const;
  bool Equal(const Subnet& o) const { return *this == o; }
  std::string String() const;

  bool operator==(const Subnet&) const = default;

 private:
  Address address_;
  AddressMask mask_;
};

inline Result<Subnet> NewSubnet(const Address& a, const AddressMask& m) { return Subnet::New(a, m); }

class AddressWithPrefix {
 public:
  Address address;
  int PrefixLen = 0;

  Subnet ToSubnet() const;  // the Subnet operation
  std::string String() const;
  bool operator==(const AddressWithPrefix&) const = default;
};

class MonotonicTime {
 public:
  constexpr MonotonicTime() = default;
  constexpr explicit MonotonicTime(int64_t ns) : ns_(ns) {}
  int64_t Nanoseconds() const { return ns_; }
  bool Before(MonotonicTime o) const { return ns_ < o.ns_; }
  bool After(MonotonicTime o) const { return ns_ > o.ns_; }
  MonotonicTime Add(int64_t d) const;  // saturating
  int64_t Sub(MonotonicTime o) const;  // saturating
  int64_t Milliseconds() const { return ns_ / 1000000; }
  std::string String() const { return std::to_string(ns_); }
  bool operator==(const MonotonicTime&) const = default;

 private:
  int64_t ns_ = 0;
};

}  // namespace velkor::tun::internal::gtcpip
