/*
 * Converts between the fixed record layouts of the Windows IP Helper interface and ordinary C++
 * values: identifiers, socket addresses, prefixes, and the names and hardware addresses of an
 * interface row. A setter and its getter share the same byte offsets and must be changed together.
 * An invalid address is refused with a Windows error, while reading an unknown family or an
 * impossible prefix length gives an empty value. Text is converted between UTF-8 and UTF-16 within
 * the bounds of the row's arrays.
 */
#include <charconv>
#include <cstdio>
#include <cstring>

#include "common/winerror/winerror.h"
#include "tun/internal/winipcfg/system.h"

namespace velkor::tun::internal::winipcfg {

namespace winerror = common::winerror;

std::string GUID::String() const {
  // The text is 38 characters, 36 and the two braces, plus the terminating zero.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Data1, Data2, Data3,
                Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6], Data4[7]);
  return buf;
}

LUID LUID::FromIndex(uint32_t index, IfType type) {
  // The type fills the top 16 bits, the index the next 24, and the low 24 stay zero: index 3 with
  // type 6 gives 0x0006000003000000. Higher bits of either argument are cut off.
  return LUID{(static_cast<uint64_t>(type & 0xFFFF) << 48) | (static_cast<uint64_t>(index & 0xFFFFFF) << 24)};
}

Error RawSockaddrInet::SetAddrPort(const netip::Addr& addr, uint16_t port) {
  if (!addr.IsValid()) return winerror::WinError(winerror::kErrorInvalidParameter);
  // Clears what an earlier address left behind, and with it the IPv6 flow label.
  data = {};
  // The port is kept in network order, high byte first: 443 is stored as 01 BB.
  data[0] = static_cast<uint8_t>(port >> 8);
  data[1] = static_cast<uint8_t>(port);
  if (addr.Is4()) {
    Family = AFInet;
    auto b = addr.As4();
    std::memcpy(&data[2], b.data(), 4);
    return {};
  }
  Family = AFInet6;
  auto b = addr.As16();
  std::memcpy(&data[6], b.data(), 16);  // after the flow label
  uint32_t scope = 0;
  std::string_view zone = addr.Zone();
  if (!zone.empty()) {
    // Only a zone that is entirely decimal and fits 32 bits becomes the scope: "12" gives 12,
    // while "eth0" gives 0 and is lost without an error.
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), v);
    if (ec == std::errc() && end == zone.data() + zone.size() && v <= 0xFFFFFFFFull) scope = static_cast<uint32_t>(v);
  }
  std::memcpy(&data[22], &scope, 4);
  return {};
}

netip::Addr RawSockaddrInet::Addr() const {
  if (Family == AFInet) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &data[2], 4);
    return netip::Addr::From4(b);
  }
  if (Family == AFInet6) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &data[6], 16);
    uint32_t scope;
    std::memcpy(&scope, &data[22], 4);
    auto a = netip::Addr::From16(b);
    // Scope 0 means no zone, so an address set without one reads back without one.
    return scope != 0 ? a.WithZone(std::to_string(scope)) : a;
  }
  return {};
}

uint16_t RawSockaddrInet::Port() const {
  if (Family != AFInet && Family != AFInet6) return 0;
  return static_cast<uint16_t>(data[0] << 8 | data[1]);
}

Error IPAddressPrefix::SetPrefix(const netip::Prefix& prefix) {
  // If the address is refused, PrefixLength keeps its old value.
  if (Error err = RawPrefix.SetAddr(prefix.GetAddr())) return err;
  PrefixLength = static_cast<uint8_t>(prefix.Bits());
  return {};
}

netip::Prefix IPAddressPrefix::Prefix() const {
  if (RawPrefix.Family == AFInet) {
    if (PrefixLength > 32) return {};
    return netip::Prefix(RawPrefix.Addr(), PrefixLength);
  }
  if (RawPrefix.Family == AFInet6) {
    if (PrefixLength > 128) return {};
    // The zone is dropped, since a prefix covers addresses without regard to the interface.
    return netip::Prefix(RawPrefix.Addr().WithZone(""), PrefixLength);
  }
  return {};
}

