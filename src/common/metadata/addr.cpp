/*
 * Parses, prints and converts Socksaddr values. ParseSocksaddr splits the text, reads the port and
 * tries the host as an IP address; a host that does not parse is kept unchanged as a domain. A
 * text that does not split is taken whole as the host, with port 0. Printing runs the other way
 * through AddrString and JoinHostPort, which puts back the brackets that splitting removed.
 */
#include "common/metadata/addr.h"

#include "common/exceptions/error.h"

namespace velkor::common::metadata {

bool Socksaddr::IsFqdn() const { return IsDomainName(Fqdn); }

std::string Socksaddr::AddrString() const {
  // With both fields set the address wins and the domain is not printed.
  if (!Addr.IsValid()) return Fqdn;
  return Addr.String();
}

std::string Socksaddr::String() const { return JoinHostPort(AddrString(), std::to_string(Port)); }

Socksaddr Socksaddr::Unwrap() const {
  if (Addr.Is4In6()) return Socksaddr{Addr.Unmap(), Port, ""};
  return *this;
}

metadata::IPAddr Socksaddr::IPAddr() const {
  auto ip = Addr.AsSlice();
  return {std::vector<uint8_t>(ip.begin(), ip.end()), std::string(Addr.Zone())};
}

metadata::TCPAddr Socksaddr::TCPAddr() const {
  auto ip = Addr.AsSlice();
  return {std::vector<uint8_t>(ip.begin(), ip.end()), Port, std::string(Addr.Zone())};
}

metadata::UDPAddr Socksaddr::UDPAddr() const {
  auto ip = Addr.AsSlice();
  return {std::vector<uint8_t>(ip.begin(), ip.end()), Port, std::string(Addr.Zone())};
}

void Socksaddr::CheckBadAddr() const {
  // Canonical means not a mapped address, and not an address and a domain together. The zero value
  // passes.
  if (Addr.Is4In6() || (Addr.IsValid() && !Fqdn.empty())) Panic("bad socksaddr");
}

Socksaddr SocksaddrFrom(netip::Addr addr, uint16_t port) { return {addr, port, ""}; }

Socksaddr SocksaddrFromNetIP(netip::AddrPort ap) { return {ap.addr, ap.port, ""}; }

netip::Addr AddrFromIP(std::span<const uint8_t> ip) { return netip::Addr::FromSlice(ip); }

std::string_view unwrapIPv6Address(std::string_view text) {
  // The size test leaves "[]" as it is, so the result is not emptied by unwrapping.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
  return text;
}

netip::Addr ParseAddr(std::string_view text) {
  Result<netip::Addr> r = netip::ParseAddr(unwrapIPv6Address(text));
  return r.Ok() ? *r : netip::Addr();
}

Socksaddr ParseSocksaddrHostPort(std::string_view host, uint16_t port) {
  netip::Addr addr = ParseAddr(host);
  if (addr.IsValid()) return {addr, port, ""};
  return {netip::Addr(), port, std::string(host)};
}

namespace {

// A decimal port 0..65535 with an optional sign; anything else is no port.
// Out-of-range numbers are not folded into 16 bits: 70000 is not port 4464.
uint16_t ParsePort(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // Covers an empty text as well as a sign with no digits after it.
  if (i == s.size()) return 0;
  uint32_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    // Checking after each digit also prevents overflow: v is at most 65535 before the next step,
    // so it can reach no more than 655359.
    if (v > 65535) return 0;
  }
  // "-1" gives 0 instead of wrapping to 65535.
  if (neg && v != 0) return 0;
  return static_cast<uint16_t>(v);
}

}  // namespace

// Port 0 results both from "0" and from unreadable text, so a caller cannot tell them apart
// afterwards.
Socksaddr ParseSocksaddrHostPortStr(std::string_view host, std::string_view port) {
  return ParseSocksaddrHostPort(host, ParsePort(port));
}

Socksaddr ParseSocksaddr(std::string_view text) {
  std::string_view host, port;
  if (SplitHostPort(text, &host, &port)) return ParseSocksaddrHostPortStr(host, port);
  return ParseSocksaddrHostPort(text, 0);
}

bool IsDomainName(std::string_view s) {
  if (s == ".") return true;
  size_t l = s.size();
  // A name has at most 253 bytes, or 254 when the last one is the final dot.
  if (l == 0 || l > 254 || (l == 254 && s[l - 1] != '.')) return false;
  // Starting as if after a dot makes a leading '.' or '-' fail the same tests as one at the start
  // of a later label.
  char last = '.';
  bool non_numeric = false;
  int part_len = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      non_numeric = true;
      part_len++;
    } else if (c >= '0' && c <= '9') {
      part_len++;
    } else if (c == '-') {
      if (last == '.') return false;
      part_len++;
      non_numeric = true;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (part_len > 63 || part_len == 0) return false;
      part_len = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot behind it to trigger the length check, so it is checked here.
  if (last == '-' || part_len > 63) return false;
  return non_numeric;
}

// The results are views into text, which must outlive them. On false, *host may already have been
// set.
bool SplitHostPort(std::string_view text, std::string_view* host, std::string_view* port) {
  size_t i = text.rfind(':');
  if (i == std::string_view::npos) return false;  // missing port
  size_t j = 0, k = 0;
  // Reading text[0] is fine here because a colon was found, so text is not empty.
  if (text[0] == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return false;  // missing ']'
    if (end + 1 == text.size()) return false;          // missing port
    // The last colon must directly follow the bracket: in "[::1]x:2" end is 4 but i is 6.
    if (end + 1 != i) return false;                    // too many colons, or missing port
    *host = text.substr(1, end - 1);
    // The bracket searches below start past the accepted pair: j skips '[' and k skips ']'.
    j = 1;
    k = end + 1;
  } else {
    *host = text.substr(0, i);
    if (host->find(':') != std::string_view::npos) return false;  // too many colons
  }
  if (text.substr(j).find('[') != std::string_view::npos) return false;
  if (text.substr(k).find(']') != std::string_view::npos) return false;
  *port = text.substr(i + 1);
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.reserve(host.size() + port.size() + 3);
    out += '[';
    out += host;
    out += "]:";
  } else {
    out.reserve(host.size() + port.size() + 1);
    out += host;
    out += ':';
  }
  out += port;
  return out;
}

}  // namespace velkor::common::metadata
