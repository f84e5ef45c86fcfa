/*
 * Converts option values between their JSON spelling and small in-memory values. A reader decodes
 * the raw text into a local first and assigns the member only once the text is accepted, so a
 * rejected name leaves the earlier value standing; the object form of the UDP-over-stream option
 * instead copies back whatever was read. Where two spellings are allowed, the first attempt's
 * error is dropped and the second attempt decides the outcome. The DNS code writers prefer a name
 * and fall back to the bare number.
 */
#include "option/types.h"
#include "option/excerpt.h"

#include "common/base64/base64.h"
#include "common/buf/buffer.h"
#include "common/exceptions/exceptions.h"
#include "json/json.h"

namespace velkor::option {

using common::exceptions::New;

namespace {

// The position is the stored value, so 3 is "ipv4_only". String, the reader and the writer each
// carry the bound 4, which must change together with this table.
const char* const kDomainStrategyNames[] = {"", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};

// The object form of the UDP-over-stream option.
struct UDPOverTCPObject {
  bool enabled = false;
  uint8_t version = 0;
};
[[maybe_unused]] void JSONDescribe(json::Record<UDPOverTCPObject>& r) {
  r.Name("option._UDPOverTCPOptions");
  r.Field("Enabled", &UDPOverTCPObject::enabled, "enabled,omitempty");
  r.Field("Version", &UDPOverTCPObject::version, "version,omitempty");
}

}  // namespace

std::string DomainStrategy::String() const {
  if (value > 4) Panic("unknown domain strategy: " + std::to_string(value));
  return kDomainStrategyNames[value];
}

Error DomainStrategy::UnmarshalJSON(std::string_view raw) {
  std::string s;
  if (Error err = json::Unmarshal(raw, &s)) return err;
  if (s.empty() || s == "as_is") {
    value = 0;
    return {};
  }
  // Starts at 1 because the empty name at index 0 was handled above, together with "as_is". The
  // match is exact in case.
  for (uint8_t i = 1; i <= 4; i++) {
    if (s == kDomainStrategyNames[i]) {
      value = i;
      return {};
    }
  }
  return New("unknown domain strategy: ", Excerpt(s));
}

Result<std::string> DomainStrategy::MarshalJSON() const {
  // The same bound as in String, but reported as a returned error, so writing a value such as 9
  // does not panic.
  if (value > 4) return New("unknown domain strategy: ", int(value));
  return json::Marshal(std::string(kDomainStrategyNames[value]));
}

Error NetworkList::UnmarshalJSON(std::string_view raw) {
  std::vector<std::string> names;
  // A true Error means failure, so this branch runs when the text is not a list and tries it as
  // one string. The clear keeps elements of a partly read list out of the result.
  if (json::Unmarshal(raw, &names)) {
    names.clear();
    std::string one;
    if (Error err = json::Unmarshal(raw, &one)) return err;
    names.push_back(std::move(one));
  }
  std::string joined;
  for (size_t i = 0; i < names.size(); i++) {
    if (names[i] != "tcp" && names[i] != "udp") return New("unknown network: ", names[i]);
    // Order and duplicates are kept: ["udp","tcp"] is stored as "udp\ntcp". Only the two accepted
    // names get this far, so no name can contain the separator that Build splits on.
    if (i) joined += '\n';
    joined += names[i];
  }
  value = std::move(joined);
  return {};
}

Result<std::string> NetworkList::MarshalJSON() const { return json::Marshal(value); }

std::vector<std::string> NetworkList::Build() const {
  if (value.empty()) return {"tcp", "udp"};
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t lf = value.find('\n', start);
    // For the last name lf is npos, and npos - start still covers the remainder, so substr takes
    // the rest. "udp\ntcp" gives "udp" from 0, then "tcp" from 4.
    out.push_back(value.substr(start, lf - start));
    if (lf == std::string::npos) return out;
    start = lf + 1;
  }
}

std::string DNSQueryType::String() const {
  std::string_view name = dns::message::TypeName(value);
  return name.empty() ? std::to_string(value) : std::string(name);
}

Error DNSQueryType::UnmarshalJSON(std::string_view raw) {
  uint16_t n = 0;
  // A number that does not fit 16 bits, such as 70000, fails here and again as a string, so the
  // final error quotes the raw text.
  if (!json::Unmarshal(raw, &n)) {
    value = n;
    return {};
  }
  std::string s;
  if (!json::Unmarshal(raw, &s)) {
    if (auto t = dns::message::TypeByName(s)) {
      value = *t;
      return {};
    }
  }
  return New("unknown DNS query type: ", raw);
}