std::string RouteData::String() const {
  return "{Destination:" + Destination.String() + " NextHop:" + NextHop.String() +
         " Metric:" + std::to_string(Metric) + "}";
}

// Stops at the first zero or after max units, so an array without a terminator is not overrun.
// Half of a surrogate pair standing alone becomes U+FFFD.
std::string FromUTF16(const char16_t* s, size_t max) {
  if (s == nullptr) return {};
  std::string out;
  for (size_t i = 0; i < max && s[i] != 0; i++) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < max && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Linux names are bytes, mostly UTF-8: a byte that starts no UTF-8
// sequence is kept one unit of its own.
void ToUTF16(std::string_view text, char16_t* out, size_t max) {
  size_t n = 0;
  // Tests the index first, so a sequence cut off by the end of the text is not read past it.
  auto cont = [&](size_t at) { return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  for (size_t i = 0; i < text.size();) {
    uint32_t c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    if (c >= 0xC2 && c < 0xE0 && cont(i + 1)) {
      c = (c & 0x1F) << 6 | (text[i + 1] & 0x3F);
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0 && cont(i + 1) && cont(i + 2)) {
      c = (c & 0x0F) << 12 | (text[i + 1] & 0x3F) << 6 | (text[i + 2] & 0x3F);
      len = 3;
      // Overlong forms and encoded surrogates are refused and only the first byte is consumed. E0
      // 80 80 would otherwise decode to 0 and end the text early.
      if (c < 0x800 || (c >= 0xD800 && c < 0xE000)) c = static_cast<unsigned char>(text[i]), len = 1;
    } else if (c >= 0xF0 && c < 0xF5 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      c = (c & 0x07) << 18 | (text[i + 1] & 0x3F) << 12 | (text[i + 2] & 0x3F) << 6 | (text[i + 3] & 0x3F);
      len = 4;
      if (c < 0x10000 || c > 0x10FFFF) c = static_cast<unsigned char>(text[i]), len = 1;
    }
    size_t units = c >= 0x10000 ? 2 : 1;
    // max includes the terminating zero and must be at least 1. A pair that no longer fits is left
    // out whole, never split.
    if (n + units > max - 1) break;
    if (units == 2) {
      out[n++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out[n++] = static_cast<char16_t>(c);
    }
    i += len;
  }
  out[n] = 0;
}

std::string MibIfRow2::Alias() const { return FromUTF16(alias, 257); }
std::string MibIfRow2::Description() const { return FromUTF16(description, 257); }
std::vector<uint8_t> MibIfRow2::PhysicalAddress() const {
  // Clamped to 32, the most SetPhysicalAddress stores, whatever length the row claims.
  size_t n = std::min<size_t>(physicalAddressLength, 32);
  return {physicalAddress, physicalAddress + n};
}
std::vector<uint8_t> MibIfRow2::PermanentPhysicalAddress() const {
  size_t n = std::min<size_t>(physicalAddressLength, 32);
  return {permanentPhysicalAddress, permanentPhysicalAddress + n};
}
void MibIfRow2::SetAlias(std::string_view text) { ToUTF16(text, alias, 257); }
void MibIfRow2::SetDescription(std::string_view text) { ToUTF16(text, description, 257); }
void MibIfRow2::SetPhysicalAddress(const uint8_t* bytes, size_t n) {
  n = std::min<size_t>(n, 32);
  physicalAddressLength = static_cast<uint32_t>(n);
  // With n of 0 the bytes are not read and may be null; old bytes stay in the arrays, hidden by
  // the length of 0.
  if (n == 0) return;
  std::memcpy(physicalAddress, bytes, n);
  std::memcpy(permanentPhysicalAddress, bytes, n);
}

}  // namespace velkor::tun::internal::winipcfg
