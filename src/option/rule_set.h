// Headless rules (match conditions without tag, order or action) and the
// versioned rule-set documents that carry them; conversions to route rules
// and DNS rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/domain/matcher.h"
#include "option/rule.h"
#include "option/rule_dns.h"

namespace velkor::common::netipx {
class IPSet;  // prebuilt address-range sets; the set type lives with the IP set code
}

namespace velkor::option {

struct DefaultHeadlessRule {
  Listable<DNSQueryType> QueryType;
  Listable<std::string> Network;
  Listable<std::string> Domain;
  Listable<std::string> DomainSuffix;
  Listable<std::string> DomainKeyword;
  Listable<std::string> DomainRegex;
  Listable<std::string> SourceIPCIDR;
  Listable<std::string> IPCIDR;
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
  bool Invert = false;
  // Matchers built elsewhere and handed over; JSON never fills them.
  std::shared_ptr<const common::domain::Matcher> DomainMatcher;
  std::shared_ptr<const common::netipx::IPSet> SourceIPSet;
  std::shared_ptr<const common::netipx::IPSet> IPSet;

  bool IsValid() const;
  std::vector<DefaultRule> ToDefaultRule() const;
  std::vector<DefaultDNSRule> ToDefaultDNSRule() const;
  bool operator==(const DefaultHeadlessRule&) const = default;
};

struct HeadlessRule;

struct LogicalHeadlessRule {
  std::string Mode;
  std::vector<HeadlessRule> Rules;
  bool Invert = false;

  Result<bool> IsValid() const;
  Result<Rule> ToLogicalRule() const;
  Result<DNSRule> ToLogicalDNSRule() const;
  Result<std::vector<DefaultRule>> ToDefaultRule() const;
  Result<std::vector<DefaultDNSRule>> ToDefaultDNSRule() const;
  bool operator==(const LogicalHeadlessRule&) const;
};

struct HeadlessRule {
  std::string Type;
  DefaultHeadlessRule DefaultOptions;
  LogicalHeadlessRule LogicalOptions;

  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  // An unknown type (never left by reading) is an error, not an answer.
  Result<bool> IsValid() const;
  Result<Rule> ToRule() const;
  Result<DNSRule> ToDNSRule() const;
  Result<std::vector<DefaultRule>> ToDefaultRule() const;
  Result<std::vector<DefaultDNSRule>> ToDefaultDNSRule() const;
  bool operator==(const HeadlessRule&) const = default;
};

// Written out: clang 14 crashes on a defaulted comparison of this recursive record.
inline bool LogicalHeadlessRule::operator==(const LogicalHeadlessRule& o) const {
  return Mode == o.Mode && Rules == o.Rules && Invert == o.Invert;
}

struct PlainRuleSet {
  std::vector<HeadlessRule> Rules;

  Result<std::vector<Rule>> ToRules() const;
  Result<std::vector<DNSRule>> ToDNSRules() const;
  bool operator==(const PlainRuleSet&) const = default;
};

// {"version": 1, "rules": [...]}; only version 1 is known.
struct PlainRuleSetCompat {
  uint8_t Version = 0;
  PlainRuleSet Options;
  std::string RawMessage;  // the document exactly as received

  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
};

void JSONDescribe(json::Record<DefaultHeadlessRule>& r);
inline void JSONDescribe(json::Record<LogicalHeadlessRule>& r) {
  r.Field("Mode", &LogicalHeadlessRule::Mode, "mode");
  r.Field("Rules", &LogicalHeadlessRule::Rules, "rules,omitempty");
  r.Field("Invert", &LogicalHeadlessRule::Invert, "invert,omitempty");
}
inline void JSONDescribe(json::Record<PlainRuleSet>& r) {
  r.Field("Rules", &PlainRuleSet::Rules, "rules,omitempty");
}

}  // namespace velkor::option
