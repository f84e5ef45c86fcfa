/*
 * Builds and compares IP addresses, masks and subnets as plain values, converts addresses to and
 * from the host type, and does clock arithmetic that clamps. An address or mask is 16 zero-filled
 * bytes plus a length, and bytes past the length stay zero, so whole-array comparison works.
 * ToSubnet clears the host bits and then goes through Subnet::New, whose check lets Contains and
 * Broadcast use the stored ID as it is. Wrong lengths in As4, As16 and the conversions panic,
 * while Subnet::New hands back an error.
 */
#include "tun/internal/gtcpip/address.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "common/exceptions/exceptions.h"

namespace velkor::tun::internal::gtcpip {

namespace {

std::string BracketList(const std::array<uint8_t, 16>& b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); i++) {
    if (i) s += ' ';
    s += std::to_string(b[i]);
  }
  return s + "]";
}

// Tests bits from the top and stops at the first zero: 0xF0 gives 4, 0x7F gives 0.
int LeadingOnes(uint8_t b) {
  int n = 0;
  while (n < 8 && (b & (0x80 >> n))) n++;
  return n;
}

}  // namespace

Address Address::From4(std::span<const uint8_t, 4> b) {
  Address a;
  std::memcpy(a.addr_.data(), b.data(), 4);
  a.length_ = 4;
  return a;
}

Address Address::From16(std::span<const uint8_t, 16> b) {
  Address a;
  std::memcpy(a.addr_.data(), b.data(), 16);
  a.length_ = 16;
  return a;
}

Address Address::FromBytes(std::span<const uint8_t> b) {
  if (b.size() == 4) return From4(b.first<4>());
  if (b.size() == 16) return From16(b.first<16>());
  return {};
}

std::array<uint8_t, 4> Address::As4() const {
  if (length_ != 4) Panic("bad address length for address " + BracketList(addr_));
  std::array<uint8_t, 4> r;
  std::memcpy(r.data(), addr_.data(), 4);
  return r;
}

std::array<uint8_t, 16> Address::As16() const {
  if (length_ != 16) Panic("bad address length for address " + BracketList(addr_));
  return addr_;
}

bool Address::Unspecified() const {
  for (uint8_t b : addr_)
    if (b) return false;
  return true;
}

AddressWithPrefix Address::WithPrefix() const { return {*this, BitLen()}; }

int Address::MatchingPrefix(const Address& o) const {
  if (length_ != o.length_) {
    Panic("addresses " + String() + " and " + o.String() + " do not have the same length");
  }
  int n = 0;
  for (int i = 0; i < length_; i++) {
    uint8_t x = addr_[i] ^ o.addr_[i];
    if (x == 0) {
      n += 8;
      continue;
    }
    n += LeadingOnes(static_cast<uint8_t>(~x));
    break;
  }
  return n;
}

std::string Address::String() const {
  char buf[64];
  if (length_ == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr_[0], addr_[1], addr_[2], addr_[3]);
    return buf;
  }
  if (length_ == 16) {
    std::string s;
    for (int i = 0; i < 16; i += 2) {
      // Groups lose leading zeros but zero runs are not shortened to "::", so the text is not the
      // canonical IPv6 form.
      std::snprintf(buf, sizeof buf, "%s%x", i ? ":" : "", unsigned(addr_[i]) << 8 | addr_[i + 1]);
      s += buf;
    }
    return s;
  }
  return "";
}

Address AddressFromAddr(const common::netip::Addr& a) {
  if (!a.IsValid()) Panic("address from an invalid IP address value");
  return Address::FromBytes(a.AsSlice());
}

common::netip::Addr AddrFromAddress(const Address& a) {
  if (a.Len() == 4) return common::netip::Addr::From4(a.As4());
  if (a.Len() == 16) return common::netip::Addr::From16(a.As16());
  std::array<uint8_t, 16> raw{};
  auto s = a.AsSlice();
  std::copy(s.begin(), s.end(), raw.begin());
  Panic("bad address length for address " + BracketList(raw));
}