Result<std::string> DNSQueryType::MarshalJSON() const {
  std::string_view name = dns::message::TypeName(value);
  if (!name.empty()) return json::Marshal(std::string(name));
  return json::Marshal(value);
}

Error NetworkStrategy::UnmarshalJSON(std::string_view raw) {
  std::string s;
  if (Error err = json::Unmarshal(raw, &s)) return err;
  auto it = constant::StringToNetworkStrategy().find(s);
  if (it == constant::StringToNetworkStrategy().end()) return New("unknown network strategy: ", s);
  value = it->second;
  return {};
}

Result<std::string> NetworkStrategy::MarshalJSON() const { return json::Marshal(value.String()); }

Error InterfaceType::UnmarshalJSON(std::string_view raw) {
  std::string s;
  if (Error err = json::Unmarshal(raw, &s)) return err;
  auto it = constant::StringToInterfaceType().find(s);
  if (it == constant::StringToInterfaceType().end()) return New("unknown interface type: ", s);
  value = it->second;
  return {};
}

Result<std::string> InterfaceType::MarshalJSON() const { return json::Marshal(value.String()); }

Error DNSRCode::UnmarshalJSON(std::string_view raw) {
  int n = 0;
  if (!json::Unmarshal(raw, &n)) {
    value = n;
    return {};
  }
  std::string s;
  if (Error err = json::Unmarshal(raw, &s)) return err;
  // An extra spelling accepted on reading only; the writer takes its name from RcodeName.
  if (s == "NOTIMPL") {
    value = dns::message::RcodeNotImplemented;
    return {};
  }
  auto code = dns::message::RcodeByName(s);
  if (!code) return New("unknown rcode: ", s);
  value = *code;
  return {};
}

Result<std::string> DNSRCode::MarshalJSON() const {
  std::string_view name = dns::message::RcodeName(value);
  if (!name.empty()) return json::Marshal(std::string(name));
  return json::Marshal(value);
}

int Build(const std::optional<DNSRCode>& code) { return code ? code->value : dns::message::RcodeSuccess; }

Error DNSRecordOptions::UnmarshalJSON(std::string_view raw) {
  std::string s;
  if (Error err = json::Unmarshal(raw, &s)) return err;
  // Base64 is tried first and is binding: text that decodes but does not unpack is an error, not a
  // reason to try the zone form.
  if (auto bytes = common::base64::Decode(s)) {
    auto rr = dns::message::UnpackRR(*bytes);
    if (!rr.Ok()) return New("parse binary DNS record");
    record_ = std::move(*rr);
    from_base64_ = true;
    return {};
  }
  // A record without a TTL gets 3600. Text holding no record, such as a lone comment, leaves
  // record_ empty without an error.
  dns::message::ZoneParser parser(s, dns::message::ZoneOptions{".", 3600});
  auto rr = parser.Next();
  if (!rr.Ok()) return rr.Err();
  record_ = std::move(*rr);
  from_base64_ = false;
  return {};
}

Result<std::string> DNSRecordOptions::MarshalJSON() const {
  if (!record_) return json::Marshal(std::string());
  if (from_base64_) {
    auto b = common::buf::NewSize(record_->Len());
    auto n = dns::message::PackRR(*record_, b->FreeBytes());
    if (!n.Ok()) return n.Err();
    // The buffer is sized by Len, but the count PackRR returns decides how many bytes are encoded.
    b->Truncate(*n);
    auto bytes = b->Bytes();
    return json::Marshal(common::base64::Encode({bytes.data(), bytes.size()}));
  }
  return json::Marshal(record_->String());
}

Error UDPOverTCPOptions::UnmarshalJSON(std::string_view raw) {
  bool b = false;
  if (!json::Unmarshal(raw, &b)) {
    Enabled = b;
    return {};
  }
  // Starts from the current members, so a key the object leaves out is copied back unchanged.
  UDPOverTCPObject o{Enabled, Version};
  Error err = json::UnmarshalDisallowUnknownFields(raw, &o);
  // Like the object reading itself, fields read before a failure stay set.
  Enabled = o.enabled;
  Version = o.version;
  return err;
}

Result<std::string> UDPOverTCPOptions::MarshalJSON() const {
  // Version 2 shares the short form with 0, so an object with version 2 is written as a bare
  // boolean and the number is not kept.
  if (Version == 0 || Version == 2) return json::Marshal(Enabled);
  return json::Marshal(UDPOverTCPObject{Enabled, Version});
}

}  // namespace velkor::option
