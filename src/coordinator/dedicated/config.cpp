/*
 * Parses WireGuard configuration text into a WireGuardConfig, or returns an error that carries the
 * line number when a single line is at fault. ParseWireGuardConfig walks the text line by line,
 * tracks the current section and hands each key and value to InterfaceSetting or PeerSetting,
 * which check the value before writing it to the config. Required fields are checked after the
 * last line, so the two sections may come in either order. Keys and section names are lowercased
 * before they are compared.
 */
#include "coordinator/dedicated/config.h"

#include <charconv>
#include <optional>

#include "common/base64/base64.h"
#include "common/exceptions/exceptions.h"

namespace velkor::coordinator::dedicated {
namespace {

namespace ex = common::exceptions;
namespace netip = common::netip;

// Only ASCII A-Z change, whatever the locale; other bytes pass through.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Plain decimal digits only, no sign, within max.
template <class T>
std::optional<T> Decimal(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // from_chars stops at the first character that is not a digit, so p must have reached the end:
  // "15s" fails. The max check comes before the narrowing cast, otherwise 65536 would wrap to 0 in
  // a uint16_t.
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
  return static_cast<T>(v);
}

// The base64 text must decode to exactly 32 bytes. Callers store the text, not the decoded bytes.
bool IsKey(std::string_view text) {
  auto raw = common::base64::Decode(text);
  return raw && raw->size() == 32;
}

// Expects key in lower case and value trimmed. Repeated Address lines add to the list, while a
// repeated PrivateKey or MTU replaces the earlier one.
Error InterfaceSetting(WireGuardConfig& cfg, const std::string& key, std::string_view value) {
  if (key == "privatekey") {
    if (!IsKey(value)) return ex::New("PrivateKey is not a WireGuard key");
    cfg.PrivateKey = std::string(value);
  } else if (key == "address") {
    auto list = ParsePrefixList(value, true);
    if (!list.Ok()) return ex::Cause(list.Err(), "Address");
    cfg.Addresses.insert(cfg.Addresses.end(), list->begin(), list->end());
  } else if (key == "mtu") {
    auto mtu = Decimal<uint32_t>(value, UINT32_MAX);
    // Since 0 is refused here, an MTU of 0 in the result means that no MTU line was given. There
    // is no upper bound beyond 32 bits.
    if (!mtu || *mtu < 576) return ex::New("MTU is not a valid size");
    cfg.MTU = *mtu;
  } else if (key == "dns" || key == "listenport" || key == "table" || key == "fwmark" || key == "preup" ||
             key == "postup" || key == "predown" || key == "postdown" || key == "saveconfig") {
    // Settings of other tools; nothing here uses them.
  } else {
    return ex::New("unknown [Interface] setting ", key);
  }
  return {};
}

// AllowedIPs and Reserved lines accumulate; a repeated key, endpoint or numeric keepalive
// overwrites the earlier value.
Error PeerSetting(WireGuardPeer& peer, const std::string& key, std::string_view value) {
  if (key == "publickey") {
    if (!IsKey(value)) return ex::New("PublicKey is not a WireGuard key");
    peer.PublicKey = std::string(value);
  } else if (key == "presharedkey") {
    if (!IsKey(value)) return ex::New("PresharedKey is not a WireGuard key");
    peer.PresharedKey = std::string(value);
  } else if (key == "endpoint") {
    auto hp = SplitWireGuardEndpoint(value);
    if (!hp.Ok()) return hp.Err();
    peer.Host = hp->host;
    peer.Port = hp->port;
  } else if (key == "allowedips") {
    auto list = ParsePrefixList(value, false);
    if (!list.Ok()) return ex::Cause(list.Err(), "AllowedIPs");
    peer.AllowedIPs.insert(peer.AllowedIPs.end(), list->begin(), list->end());
  } else if (key == "persistentkeepalive") {
    if (Lower(value) == "off") return {};
    auto secs = Decimal<uint16_t>(value, UINT16_MAX);
    if (!secs) return ex::New("PersistentKeepalive is not a number of seconds");
    peer.Keepalive = *secs;
  } else if (key == "reserved") {
    // Empty items are kept in this split, so "1,,2" yields three parts and then fails on the empty
    // middle one.
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
      size_t comma = value.find(',', start);
      parts.push_back(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (parts.size() != 3) return ex::New("Reserved needs three numbers");
    // All three numbers are checked before any is stored, so Reserved grows in steps of three
    // bytes.
    uint8_t bytes[3];
    for (int i = 0; i < 3; ++i) {
      auto b = Decimal<uint8_t>(TrimSpace(parts[i]), 255);
      if (!b) return ex::New("Reserved needs three numbers 0-255");
      bytes[i] = *b;
    }
    peer.Reserved.insert(peer.Reserved.end(), bytes, bytes + 3);
  } else {
    return ex::New("unknown [Peer] setting ", key);
  }
  return {};
}

}  // namespace

// Returns a view into s, valid only as long as the text behind it. Blank input gives an empty
// view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Splits at the last colon, so an IPv6 host also works without brackets: 2001:db8::9:51820 gives
// host 2001:db8::9 and port 51820.
Result<HostPort> SplitWireGuardEndpoint(std::string_view value) {
  size_t colon = value.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == value.size()) {
    return ex::New("Endpoint needs host:port");
  }
  std::string_view host = value.substr(0, colon);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  auto port = Decimal<uint16_t>(value.substr(colon + 1), UINT16_MAX);
  if (!port || *port == 0) return ex::New("Endpoint port is not valid");
  return HostPort{std::string(host), *port};
}

// One bad item fails the whole list. Empty items are skipped, so a value of only commas gives an
// empty list without an error, and the parser's check for required fields then catches it.
Result<std::vector<netip::Prefix>> ParsePrefixList(std::string_view value, bool hosts_only) {
  std::vector<netip::Prefix> out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string_view item =
        TrimSpace(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // After the last item start moves to size + 1 to end the loop. A trailing comma leaves it at
    // size, where substr is still valid and gives an empty item.
    start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
    if (item.empty()) continue;
    netip::Prefix prefix;
    if (item.find('/') != std::string_view::npos) {
      auto p = netip::ParsePrefix(item);
      if (p.Ok()) prefix = *p;
    } else {
      auto a = netip::ParseAddr(item);
      if (a.Ok() && a->Zone().empty()) prefix = netip::Prefix(*a, a->BitLen());
    }
    if (!prefix.IsValid()) return ex::New("'", item, "' is not an address");
    if (hosts_only) prefix = netip::Prefix(prefix.GetAddr(), prefix.GetAddr().BitLen());
    out.push_back(prefix);
  }
  return out;
}

Result<WireGuardConfig> ParseWireGuardConfig(std::string_view text) {
  enum class Section { kNone, kInterface, kPeer };
  WireGuardConfig cfg;
  Section section = Section::kNone;
  bool saw_interface = false;
  int peers = 0;
  int line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    // Measured on the raw line, so spaces, comments and the CR of a CRLF ending count too.
    if (line.size() > kMaxConfigLine) return ex::New("line ", line_no, ": line too long");
    line = TrimSpace(line);
    // A # or ; ends the value wherever it stands. Base64 uses neither character, so keys are not
    // cut short.
    if (size_t cut = line.find_first_of("#;"); cut != std::string_view::npos) line = TrimSpace(line.substr(0, cut));
    if (line.empty()) continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string_view inner = line.substr(1, line.size() - 2);
      std::string name = Lower(TrimSpace(inner));
      if (name == "interface") {
        section = Section::kInterface;
        saw_interface = true;
      } else if (name == "peer") {
        section = Section::kPeer;
        ++peers;
      } else {
        return ex::New("line ", line_no, ": unknown section [", inner, "]");
      }
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return ex::New("line ", line_no, ": expected key = value");
    // After a second [Peer] no setting is interpreted, so it can neither overwrite the first peer
    // nor replace the count error with its own. The syntax checks above still apply.
    if (peers > 1) continue;  // the count fails the parse at the end
    std::string key = Lower(TrimSpace(line.substr(0, eq)));
    std::string_view value = TrimSpace(line.substr(eq + 1));
    Error err;
    switch (section) {
      case Section::kNone:
        err = ex::New("a setting before [Interface]");
        break;
      case Section::kInterface:
        err = InterfaceSetting(cfg, key, value);
        break;
      case Section::kPeer:
        err = PeerSetting(cfg.Peer, key, value);
        break;
    }
    if (err) return ex::Cause(err, "line ", line_no);
  }
  if (!saw_interface) return ex::New("no [Interface] section");
  if (peers == 0) return ex::New("no [Peer] section");
  if (peers > 1) return ex::New("only one [Peer] is supported, this config has ", peers);
  if (cfg.PrivateKey.empty()) return ex::New("[Interface] has no PrivateKey");
  if (cfg.Addresses.empty()) return ex::New("[Interface] has no Address");
  if (cfg.Peer.PublicKey.empty()) return ex::New("[Peer] has no PublicKey");
  // An endpoint such as []:51820 passes the split with an empty host and is turned down here.
  if (cfg.Peer.Host.empty() || cfg.Peer.Port == 0) return ex::New("[Peer] has no Endpoint");
  if (cfg.Peer.AllowedIPs.empty()) return ex::New("[Peer] has no AllowedIPs");
  return cfg;
}

}  // namespace velkor::coordinator::dedicated
