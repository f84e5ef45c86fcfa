// Presentation forms: record headers, record data, questions, the OPT
// pseudo-record and SVCB parameters.
#include <cstdio>

#include "common/base64/base64.h"
#include "dns/message/text.h"
#include "dns/message/wire.h"

namespace velkor::dns::message {

using common::netip::Addr;

namespace internal {

// Prints records, questions and SVCB parameters, and builds SVCB parameter values. RR::String puts
// the header text before DataString, which picks the form by the data variant and hands OPT to
// OPTText and each SVCB parameter to SVCBKeyValue::String. Parameter values stay in wire form
// throughout: the builders at the end produce those bytes, while SVCBValueText and Addresses
// decode them on demand. The builders do not validate; the checks come when the record is packed.
std::string SVCBKeyName(uint16_t key) {
  switch (key) {
    case SVCBMandatory: return "mandatory";
    case SVCBAlpn: return "alpn";
    case SVCBNoDefaultAlpn: return "no-default-alpn";
    case SVCBPort: return "port";
    case SVCBIPv4Hint: return "ipv4hint";
    case SVCBECHConfig: return "ech";
    case SVCBIPv6Hint: return "ipv6hint";
    case SVCBDoHPath: return "dohpath";
  }
  return "key" + std::to_string(key);
}

std::optional<uint16_t> SVCBKeyByName(std::string_view name) {
  // Asks SVCBKeyName for each number, so the names are kept in one place. A named key above
  // SVCBDoHPath needs this bound raised, or its name will not be found.
  for (uint16_t k = 0; k <= SVCBDoHPath; k++) {
    if (SVCBKeyName(k) == name) return k;
  }
  if (name.size() > 3 && name.substr(0, 3) == "key") {
    uint32_t v = 0;
    for (char c : name.substr(3)) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + uint32_t(c - '0');
      // Tested after every digit, so v never passes 655359 and cannot wrap however long the text
      // is.
      if (v > 65535) return std::nullopt;
    }
    // Refuses leading zeros, so "key0" is fine but "key01" is not.
    if (name.size() > 4 && name[3] == '0') return std::nullopt;
    return uint16_t(v);
  }
  return std::nullopt;
}

namespace {

void AppendHex(std::string& out, ConstBytes b) {
  static const char kHex[] = "0123456789abcdef";
  for (uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

// A value in an SVCB list: the list's commas and backslashes are escaped
// once for the list and once for the character-string around it.
void AppendListItem(std::string& out, std::string_view s) {
  for (char ch : s) {
    uint8_t c = uint8_t(ch);
    if (c == ',') {
      // Gives two backslashes and a comma. Reading the character-string leaves one backslash and
      // the comma, and the list reader then takes the comma as plain text.
      out += "\\\\,";
    } else if (c == '\\') {
      // Four backslashes: the outer layer halves them to two and the list layer to one.
      out += "\\\\\\\\";
    } else if (c <= 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '(' || c == ')') {
      // Room for a backslash, three digits and the closing zero; a space becomes \032.
      char tmp[5];
      std::snprintf(tmp, sizeof(tmp), "\\%03u", c);
      out += tmp;
    } else {
      out += char(c);
    }
  }
}

// For values that are not lists: commas stay as they are, and a backslash is written once as \092.
void AppendPlainValue(std::string& out, ConstBytes b) {
  for (uint8_t c : b) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '(' || c == ')' || c == '\\') {
      char tmp[5];
      std::snprintf(tmp, sizeof(tmp), "\\%03u", c);
      out += tmp;
    } else {
      out += char(c);
    }
  }
}

std::string OPTText(const RR& rr, const OPT& d) {
  std::string out = ";; OPT PSEUDOSECTION:\n; EDNS: version ";
  out += std::to_string(OptVersion(rr));
  out += "; flags:";
  if (OptDo(rr)) out += " do";
  out += "; udp: ";
  out += std::to_string(OptUDPSize(rr));
  for (const auto& o : d.Option) {
    if (const auto* s = std::get_if<EDNS0Subnet>(&o)) {
      out += "\n; SUBNET: ";
      // An unset address can occur with a netmask of 0, so the zero address of the family is shown
      // instead.
      out += s->Address.IsValid() ? s->Address.String() : std::string(s->Family == 1 ? "0.0.0.0" : "::");
      out += "/" + std::to_string(s->SourceNetmask) + "/" + std::to_string(s->SourceScope);
    } else {
      const auto& l = std::get<EDNS0Local>(o);
      out += "\n; LOCAL OPT: " + std::to_string(l.Code) + ":0x";
      AppendHex(out, l.Data);
    }
  }
  return out;
}

}  // namespace

// Values may be built by hand and never checked, so the loops here bound themselves by the actual
// size rather than trust the contents.
std::string SVCBValueText(const SVCBKeyValue& kv) {
  std::string out;
  const auto& v = kv.Value;
  switch (kv.Key) {
    case SVCBMandatory:
      // A lone last byte is left out, as it makes no whole key.
      for (size_t i = 0; i + 1 < v.size(); i += 2) {
        if (i) out += ',';
        out += SVCBKeyName(uint16_t(v[i] << 8 | v[i + 1]));
      }
      return out;
    case SVCBAlpn:
      for (size_t i = 0; i < v.size();) {
        size_t n = v[i];
        if (i) out += ',';
        AppendListItem(out, std::string_view(reinterpret_cast<const char*>(v.data() + i + 1),
                                             std::min(n, v.size() - i - 1)));
        i += 1 + n;
      }
      return out;
    case SVCBPort:
      if (v.size() == 2) return std::to_string(v[0] << 8 | v[1]);
      break;
    case SVCBIPv4Hint:
    case SVCBIPv6Hint: {
      size_t w = kv.Key == SVCBIPv4Hint ? 4 : 16;
      // Prints whole addresses only: 10 bytes under ipv4hint give two, and the last 2 bytes are
      // dropped.
      for (size_t i = 0; i + w <= v.size(); i += w) {
        if (i) out += ',';
        out += Addr::FromSlice({v.data() + i, w}).String();
      }
      return out;
    }
    case SVCBECHConfig:
      return common::base64::Encode(v);
  }
  // Reached by keys without a case and by a port value that is not two bytes long.
  AppendPlainValue(out, v);
  return out;
}

}  // namespace internal

