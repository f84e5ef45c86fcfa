// Route rules: a default rule (match conditions) or a logical rule (sub-rules
// joined by "and" or "or"), each with one rule action, in one flat object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "option/rule_action.h"

namespace velkor::option {

struct RawDefaultRule {
  Listable<std::string> Inbound;
  int IPVersion = 0;
  Listable<std::string> Network;
  Listable<std::string> Protocol;
  Listable<std::string> Client;
  Listable<std::string> Domain;
  Listable<std::string> DomainSuffix;
  Listable<std::string> DomainKeyword;
  Listable<std::string> DomainRegex;
  Listable<std::string> SourceGeoIP;
  Listable<std::string> GeoIP;
  Listable<std::string> SourceIPCIDR;
  bool SourceIPIsPrivate = false;
  Listable<std::string> IPCIDR;
  bool IPIsPrivate = false;
  Listable<uint16_t> SourcePort;
  Listable<std::string> SourcePortRange;
  Listable<uint16_t> Port;
  Listable<std::string> PortRange;
  Listable<std::string> ProcessName;
  Listable<std::string> ProcessPath;
  Listable<std::string> ProcessPathRegex;
  Listable<std::string> PackageName;
  Listable<InterfaceType> NetworkType;
  bool NetworkIsExpensive = false;
  bool NetworkIsConstrained = false;
  Listable<std::string> WIFISSID;
  Listable<std::string> WIFIBSSID;
  Listable<std::string> RuleSet;
  bool RuleSetIPCIDRMatchSource = false;
  bool Invert = false;
  bool operator==(const RawDefaultRule&) const = default;
};

struct DefaultRule : RawDefaultRule, RuleAction {
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  // Differs from a rule that has only its invert flag and action name.
  bool IsValid() const;
  bool operator==(const DefaultRule&) const = default;
};

struct Rule;

struct RawLogicalRule {
  std::string Mode;
  std::vector<Rule> Rules;
  bool Invert = false;
  bool operator==(const RawLogicalRule&) const;
};

struct LogicalRule : RawLogicalRule, RuleAction {
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  // Needs sub-rules, every one valid; a sub-rule of unknown type is an error.
  Result<bool> IsValid() const;
  bool operator==(const LogicalRule&) const;
};

struct Rule {
  std::string Tag;
  uint32_t Order = 0;
  std::string Type;  // "default" or "logical"; read as "default" when empty
  DefaultRule DefaultOptions;
  LogicalRule LogicalOptions;

  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  // An unknown type (never left by reading) is an error, not an answer.
  Result<bool> IsValid() const;
  bool operator==(const Rule&) const = default;
};

// Written out: clang 14 crashes on defaulted comparisons of these recursive records.
inline bool RawLogicalRule::operator==(const RawLogicalRule& o) const {
  return Mode == o.Mode && Rules == o.Rules && Invert == o.Invert;
}
inline bool LogicalRule::operator==(const LogicalRule& o) const {
  return static_cast<const RawLogicalRule&>(*this) == o && static_cast<const RuleAction&>(*this) == o;
}

namespace internal {
// Match keys of route rules; DNS and headless rules share most of them.
void DescribeRawDefaultRule(json::Record<RawDefaultRule>& r);
}  // namespace internal

inline void JSONDescribe(json::Record<RawDefaultRule>& r) { internal::DescribeRawDefaultRule(r); }
inline void JSONDescribe(json::Record<RawLogicalRule>& r) {
  r.Field("Mode", &RawLogicalRule::Mode, "mode");
  r.Field("Rules", &RawLogicalRule::Rules, "rules,omitempty");
  r.Field("Invert", &RawLogicalRule::Invert, "invert,omitempty");
}

}  // namespace velkor::option
