/*
 * Implements network prefixes on top of Addr. The constructor checks the bit count and drops the
 * zone, and Masked clears the host bits. Contains and Overlaps cut both sides to a common length,
 * mask them and compare, so host bits never affect the answer.
 */
#include <charconv>

#include "common/exceptions/exceptions.h"
#include "common/netip/addr.h"

namespace velkor::common::netip {

Prefix::Prefix(Addr addr, int bits) {
  // Returning early leaves the default members, and bits_ of -1 marks the prefix invalid.
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return;
  addr_ = addr.WithZone("");
  bits_ = bits;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  std::array<uint8_t, 16> b = addr_.As16();
  int host_from = (addr_.Is4() ? 96 : 0) + bits_;
  for (int i = host_from; i < 128; i++) b[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  Addr masked = Addr::From16(b);
  // Without this an IPv4 prefix would turn into a mapped IPv6 one.
  if (addr_.Is4()) masked = Addr::From4({b[12], b[13], b[14], b[15]});
  return Prefix(masked, bits_);
}

bool Prefix::Contains(const Addr& ip) const {
  if (!IsValid() || !ip.IsValid() || !ip.Zone().empty()) return false;
  if (ip.Is4() != addr_.Is4()) return false;
  return Prefix(ip, bits_).Masked().addr_ == Masked().addr_;
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid() || addr_.Is4() != o.addr_.Is4()) return false;
  int bits = std::min(bits_, o.bits_);
  return Prefix(addr_, bits).Masked() == Prefix(o.addr_, bits).Masked();
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<Prefix> ParsePrefix(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return exceptions::New("netip.ParsePrefix(\"", text, "\"): no '/'");
  }
  Result<Addr> addr = ParseAddr(text.substr(0, slash));
  if (!addr.Ok()) return exceptions::New("netip.ParsePrefix(\"", text, "\"): ", addr.Err());
  if (!addr->Zone().empty()) {
    return exceptions::New("netip.ParsePrefix(\"", text, "\"): IPv6 zones cannot be present in a prefix");
  }
  std::string_view bits_text = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // from_chars reads "08" as 8, so leading zeros need their own test.
  bool leading_zero = bits_text.size() > 1 && bits_text[0] == '0';
  if (ec != std::errc() || end != bits_text.data() + bits_text.size() || bits_text.empty() ||
      leading_zero || bits < 0 || bits > addr->BitLen()) {
    return exceptions::New("netip.ParsePrefix(\"", text, "\"): bad bits after slash: \"", bits_text, "\"");
  }
  return Prefix(*addr, bits);
}

}  // namespace velkor::common::netip
