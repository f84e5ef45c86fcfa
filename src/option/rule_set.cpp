/*
 * Reads, writes and checks headless rules and the versioned documents around them, and converts
 * them to route or DNS rules. A document's version is settled before its rules are read, and each
 * rule then picks its variant by type. Conversion walks the same tree in two ways: ToRule and
 * ToDNSRule keep the logical nesting, while ToDefaultRule and ToDefaultDNSRule flatten it into a
 * list of plain rules. One rule of unknown type fails the whole conversion. Converted rules get no
 * tag, order or action; those stay as constructed.
 */
#include "option/rule_set.h"
#include "option/excerpt.h"

#include "common/exceptions/exceptions.h"
#include "option/rule_flat.h"

namespace velkor::option {

using common::exceptions::New;

namespace {

// Type is the one outer key of a headless rule. A "tag" or "order" is therefore passed on to the
// variant, which has no such key and refuses it.
struct HeadlessHead {
  std::string Type;
};
void JSONDescribe(json::Record<HeadlessHead>& r) { r.Field("Type", &HeadlessHead::Type, "type,omitempty"); }

// Serves twice when reading: it is parsed first to learn the version, then names the key to leave
// out when the rest is read strictly.
struct VersionHead {
  uint8_t Version = 0;
};
void JSONDescribe(json::Record<VersionHead>& r) { r.Field("Version", &VersionHead::Version, "version"); }

// The conditions a route rule takes over from a headless rule.
void CopyRouteConditions(const DefaultHeadlessRule& h, RawDefaultRule& r) {
  // QueryType has no counterpart copied here, so {"query_type":"A"} becomes a route rule without
  // conditions. A condition added to headless rules needs a line here or it is lost without an
  // error.
  r.Network = h.Network;
  r.Domain = h.Domain;
  r.DomainSuffix = h.DomainSuffix;
  r.DomainKeyword = h.DomainKeyword;
  r.DomainRegex = h.DomainRegex;
  r.SourceIPCIDR = h.SourceIPCIDR;
  r.IPCIDR = h.IPCIDR;
  r.SourcePort = h.SourcePort;
  r.SourcePortRange = h.SourcePortRange;
  r.Port = h.Port;
  r.PortRange = h.PortRange;
  r.ProcessName = h.ProcessName;
  r.ProcessPath = h.ProcessPath;
  r.ProcessPathRegex = h.ProcessPathRegex;
  r.PackageName = h.PackageName;
  r.NetworkType = h.NetworkType;
  r.NetworkIsExpensive = h.NetworkIsExpensive;
  r.NetworkIsConstrained = h.NetworkIsConstrained;
  r.WIFISSID = h.WIFISSID;
  r.WIFIBSSID = h.WIFIBSSID;
  r.Invert = h.Invert;
}

// A DNS rule keeps only the name, query type and process conditions.
void CopyDNSConditions(const DefaultHeadlessRule& h, RawDefaultDNSRule& r) {
  r.QueryType = h.QueryType;
  r.Domain = h.Domain;
  r.DomainSuffix = h.DomainSuffix;
  r.DomainKeyword = h.DomainKeyword;
  r.DomainRegex = h.DomainRegex;
  r.ProcessName = h.ProcessName;
  r.ProcessPath = h.ProcessPath;
  r.ProcessPathRegex = h.ProcessPathRegex;
  r.Invert = h.Invert;
}

// A headless rule built in code may leave Type empty; checks and conversions then treat it as
// "default", the value reading would have filled in.
bool IsDefaultType(const std::string& type) { return type.empty() || type == "default"; }

// Gives one output per input in the same order. The first error is returned and the results so far
// are dropped, so callers never see a partial list.
template <class Out, class In, class Fn>
Result<std::vector<Out>> ConvertAll(const std::vector<In>& in, Fn fn) {
  std::vector<Out> out;
  out.reserve(in.size());
  for (const In& one : in) {
    auto converted = fn(one);
    if (!converted.Ok()) return converted.Err();
    out.push_back(std::move(*converted));
  }
  return out;
}

// Each input may yield several outputs, which are appended in order. An "or" of a and a nested
// "and" of b and c comes out as the three rules a, b, c. The total is not known beforehand, hence
// no reserve.
template <class Out, class Fn>
Result<std::vector<Out>> ConcatAll(const std::vector<HeadlessRule>& in, Fn fn) {
  std::vector<Out> out;
  for (const HeadlessRule& one : in) {
    auto part = fn(one);
    if (!part.Ok()) return part.Err();
    for (auto& r : *part) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// The three prebuilt matchers have no line here, so they are not written either, and a rule that
// holds just a matcher loses it in JSON.
void JSONDescribe(json::Record<DefaultHeadlessRule>& r) {
  using T = DefaultHeadlessRule;
  r.Field("QueryType", &T::QueryType, "query_type,omitempty");
  r.Field("Network", &T::Network, "network,omitempty");
  r.Field("Domain", &T::Domain, "domain,omitempty");
  r.Field("DomainSuffix", &T::DomainSuffix, "domain_suffix,omitempty");
  r.Field("DomainKeyword", &T::DomainKeyword, "domain_keyword,omitempty");
  r.Field("DomainRegex", &T::DomainRegex, "domain_regex,omitempty");
  r.Field("SourceIPCIDR", &T::SourceIPCIDR, "source_ip_cidr,omitempty");
  r.Field("IPCIDR", &T::IPCIDR, "ip_cidr,omitempty");
  r.Field("SourcePort", &T::SourcePort, "source_port,omitempty");
  r.Field("SourcePortRange", &T::SourcePortRange, "source_port_range,omitempty");
  r.Field("Port", &T::Port, "port,omitempty");
  r.Field("PortRange", &T::PortRange, "port_range,omitempty");
  r.Field("ProcessName", &T::ProcessName, "process_name,omitempty");
  r.Field("ProcessPath", &T::ProcessPath, "process_path,omitempty");
  r.Field("ProcessPathRegex", &T::ProcessPathRegex, "process_path_regex,omitempty");
  r.Field("PackageName", &T::PackageName, "package_name,omitempty");
  r.Field("NetworkType", &T::NetworkType, "network_type,omitempty");
  r.Field("NetworkIsExpensive", &T::NetworkIsExpensive, "network_is_expensive,omitempty");
  r.Field("NetworkIsConstrained", &T::NetworkIsConstrained, "network_is_constrained,omitempty");
  r.Field("WIFISSID", &T::WIFISSID, "wifi_ssid,omitempty");
  r.Field("WIFIBSSID", &T::WIFIBSSID, "wifi_bssid,omitempty");
  r.Field("Invert", &T::Invert, "invert,omitempty");
}

// The comparison includes the matcher pointers, so a rule with just a DomainMatcher is valid while
// {"invert":true} is not.
bool DefaultHeadlessRule::IsValid() const {
  DefaultHeadlessRule bare;
  bare.Invert = Invert;
  return !(*this == bare);
}

// Returns a list of one so that HeadlessRule can treat a plain rule and a flattened logical rule
// alike.
std::vector<DefaultRule> DefaultHeadlessRule::ToDefaultRule() const {
  DefaultRule r;
  CopyRouteConditions(*this, r);
  return {r};
}

std::vector<DefaultDNSRule> DefaultHeadlessRule::ToDefaultDNSRule() const {
  DefaultDNSRule r;
  CopyDNSConditions(*this, r);
  return {r};
}

Result<bool> LogicalHeadlessRule::IsValid() const {
  if (Rules.empty()) return false;
  for (const HeadlessRule& rule : Rules) {
    auto valid = rule.IsValid();
    if (!valid.Ok() || !*valid) return valid;
  }
  return true;
}

// Recurses through HeadlessRule::ToRule, which comes back here for nested logical rules. Type must
// be set by hand, since a Rule with an empty type fails its validity check.
Result<Rule> LogicalHeadlessRule::ToLogicalRule() const {
  Rule out;
  out.Type = "logical";
  out.LogicalOptions.Mode = Mode;
  out.LogicalOptions.Invert = Invert;
  auto rules = ConvertAll<Rule>(Rules, [](const HeadlessRule& h) { return h.ToRule(); });
  if (!rules.Ok()) return rules.Err();
  out.LogicalOptions.Rules = std::move(*rules);
  return out;
}

Result<DNSRule> LogicalHeadlessRule::ToLogicalDNSRule() const {
  DNSRule out;
  out.Type = "logical";
  out.LogicalOptions.Mode = Mode;
  out.LogicalOptions.Invert = Invert;
  auto rules = ConvertAll<DNSRule>(Rules, [](const HeadlessRule& h) { return h.ToDNSRule(); });
  if (!rules.Ok()) return rules.Err();
  out.LogicalOptions.Rules = std::move(*rules);
  return out;
}

// Mode and this rule's Invert do not appear in the result; a caller that needs them must use
// ToLogicalRule instead.
Result<std::vector<DefaultRule>> LogicalHeadlessRule::ToDefaultRule() const {
  return ConcatAll<DefaultRule>(Rules, [](const HeadlessRule& h) { return h.ToDefaultRule(); });
}

Result<std::vector<DefaultDNSRule>> LogicalHeadlessRule::ToDefaultDNSRule() const {
  return ConcatAll<DefaultDNSRule>(Rules, [](const HeadlessRule& h) { return h.ToDefaultDNSRule(); });
}

Error HeadlessRule::UnmarshalJSON(std::string_view raw) {
  HeadlessHead head;
  Error err = internal::ReadFlatRule(json::Context(), raw, &head, &DefaultOptions, &LogicalOptions);
  // Set before the error is returned, so a failed read still leaves the type it found. A missing
  // type has become "default" by now.
  Type = head.Type;
  return err;
}

// Stricter than the checks: an empty Type is refused here, so code that builds a rule for writing
// has to set it.
Result<std::string> HeadlessRule::MarshalJSON() const {
  return internal::WriteFlatRule(json::Context(), HeadlessHead{Type}, DefaultOptions, LogicalOptions);
}

Result<bool> HeadlessRule::IsValid() const {
  if (IsDefaultType(Type)) return DefaultOptions.IsValid();
  if (Type == "logical") return LogicalOptions.IsValid();
  return New("unknown rule type: ", Excerpt(Type));
}

Result<Rule> HeadlessRule::ToRule() const {
  if (IsDefaultType(Type)) {
    Rule out;
    out.Type = "default";
    CopyRouteConditions(DefaultOptions, out.DefaultOptions);
    return out;
  }
  if (Type == "logical") return LogicalOptions.ToLogicalRule();
  return New("unknown rule type: ", Excerpt(Type));
}

Result<DNSRule> HeadlessRule::ToDNSRule() const {
  if (IsDefaultType(Type)) {
    DNSRule out;
    out.Type = "default";
    CopyDNSConditions(DefaultOptions, out.DefaultOptions);
    return out;
  }
  if (Type == "logical") return LogicalOptions.ToLogicalDNSRule();
  return New("unknown rule type: ", Excerpt(Type));
}

Result<std::vector<DefaultRule>> HeadlessRule::ToDefaultRule() const {
  if (IsDefaultType(Type)) return DefaultOptions.ToDefaultRule();
  if (Type == "logical") return LogicalOptions.ToDefaultRule();
  return New("unknown rule type: ", Excerpt(Type));
}

Result<std::vector<DefaultDNSRule>> HeadlessRule::ToDefaultDNSRule() const {
  if (IsDefaultType(Type)) return DefaultOptions.ToDefaultDNSRule();
  if (Type == "logical") return LogicalOptions.ToDefaultDNSRule();
  return New("unknown rule type: ", Excerpt(Type));
}

Result<std::vector<Rule>> PlainRuleSet::ToRules() const {
  return ConvertAll<Rule>(Rules, [](const HeadlessRule& h) { return h.ToRule(); });
}

Result<std::vector<DNSRule>> PlainRuleSet::ToDNSRules() const {
  return ConvertAll<DNSRule>(Rules, [](const HeadlessRule& h) { return h.ToDNSRule(); });
}

Error PlainRuleSetCompat::UnmarshalJSON(std::string_view raw) {
  VersionHead head;
  // This pass ignores other keys, so a document of another version is reported by its version and
  // not by some key that is unknown here.
  if (Error err = json::Unmarshal(raw, &head)) return err;
  Version = head.Version;
  // A missing key and an explicit 0 look the same and give the same error.
  if (Version == 0) return New("missing rule-set version");
  if (Version != 1) return New("unknown rule-set version: ", static_cast<int>(Version));
  if (Error err = json::badjson::UnmarshallExcludedContext(json::Context(), raw, &head, &Options)) return err;
  // Copied last, so a document that fails to read does not replace the kept text. The copy is
  // needed because raw is just a view of the caller's buffer.
  RawMessage.assign(raw);
  return {};
}

// Builds the text from Version and Options, not from RawMessage, so changes to the rules show up.
// A set built in code must have Version 1, as the initial 0 is refused.
Result<std::string> PlainRuleSetCompat::MarshalJSON() const {
  if (Version != 1) return New("unknown rule-set version: ", static_cast<int>(Version));
  return json::badjson::MarshallObjectsContext(json::Context(), VersionHead{Version}, Options);
}

}  // namespace velkor::option
