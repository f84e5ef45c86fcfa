/*
 * Turns address text into a 16-byte value and back, and classifies addresses by their bytes.
 * ParseAddr hands the text to ParseV4 or ParseV6, and the resulting bytes go through From4 or
 * From16, which set the kind. Plain IPv4 is stored with the same bytes as its mapped IPv6 form, so
 * only the kind tells the two apart. Most of the class tests therefore unmap first and judge a
 * mapped address by the IPv4 rules. Methods leave the value alone and return changed copies.
 */
#include "common/netip/addr.h"

#include <algorithm>
#include <cstring>

#include "common/exceptions/exceptions.h"

namespace velkor::common::netip {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Group i runs from 0 to 7, high byte first: bytes 0x20, 0x01 give 0x2001.
uint16_t Group(const std::array<uint8_t, 16>& b, int i) {
  return static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
}

void AppendDecimal(std::string& out, unsigned v) { out += std::to_string(v); }

void AppendV4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; i++) {
    if (i > 0) out += '.';
    AppendDecimal(out, b[i]);
  }
}

void AppendHex(std::string& out, uint16_t v) {
  static const char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    // Leading zeros are skipped, but the last digit is written even when zero: 0x0db8 gives "db8"
    // and 0 gives "0".
    if (d != 0 || started || shift == 0) {
      out += kHex[d];
      started = true;
    }
  }
}

Error ParseError(std::string_view text, std::string_view why) {
  return exceptions::New("ParseAddr(\"", text, "\"): ", why);
}

// Four decimal parts 0..255 without leading zeros.
bool ParseV4(std::string_view s, uint8_t* out, std::string* why) {
  // On failure out may be partly written, so callers must drop it.
  int part = 0;
  size_t i = 0;
  while (true) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') {
      *why = "IPv4 field must have at least one digit";
      return false;
    }
    unsigned v = 0;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested from the second digit on, so a lone "0" passes while "01" and "00" fail.
      if (i > start && s[start] == '0') {
        *why = "IPv4 field has octet with leading zero";
        return false;
      }
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      // Checked after each digit, so v never passes 2559 and a long run of digits can't overflow
      // it.
      if (v > 255) {
        *why = "IPv4 field has value >255";
        return false;
      }
      i++;
    }
    out[part++] = static_cast<uint8_t>(v);
    if (part == 4) break;
    if (i >= s.size() || s[i] != '.') {
      *why = i >= s.size() ? "IPv4 address too short" : "unexpected character";
      return false;
    }
    i++;
  }
  if (i != s.size()) {
    *why = s[i] == '.' ? "IPv4 address too long" : "unexpected character";
    return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills out from the left and notes where "::" stood; the gap is opened at the end, once the
// number of missing bytes is known. The caller must pass out zeroed, because a bare "::" returns
// without writing to it.
bool ParseV6(std::string_view s, std::array<uint8_t, 16>& out, std::string* why) {
  int ellipsis = -1;  // byte position of "::"
  int pos = 0;        // bytes filled
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;  // "::"
  }
  while (pos < 16) {
    // One group of 1 to 4 hex digits, or a trailing dotted quad.
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && HexValue(s[i]) >= 0) {
      v = v * 16 + static_cast<unsigned>(HexValue(s[i]));
      i++;
      // The limit counts digits, so v can't overflow on long input.
      if (i - start > 4) {
        *why = "IPv6 field has value >=2^16";
        return false;
      }
    }
    if (i == start) {
      *why = "each colon-separated field must have at least one digit";
      return false;
    }
    // The digits just read as hex were really the first decimal part, so v is dropped and the quad
    // is parsed again from start.
    if (i < s.size() && s[i] == '.') {
      // Without "::" the quad must land on bytes 12 to 15 directly; with one, the shift at the end
      // puts it there.
      if (ellipsis < 0 && pos != 12) {
        *why = "embedded IPv4 address must replace the final 2 fields of the address";
        return false;
      }
      // Keeps ParseV4 inside the array: at pos 14 only two bytes are left.
      if (pos + 4 > 16) {
        *why = "too many hex fields to fit an embedded IPv4 at the end of the address";
        return false;
      }
      std::string why4;
      if (!ParseV4(s.substr(start), out.data() + pos, &why4)) {
        *why = "embedded IPv4 address: " + why4;
        return false;
      }
      pos += 4;
      // ParseV4 succeeds only after using up its whole input, so nothing is left to scan.
      i = s.size();
      break;
    }
    out[pos] = static_cast<uint8_t>(v >> 8);
    out[pos + 1] = static_cast<uint8_t>(v);
    pos += 2;
    if (i == s.size()) break;
    if (s[i] != ':') {
      *why = "unexpected character, want colon";
      return false;
    }
    // Besides refusing "1:", this makes sure s[i] exists after the step below.
    if (i + 1 == s.size()) {
      *why = "colon must be followed by more characters";
      return false;
    }
    i++;
    if (s[i] == ':') {
      if (ellipsis >= 0) {
        *why = "multiple :: in address";
        return false;
      }
      ellipsis = pos;
      i++;
      if (i == s.size()) break;
    }
  }
  // Text is left over when 16 bytes are full and more follows, as in "1:2:3:4:5:6:7:8:9".
  if (i != s.size()) {
    *why = "trailing garbage after address";
    return false;
  }
  if (pos < 16) {
    if (ellipsis < 0) {
      *why = "address string too short";
      return false;
    }
    // Moves the bytes after "::" to the end and zeroes the gap. For "1::2", pos is 4 and ellipsis
    // 2, so n is 12: the two bytes at 2 move to 14, and bytes 2 to 13 become zero. The spans can
    // overlap, hence memmove.
    int n = 16 - pos;
    std::memmove(out.data() + ellipsis + n, out.data() + ellipsis, static_cast<size_t>(pos - ellipsis));
    std::memset(out.data() + ellipsis, 0, static_cast<size_t>(n));
  } else if (ellipsis >= 0) {
    *why = "the :: must expand to at least one field of zeros";
    return false;
  }
  return true;
}

}  // namespace

