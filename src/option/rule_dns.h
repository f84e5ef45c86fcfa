// DNS rules: the shape of route rules with DNS match keys and a DNS action.
// Reading carries a context to the DNS record reader of "predefined".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "option/rule_action.h"

namespace velkor::option {

// The match half of a plain DNS rule, without its action. The defaulted comparison takes in new
// fields by itself, and DefaultDNSRule::IsValid relies on that, but a new field also needs its
// line in JSONDescribe to be read or written.
struct RawDefaultDNSRule {
  Listable<std::string> Inbound;
  int IPVersion = 0;
  Listable<DNSQueryType> QueryType;
  Listable<std::string> Network;
  Listable<std::string> AuthUser;
  Listable<std::string> Protocol;
  Listable<std::string> Domain;
  Listable<std::string> DomainSuffix;
  Listable<std::string> DomainKeyword;
  Listable<std::string> DomainRegex;
  Listable<std::string> IPCIDR;
  bool IPIsPrivate = false;
  bool IPAcceptAny = false;
  Listable<std::string> SourceIPCIDR;
  bool SourceIPIsPrivate = false;
  Listable<uint16_t> SourcePort;
  Listable<std::string> SourcePortRange;
  Listable<uint16_t> Port;
  Listable<std::string> PortRange;
  Listable<std::string> ProcessName;
  Listable<std::string> ProcessPath;
  Listable<std::string> ProcessPathRegex;
  Listable<std::string> PackageName;
  Listable<std::string> User;
  Listable<int32_t> UserID;
  // A condition, not a destination; the route action of a DNS rule names its target with "server".
  Listable<std::string> Outbound;
  Listable<InterfaceType> NetworkType;
  bool NetworkIsExpensive = false;
  bool NetworkIsConstrained = false;
  Listable<std::string> WIFISSID;
  Listable<std::string> WIFIBSSID;
  bool RuleSetIPCIDRMatchSource = false;
  bool RuleSetIPCIDRAcceptEmpty = false;
  bool Invert = false;
  bool operator==(const RawDefaultDNSRule&) const = default;
};

// Both bases end up in one JSON object, so a match key and an action key must not share a name.
struct DefaultDNSRule : RawDefaultDNSRule, DNSRuleAction {
  Error UnmarshalJSONContext(const json::Context& ctx, std::string_view raw);
  Result<std::string> MarshalJSON() const;
  // Differs from a rule that has only its invert flag (the action counts).
  bool IsValid() const;
  bool operator==(const DefaultDNSRule&) const = default;
};

// RawLogicalDNSRule holds a vector of this type before it is complete. That is allowed for
// std::vector as long as the type is complete before the vector's members are used.
struct DNSRule;

struct RawLogicalDNSRule {
  std::string Mode;
  std::vector<DNSRule> Rules;
  bool Invert = false;
  // Left without a body here because comparing Rules needs the complete DNSRule, defined further
  // down.
  bool operator==(const RawLogicalDNSRule&) const;
};

struct LogicalDNSRule : RawLogicalDNSRule, DNSRuleAction {
  Error UnmarshalJSONContext(const json::Context& ctx, std::string_view raw);
  Result<std::string> MarshalJSON() const;
  Result<bool> IsValid() const;
  bool operator==(const LogicalDNSRule&) const;
};

// Both variants are stored side by side and Type tells which one is read, written and checked.
// Equality compares both, so leftovers in the unselected variant make two rules differ.
struct DNSRule {
  std::string Tag;
  uint32_t Order = 0;
  std::string Type;
  DefaultDNSRule DefaultOptions;
  LogicalDNSRule LogicalOptions;

  // The plain read uses an empty background context.
  Error UnmarshalJSON(std::string_view raw) { return UnmarshalJSONContext(json::Context(), raw); }
  Error UnmarshalJSONContext(const json::Context& ctx, std::string_view raw);
  Result<std::string> MarshalJSON() const;
  Result<bool> IsValid() const;
  bool operator==(const DNSRule&) const = default;
};

// Written out: clang 14 crashes on defaulted comparisons of these recursive records.
inline bool RawLogicalDNSRule::operator==(const RawLogicalDNSRule& o) const {
  return Mode == o.Mode && Rules == o.Rules && Invert == o.Invert;
}
// The casts compare base by base. Comparing the whole objects here would call this operator again
// without end.
inline bool LogicalDNSRule::operator==(const LogicalDNSRule& o) const {
  return static_cast<const RawLogicalDNSRule&>(*this) == o && static_cast<const DNSRuleAction&>(*this) == o;
}

void JSONDescribe(json::Record<RawDefaultDNSRule>& r);
inline void JSONDescribe(json::Record<RawLogicalDNSRule>& r) {
  // Without omitempty the mode is written even when empty, unlike the rules and the invert flag.
  r.Field("Mode", &RawLogicalDNSRule::Mode, "mode");
  r.Field("Rules", &RawLogicalDNSRule::Rules, "rules,omitempty");
  r.Field("Invert", &RawLogicalDNSRule::Invert, "invert,omitempty");
}

}  // namespace velkor::option