std::string RRHeader::String() const {
  std::string out = Name;
  out += '\t';
  out += std::to_string(Ttl);
  out += '\t';
  out += ClassString(Class);
  out += '\t';
  out += TypeString(Rrtype);
  // The closing tab lets RR::String append the data directly.
  out += '\t';
  return out;
}

std::string Question::String() const {
  std::string out = ";";
  out += Name;
  out += '\t';
  out += ClassString(Qclass);
  out += '\t';
  out += TypeString(Qtype);
  return out;
}

std::string SVCBKeyValue::ValueString() const { return internal::SVCBValueText(*this); }

std::string SVCBKeyValue::String() const {
  std::string out = internal::SVCBKeyName(Key);
  // A parameter without a value is the bare key, with no equals sign.
  if (Value.empty()) return out;
  out += '=';
  out += internal::SVCBValueText(*this);
  return out;
}

// The form follows the variant held, not Hdr.Rrtype, so opaque data in an A record prints in the
// generic form.
std::string RR::DataString() const {
  std::string out;
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, RFC3597>) {
          // The RFC 3597 form: size, then hex, such as "\# 3 0a0b0c". Empty data stops after the
          // 0.
          out = "\\# " + std::to_string(d.Rdata.size());
          if (!d.Rdata.empty()) {
            out += ' ';
            internal::AppendHex(out, d.Rdata);
          }
        } else if constexpr (std::is_same_v<T, A> || std::is_same_v<T, AAAA>) {
          out = d.Addr.String();
        } else if constexpr (std::is_same_v<T, CNAME>) {
          out = d.Target;
        } else if constexpr (std::is_same_v<T, NS>) {
          out = d.Ns;
        } else if constexpr (std::is_same_v<T, PTR>) {
          out = d.Ptr;
        } else if constexpr (std::is_same_v<T, MX>) {
          out = std::to_string(d.Preference) + " " + d.Mx;
        } else if constexpr (std::is_same_v<T, TXT>) {
          if (d.Txt.empty()) out = "\\# 0";  // no strings has no other text form
          for (size_t i = 0; i < d.Txt.size(); i++) {
            if (i) out += ' ';
            out += '"';
            internal::AppendEscapedString(out, d.Txt[i]);
            out += '"';
          }
        } else if constexpr (std::is_same_v<T, SOA>) {
          out = d.Ns + " " + d.Mbox + " " + std::to_string(d.Serial) + " " + std::to_string(d.Refresh) + " " +
                std::to_string(d.Retry) + " " + std::to_string(d.Expire) + " " + std::to_string(d.Minttl);
        } else if constexpr (std::is_same_v<T, SRV>) {
          out = std::to_string(d.Priority) + " " + std::to_string(d.Weight) + " " + std::to_string(d.Port) + " " +
                d.Target;
        } else if constexpr (std::is_same_v<T, OPT>) {
          out = internal::OPTText(*this, d);
        } else if constexpr (std::is_same_v<T, SVCB>) {
          out = std::to_string(d.Priority) + " " + d.Target;
          for (const auto& kv : d.Value) {
            out += ' ';
            out += kv.String();
          }
        }
      },
      Data);
  return out;
}

