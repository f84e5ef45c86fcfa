/*
 * Reads, writes and checks route rules. The JSON form is flat: match keys and action keys share
 * one object, so a rule's two base parts are handed separately to common helpers that read or
 * write them together. A Rule picks its default or logical part by its type word, and a logical
 * rule holds further rules, so validity is worked out recursively down the tree.
 */
#include "option/rule.h"
#include "option/excerpt.h"

#include "common/exceptions/exceptions.h"
#include "option/rule_flat.h"

namespace velkor::option {

using common::exceptions::New;

namespace internal {

// Each entry ties a field to its key. A field added to RawDefaultRule without an entry here would
// be compared by == but neither read nor written.
void DescribeRawDefaultRule(json::Record<RawDefaultRule>& r) {
  using T = RawDefaultRule;
  r.Field("Inbound", &T::Inbound, "inbound,omitempty");
  r.Field("IPVersion", &T::IPVersion, "ip_version,omitempty");
  r.Field("Network", &T::Network, "network,omitempty");
  r.Field("Protocol", &T::Protocol, "protocol,omitempty");
  r.Field("Client", &T::Client, "client,omitempty");
  r.Field("Domain", &T::Domain, "domain,omitempty");
  r.Field("DomainSuffix", &T::DomainSuffix, "domain_suffix,omitempty");
  r.Field("DomainKeyword", &T::DomainKeyword, "domain_keyword,omitempty");
  r.Field("DomainRegex", &T::DomainRegex, "domain_regex,omitempty");
  r.Field("SourceGeoIP", &T::SourceGeoIP, "source_geoip,omitempty");
  r.Field("GeoIP", &T::GeoIP, "geoip,omitempty");
  r.Field("SourceIPCIDR", &T::SourceIPCIDR, "source_ip_cidr,omitempty");
  r.Field("SourceIPIsPrivate", &T::SourceIPIsPrivate, "source_ip_is_private,omitempty");
  r.Field("IPCIDR", &T::IPCIDR, "ip_cidr,omitempty");
  r.Field("IPIsPrivate", &T::IPIsPrivate, "ip_is_private,omitempty");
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
  r.Field("RuleSet", &T::RuleSet, "rule_set,omitempty");
  r.Field("RuleSetIPCIDRMatchSource", &T::RuleSetIPCIDRMatchSource, "rule_set_ip_cidr_match_source,omitempty");
  r.Field("Invert", &T::Invert, "invert,omitempty");
}

}  // namespace internal

Error DefaultRule::UnmarshalJSON(std::string_view raw) {
  // The casts split this object into its match keys and its action, both filled from the same
  // text.
  return internal::ReadFlatBody(json::Context(), raw, static_cast<RawDefaultRule*>(this),
                                static_cast<RuleAction*>(this));
}

Result<std::string> DefaultRule::MarshalJSON() const {
  return internal::WriteFlatBody(json::Context(), static_cast<const RawDefaultRule&>(*this),
                                 static_cast<const RuleAction&>(*this));
}

bool DefaultRule::IsValid() const {
  // Copying just these two into an empty rule makes any other non-default field count. A rule with
  // Inbound set is valid, and so is one whose only content is an action option such as Outbound;
  // one with Invert and Action alone is not.
  DefaultRule bare;
  bare.Invert = Invert;
  bare.Action = Action;
  return !(*this == bare);
}

Error LogicalRule::UnmarshalJSON(std::string_view raw) {
  return internal::ReadFlatBody(json::Context(), raw, static_cast<RawLogicalRule*>(this),
                                static_cast<RuleAction*>(this));
}

Result<std::string> LogicalRule::MarshalJSON() const {
  return internal::WriteFlatBody(json::Context(), static_cast<const RawLogicalRule&>(*this),
                                 static_cast<const RuleAction&>(*this));
}

Result<bool> LogicalRule::IsValid() const {
  // Mode and Invert play no part here, only the sub-rules.
  if (Rules.empty()) return false;
  for (const Rule& rule : Rules) {
    auto valid = rule.IsValid();
    // Stops at the first sub-rule that is invalid or in error and passes on that result, so an
    // error in a later one is not seen.
    if (!valid.Ok() || !*valid) return valid;
  }
  return true;
}

Error Rule::UnmarshalJSON(std::string_view raw) { return internal::ReadTaggedRule(json::Context(), raw, *this); }

Result<std::string> Rule::MarshalJSON() const { return internal::WriteTaggedRule(*this); }

// Only the part named by Type is checked; whatever the other one holds is ignored. Type "logical"
// leads back here for the sub-rules.
Result<bool> Rule::IsValid() const {
  if (Type == "default") return DefaultOptions.IsValid();
  if (Type == "logical") return LogicalOptions.IsValid();
  return New("unknown rule type: ", Excerpt(Type));
}

}  // namespace velkor::option