Addr Addr::From4(const std::array<uint8_t, 4>& b) {
  Addr a;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), a.bytes_.begin());
  std::copy(b.begin(), b.end(), a.bytes_.begin() + 12);
  a.kind_ = Kind::k4;
  return a;
}

Addr Addr::From16(const std::array<uint8_t, 16>& b) {
  Addr a;
  a.bytes_ = b;
  a.kind_ = Kind::k6;
  return a;
}

Addr Addr::FromSlice(std::span<const uint8_t> b) {
  if (b.size() == 4) return From4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    std::copy(b.begin(), b.end(), a.begin());
    return From16(a);
  }
  return Addr();
}

Addr Addr::IPv6Loopback() {
  std::array<uint8_t, 16> b{};
  b[15] = 1;
  return From16(b);
}

bool Addr::Is4In6() const {
  // The kind must be checked too, since plain IPv4 has the same 12 leading bytes.
  return Is6() && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin());
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4(As4());
}

int Addr::BitLen() const {
  switch (kind_) {
    case Kind::k4:
      return 32;
    case Kind::k6:
      return 128;
    default:
      return 0;
  }
}

std::string_view Addr::Zone() const { return {zone_.data(), zone_len_}; }

Addr Addr::WithZone(std::string_view zone) const {
  if (!Is6()) return *this;
  if (zone.size() > kMaxZoneLen) Panic("netip: zone too long");
  Addr a = *this;
  // The defaulted operator== compares the whole array, so leftovers of a longer old zone would
  // make equal addresses differ.
  a.zone_.fill(0);
  std::copy(zone.begin(), zone.end(), a.zone_.begin());
  a.zone_len_ = static_cast<uint8_t>(zone.size());
  return a;
}

std::array<uint8_t, 4> Addr::As4() const {
  if (!Is4() && !Is4In6()) Panic("As4 called on IP zero value or IPv6 address");
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::span<const uint8_t> Addr::AsSlice() const {
  switch (kind_) {
    case Kind::k4:
      return {bytes_.data() + 12, 4};
    case Kind::k6:
      return {bytes_.data(), 16};
    default:
      return {};
  }
}

bool Addr::IsUnspecified() const { return *this == IPv4Unspecified() || *this == IPv6Unspecified(); }

bool Addr::IsLoopback() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ip.bytes_[12] == 127;
  // The zone is removed first, so "::1%eth0" is still loopback.
  if (ip.Is6()) return ip.WithZone("") == IPv6Loopback();
  return false;
}

bool Addr::IsMulticast() const {
  Addr ip = Unmap();
  if (ip.Is4()) return (ip.bytes_[12] & 0xf0) == 0xe0;
  if (ip.Is6()) return ip.bytes_[0] == 0xff;
  return false;
}