std::string RR::String() const {
  // OPT is no zone record: it prints as the pseudo-section dig shows.
  if (Hdr.Rrtype == TypeOPT && std::holds_alternative<OPT>(Data)) return DataString();
  return Hdr.String() + DataString();
}

// Keys are written in the order given. CheckSVCBValue wants them strictly rising and at least one,
// so sort and deduplicate before calling.
SVCBKeyValue SVCBKeyValue::Mandatory(const std::vector<uint16_t>& keys) {
  SVCBKeyValue kv{SVCBMandatory, {}};
  for (uint16_t k : keys) {
    kv.Value.push_back(uint8_t(k >> 8));
    kv.Value.push_back(uint8_t(k));
  }
  return kv;
}

SVCBKeyValue SVCBKeyValue::Alpn(const std::vector<std::string>& ids) {
  SVCBKeyValue kv{SVCBAlpn, {}};
  for (const auto& id : ids) {
    // The length byte and the copy below use the same limit of 255, so they agree even when a long
    // id is cut. An empty id becomes a zero length, which packing refuses.
    kv.Value.push_back(uint8_t(std::min<size_t>(id.size(), 255)));
    kv.Value.insert(kv.Value.end(), id.begin(), id.begin() + ptrdiff_t(std::min<size_t>(id.size(), 255)));
  }
  return kv;
}

SVCBKeyValue SVCBKeyValue::NoDefaultAlpn() { return SVCBKeyValue{SVCBNoDefaultAlpn, {}}; }

SVCBKeyValue SVCBKeyValue::Port(uint16_t port) {
  // High byte first: 443 is stored as 1, 187.
  return SVCBKeyValue{SVCBPort, {uint8_t(port >> 8), uint8_t(port)}};
}

SVCBKeyValue SVCBKeyValue::Hint(const std::vector<Addr>& addrs) {
  // The first address decides the key for the whole list, and the others are appended at their own
  // width, so do not mix families. An empty list yields an ipv6hint without a value, which fails
  // when packed.
  bool v4 = !addrs.empty() && addrs.front().Is4();
  SVCBKeyValue kv{uint16_t(v4 ? SVCBIPv4Hint : SVCBIPv6Hint), {}};
  for (const auto& a : addrs) {
    auto s = a.AsSlice();
    kv.Value.insert(kv.Value.end(), s.begin(), s.end());
  }
  return kv;
}

SVCBKeyValue SVCBKeyValue::ECHConfig(std::vector<uint8_t> config) {
  return SVCBKeyValue{SVCBECHConfig, std::move(config)};
}

// The reverse of Hint. Other keys give an empty list, and trailing bytes short of a whole address
// are ignored.
std::vector<Addr> SVCBKeyValue::Addresses() const {
  std::vector<Addr> out;
  size_t w = Key == SVCBIPv4Hint ? 4 : Key == SVCBIPv6Hint ? 16 : 0;
  if (w == 0) return out;
  for (size_t i = 0; i + w <= Value.size(); i += w) out.push_back(Addr::FromSlice({Value.data() + i, w}));
  return out;
}

}  // namespace velkor::dns::message