AddressMask AddressMask::From(std::span<const uint8_t> b) {
  AddressMask m;
  // Cutting at 16 keeps the copy inside mask_.
  size_t n = b.size() > 16 ? 16 : b.size();
  std::memcpy(m.mask_.data(), b.data(), n);
  m.length_ = static_cast<int>(n);
  return m;
}

// Adds the leading ones of every byte and does not stop at a gap: ff 00 ff 00 counts as 16.
int AddressMask::Prefix() const {
  int n = 0;
  for (int i = 0; i < length_; i++) n += LeadingOnes(mask_[i]);
  return n;
}

std::string AddressMask::String() const {
  std::string s;
  char buf[3];
  for (uint8_t b : mask_) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

Result<Subnet> Subnet::New(const Address& address, const AddressMask& mask) {
  if (address.Len() != mask.Len()) return common::exceptions::New("subnet length of address and mask differ");
  auto a = address.AsSlice();
  auto m = mask.AsSlice();
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] & ~m[i]) return common::exceptions::New("subnet address has bits set outside the mask");
  }
  Subnet s;
  s.address_ = address;
  s.mask_ = mask;
  return s;
}

bool Subnet::Contains(const Address& a) const {
  if (a.Len() != address_.Len()) return false;
  auto x = a.AsSlice();
  auto m = mask_.AsSlice();
  auto id = address_.AsSlice();
  for (size_t i = 0; i < x.size(); i++) {
    // The ID needs no masking here because New refuses an ID with host bits.
    if ((x[i] & m[i]) != id[i]) return false;
  }
  return true;
}

Address Subnet::Broadcast() const {
  Address b = address_;
  auto x = b.AsSlice();
  auto m = mask_.AsSlice();
  for (size_t i = 0; i < x.size(); i++) x[i] |= static_cast<uint8_t>(~m[i]);
  return b;
}

bool Subnet::IsBroadcast(const Address& a) const {
  if (a.Len() != 4) return false;
  // A /31 or /32 has no address to spare for broadcast.
  if (Prefix() > 30) return false;
  return a == Broadcast();
}

std::string Subnet::String() const { return address_.String() + "/" + std::to_string(Prefix()); }

Subnet AddressWithPrefix::ToSubnet() const {
  int len = address.Len();
  std::array<uint8_t, 16> addr{}, mask{};
  if (PrefixLen <= 0) {
    // all zero
  } else if (PrefixLen >= 8 * len) {
    // A prefix at or past the full width acts as a host prefix, so 40 on an IPv4 address gives a
    // /32.
    auto s = address.AsSlice();
    std::memcpy(addr.data(), s.data(), s.size());
    std::memset(mask.data(), 0xFF, size_t(len));
  } else {
    auto s = address.AsSlice();
    int n = PrefixLen;
    for (int i = 0; i < len; i++) {
      if (n >= 8) {
        mask[i] = 0xFF;
        addr[i] = s[i];
        n -= 8;
      } else {
        mask[i] = static_cast<uint8_t>(~(0xFF >> n));
        addr[i] = s[i] & mask[i];
        n = 0;
      }
    }
  }
  auto sub = Subnet::New(Address::FromBytes({addr.data(), size_t(len)}),
                         AddressMask::From({mask.data(), size_t(len)}));
  if (!sub.Ok()) Panic("invalid subnet: " + sub.Err().Text());
  return *sub;
}

std::string AddressWithPrefix::String() const {
  return address.String() + "/" + std::to_string(PrefixLen);
}

MonotonicTime MonotonicTime::Add(int64_t d) const {
  int64_t r;
  if (__builtin_add_overflow(ns_, d, &r)) {
    // An overflowing sum has the sign of d as its direction, so d picks the limit.
    r = d > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return MonotonicTime(r);
}

int64_t MonotonicTime::Sub(MonotonicTime o) const {
  int64_t r;
  if (__builtin_sub_overflow(ns_, o.ns_, &r)) {
    // Subtracting a negative value can only overflow upwards, and a positive one only downwards.
    r = o.ns_ < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

}  // namespace velkor::tun::internal::gtcpip