bool Addr::IsPrivate() const {
  Addr ip = Unmap();
  if (ip.Is4()) {
    const uint8_t* b = ip.bytes_.data() + 12;
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  if (ip.Is6()) return (ip.bytes_[0] & 0xfe) == 0xfc;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ip.bytes_[12] == 169 && ip.bytes_[13] == 254;
  if (ip.Is6()) return ip.bytes_[0] == 0xfe && (ip.bytes_[1] & 0xc0) == 0x80;
  return false;
}

bool Addr::IsLinkLocalMulticast() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ip.bytes_[12] == 224 && ip.bytes_[13] == 0 && ip.bytes_[14] == 0;
  // The mask ignores the flag nibble and keeps the scope, so ff02 and ff12 both match.
  if (ip.Is6()) return (Group(ip.bytes_, 0) & 0xff0f) == 0xff02;
  return false;
}

bool Addr::IsInterfaceLocalMulticast() const {
  // Scope 1, whatever the flag bits.
  return Is6() && !Is4In6() && (Group(bytes_, 0) & 0xff0f) == 0xff01;
}

bool Addr::IsGlobalUnicast() const {
  Addr ip = Unmap();
  if (!ip.IsValid() || ip.IsUnspecified()) return false;
  if (ip == V4(255, 255, 255, 255)) return false;
  return !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast();
}

std::string Addr::String() const {
  std::string out;
  if (Is4()) {
    AppendV4(out, bytes_.data() + 12);
    return out;
  }
  if (!Is6()) return "invalid IP";
  if (Is4In6()) {
    out = "::ffff:";
    AppendV4(out, bytes_.data() + 12);
  } else {
    // RFC 5952: the longest run of two or more zero groups becomes "::",
    // the first one on a tie.
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      if (Group(bytes_, i) != 0) {
        i++;
        continue;
      }
      int j = i;
      while (j < 8 && Group(bytes_, j) == 0) j++;
      // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has runs of two
      // at groups 2 and 5, and best stays 2.
      if (j - i > best_len && j - i >= 2) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; i++) {
      if (i == best) {
        out += "::";
        // Stops on the run's last group, and the loop's own i++ then leaves it.
        i += best_len - 1;
        continue;
      }
      // The "::" already supplies the colon for the group after it. Without a run the sum is -1,
      // which no i equals.
      if (i > 0 && i != best + best_len) out += ':';
      AppendHex(out, Group(bytes_, i));
    }
  }
  if (zone_len_ > 0) {
    out += '%';
    out += Zone();
  }
  return out;
}

std::strong_ordering Addr::operator<=>(const Addr& o) const {
  // The order of families comes from the enumerator values 0, 4 and 6, so changing those changes
  // how addresses sort.
  if (auto c = kind_ <=> o.kind_; c != 0) return c;
  if (auto c = bytes_ <=> o.bytes_; c != 0) return c;
  return Zone().compare(o.Zone()) <=> 0;
}

size_t Addr::Hash() const {
  // FNV-1a over the value; the zone only when present.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  // The kind separates IPv4 from its mapped form, whose bytes are the same.
  mix(static_cast<uint8_t>(kind_));
  for (uint8_t b : bytes_) mix(b);
  for (char c : Zone()) mix(static_cast<uint8_t>(c));
  return static_cast<size_t>(h);
}

Result<Addr> ParseAddr(std::string_view text) {
  std::string why;
  for (char c : text) {
    if (c == '.') {
      std::array<uint8_t, 4> b;
      if (!ParseV4(text, b.data(), &why)) {
        if (text.find('%') != std::string_view::npos) why = "IPv4 addresses can't have a zone";
        return ParseError(text, why);
      }
      return Addr::From4(b);
    }
    if (c == ':') {
      std::string_view body = text;
      std::string_view zone;
      // Cut at the first '%', so a later one becomes part of the zone.
      if (size_t pct = text.find('%'); pct != std::string_view::npos) {
        body = text.substr(0, pct);
        zone = text.substr(pct + 1);
        if (zone.empty()) return ParseError(text, "zone must be a non-empty string");
        if (zone.size() > Addr::kMaxZoneLen) return ParseError(text, "zone too long");
      }
      std::array<uint8_t, 16> b{};
      if (!ParseV6(body, b, &why)) return ParseError(text, why);
      // With no '%' in the text the zone is empty and the address stays unzoned. The length was
      // checked above, so WithZone can't panic here.
      return Addr::From16(b).WithZone(zone);
    }
    if (c == '%') break;
  }
  if (text.empty()) return ParseError(text, "empty string");
  return ParseError(text, "unable to parse IP");
}

std::string AddrPort::String() const {
  if (addr.Is4()) return addr.String() + ":" + std::to_string(port);
  // The brackets separate the port's colon from those of the address.
  if (addr.Is6()) return "[" + addr.String() + "]:" + std::to_string(port);
  return "invalid AddrPort";
}

}  // namespace velkor::common::netip
