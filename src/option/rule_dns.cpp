/*
 * Carries DNS rules between flat JSON and typed records and judges whether a rule has content.
 * Reading a DNSRule takes the outer keys first, lets the type pick the default or logical variant,
 * and there reads the match keys before the action's keys from the same text. A logical rule holds
 * further DNSRules, so reading, writing and validity checks recurse through that list.
 */
#include "option/rule_dns.h"
#include "option/excerpt.h"

#include "common/exceptions/exceptions.h"
#include "option/rule_flat.h"

namespace velkor::option {

using common::exceptions::New;

// The names given here also decide what the action sees: ReadFlatBody passes on just the keys that
// are not match keys. A condition without a line here would reach the action as an unknown key,
// which the route action refuses.
void JSONDescribe(json::Record<RawDefaultDNSRule>& r) {
  using T = RawDefaultDNSRule;
  r.Field("Inbound", &T::Inbound, "inbound,omitempty");
  r.Field("IPVersion", &T::IPVersion, "ip_version,omitempty");
  r.Field("QueryType", &T::QueryType, "query_type,omitempty");
  r.Field("Network", &T::Network, "network,omitempty");
  r.Field("AuthUser", &T::AuthUser, "auth_user,omitempty");
  r.Field("Protocol", &T::Protocol, "protocol,omitempty");
  r.Field("Domain", &T::Domain, "domain,omitempty");
  r.Field("DomainSuffix", &T::DomainSuffix, "domain_suffix,omitempty");
  r.Field("DomainKeyword", &T::DomainKeyword, "domain_keyword,omitempty");
  r.Field("DomainRegex", &T::DomainRegex, "domain_regex,omitempty");
  r.Field("IPCIDR", &T::IPCIDR, "ip_cidr,omitempty");
  r.Field("IPIsPrivate", &T::IPIsPrivate, "ip_is_private,omitempty");
  r.Field("IPAcceptAny", &T::IPAcceptAny, "ip_accept_any,omitempty");
  r.Field("SourceIPCIDR", &T::SourceIPCIDR, "source_ip_cidr,omitempty");
  r.Field("SourceIPIsPrivate", &T::SourceIPIsPrivate, "source_ip_is_private,omitempty");
  r.Field("SourcePort", &T::SourcePort, "source_port,omitempty");
  r.Field("SourcePortRange", &T::SourcePortRange, "source_port_range,omitempty");
  r.Field("Port", &T::Port, "port,omitempty");
  r.Field("PortRange", &T::PortRange, "port_range,omitempty");
  r.Field("ProcessName", &T::ProcessName, "process_name,omitempty");
  r.Field("ProcessPath", &T::ProcessPath, "process_path,omitempty");
  r.Field("ProcessPathRegex", &T::ProcessPathRegex, "process_path_regex,omitempty");
  r.Field("PackageName", &T::PackageName, "package_name,omitempty");
  r.Field("User", &T::User, "user,omitempty");
  r.Field("UserID", &T::UserID, "user_id,omitempty");
  // A match key for DNS rules, so {"outbound":"vrn","action":"reject"} fills this list and the
  // action is not handed the key.
  r.Field("Outbound", &T::Outbound, "outbound,omitempty");
  r.Field("NetworkType", &T::NetworkType, "network_type,omitempty");
  r.Field("NetworkIsExpensive", &T::NetworkIsExpensive, "network_is_expensive,omitempty");
  r.Field("NetworkIsConstrained", &T::NetworkIsConstrained, "network_is_constrained,omitempty");
  r.Field("WIFISSID", &T::WIFISSID, "wifi_ssid,omitempty");
  r.Field("WIFIBSSID", &T::WIFIBSSID, "wifi_bssid,omitempty");
  r.Field("RuleSetIPCIDRMatchSource", &T::RuleSetIPCIDRMatchSource, "rule_set_ip_cidr_match_source,omitempty");
  r.Field("RuleSetIPCIDRAcceptEmpty", &T::RuleSetIPCIDRAcceptEmpty, "rule_set_ip_cidr_accept_empty,omitempty");
  r.Field("Invert", &T::Invert, "invert,omitempty");
}

// The two casts present one object as two records that share the same JSON text. The match half
// must be read first, since its keys are what gets excluded for the action.
Error DefaultDNSRule::UnmarshalJSONContext(const json::Context& ctx, std::string_view raw) {
  return internal::ReadFlatBody(ctx, raw, static_cast<RawDefaultDNSRule*>(this), static_cast<DNSRuleAction*>(this));
}

Result<std::string> DefaultDNSRule::MarshalJSON() const {
  return internal::WriteFlatBody(json::Context(), static_cast<const RawDefaultDNSRule&>(*this),
                                 static_cast<const DNSRuleAction&>(*this));
}

// Reading fills a missing action with "route", which a freshly built rule lacks, so
// {"tag":"a","order":1} already counts as valid.
bool DefaultDNSRule::IsValid() const {
  DefaultDNSRule bare;
  // Copying the flag cancels it out of the comparison; inverting nothing is still nothing.
  bare.Invert = Invert;
  return !(*this == bare);
}

Error LogicalDNSRule::UnmarshalJSONContext(const json::Context& ctx, std::string_view raw) {
  return internal::ReadFlatBody(ctx, raw, static_cast<RawLogicalDNSRule*>(this), static_cast<DNSRuleAction*>(this));
}

Result<std::string> LogicalDNSRule::MarshalJSON() const {
  return internal::WriteFlatBody(json::Context(), static_cast<const RawLogicalDNSRule&>(*this),
                                 static_cast<const DNSRuleAction&>(*this));
}

// The action of the logical rule itself is not consulted: without sub-rules the answer is false
// whatever it does.
Result<bool> LogicalDNSRule::IsValid() const {
  if (Rules.empty()) return false;
  for (const DNSRule& rule : Rules) {
    auto valid = rule.IsValid();
    // The first sub-rule that is invalid or of unknown type ends the loop, and its false or its
    // error is passed up unchanged.
    if (!valid.Ok() || !*valid) return valid;
  }
  return true;
}

Error DNSRule::UnmarshalJSONContext(const json::Context& ctx, std::string_view raw) {
  return internal::ReadTaggedRule(ctx, raw, *this);
}

Result<std::string> DNSRule::MarshalJSON() const { return internal::WriteTaggedRule(*this); }

// An empty Type is an error here. Reading turns it into "default", but a rule built in code has to
// set it.
Result<bool> DNSRule::IsValid() const {
  if (Type == "default") return DefaultOptions.IsValid();
  if (Type == "logical") return LogicalOptions.IsValid();
  return New("unknown DNS rule type: ", Excerpt(Type));
}

}  // namespace velkor::option
