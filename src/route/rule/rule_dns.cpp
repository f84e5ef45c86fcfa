// DNS rules: the route rule cores with the query-type, outbound and
// accept-any items, DNS actions, and the answer-time address match.
#include "route/rule/build.h"
#include "route/rule/rule.h"

namespace velkor::route::rule {

using internal::CoreBuilder;
using internal::Group;

// text_ is built from core_, the member, since the parameter has already been moved from. This
// relies on core_ being declared before text_.
DefaultDNSRule::DefaultDNSRule(std::string tag, uint32_t order, std::shared_ptr<adapter::RuleAction> action,
                               DefaultRuleCore core)
    : tag_(std::move(tag)), order_(order), action_(std::move(action)), core_(std::move(core)),
      text_(core_.String()) {}

// Query-time half of the match; MatchAddressLimit runs the same core with the address group
// included. With a domain and an ip_cidr, the domain has to pass here, while a rule with nothing
// but ip_cidr comes out true, even when inverted.
bool DefaultDNSRule::Match(InboundContext& m) {
  // No answer yet: the address group neither has to hold nor can it pass.
  m.IgnoreDestinationIPCIDRMatch = true;
  bool ok = core_.Match(m);
  // Cleared before returning, or a later MatchAddressLimit on this record would skip the address
  // group. It is set to false, not to its earlier value.
  m.IgnoreDestinationIPCIDRMatch = false;
  return ok;
}

LogicalDNSRule::LogicalDNSRule(std::string tag, uint32_t order, std::shared_ptr<adapter::RuleAction> action,
                               bool mode_and, bool invert, std::vector<std::shared_ptr<adapter::DNSRule>> rules)
    : tag_(std::move(tag)), order_(order), action_(std::move(action)), mode_and_(mode_and), invert_(invert),
      rules_(std::move(rules)) {
  std::vector<std::string> texts;
  for (const auto& r : rules_) texts.push_back(r->String());
  text_ = LogicalString(texts, mode_and_, invert_);
}

// Each sub-rule's own Match sets and clears the ignore flag, so nothing about addresses is handled
// at this level.
bool LogicalDNSRule::Match(InboundContext& m) {
  return MatchLogical(rules_, mode_and_, invert_, m,
                      [](adapter::DNSRule& r, InboundContext& mm) { return r.Match(mm); });
}

// Asks every sub-rule it reaches again, including those without address items. MatchLogical clears
// the memo before each one, so a flag left from query time cannot stand in for a fresh test of the
// answer.
bool LogicalDNSRule::MatchAddressLimit(InboundContext& m) {
  return MatchLogical(rules_, mode_and_, invert_, m,
                      [](adapter::DNSRule& r, InboundContext& mm) { return r.MatchAddressLimit(mm); });
}

// One sub-rule with address items is enough, and a nested logical rule answers for its own
// sub-rules in the same way.
bool LogicalDNSRule::WithAddressLimit() const {
  for (const auto& r : rules_) {
    if (r->WithAddressLimit()) return true;
  }
  return false;
}

namespace {

// The JSON reader turns an absent action into "route", which is no
// condition of its own.
bool HasConditions(const option::DefaultDNSRule& o) {
  if (!o.IsValid()) return false;
  // Any other action name is taken as reason enough for the rule to exist, even with no matching
  // keys.
  if (o.Action != "route") return true;
  // Compares with a blank rule that has the same Invert and Action. A rule holding just "route"
  // and Invert equals it and is refused as having no conditions, because inverting nothing is no
  // condition either.
  option::DefaultDNSRule bare;
  bare.Invert = o.Invert;
  bare.Action = o.Action;
  return !(o == bare);
}

}  // namespace

// Picks the builder by type once the conditions and, if check_server is set, the server have been
// checked. The check reads the action through a pointer into options, so both types share it.
Result<std::shared_ptr<adapter::DNSRule>> NewDNSRule(const runtime::Context& ctx, LoggerPtr logger,
                                                     bool check_server, const option::DNSRule& options) {
  const option::DNSRuleAction* action = nullptr;
  bool logical = options.Type == "logical";
  if (options.Type.empty() || options.Type == "default") {
    if (!HasConditions(options.DefaultOptions)) return exceptions::New("missing conditions");
    action = &options.DefaultOptions;
  } else if (logical) {
    auto valid = options.LogicalOptions.IsValid();
    if (!valid.Ok()) return valid.Err();
    if (!*valid) return exceptions::New("missing conditions");
    action = &options.LogicalOptions;
  } else {
    return exceptions::New("unknown rule type: ", options.Type);
  }
  // An empty action name is treated as "route". Sub-rules arrive with check_server false and may
  // leave the server out.
  if (check_server && (action->Action.empty() || action->Action == "route") && action->RouteOptions.Server.empty()) {
    return exceptions::New("missing server field");
  }
  if (logical) {
    auto r = NewLogicalDNSRule(ctx, logger, options.Tag, options.Order, options.LogicalOptions);
    if (!r.Ok()) return r.Err();
    return std::shared_ptr<adapter::DNSRule>(*r);
  }
  auto r = NewDefaultDNSRule(ctx, logger, options.Tag, options.Order, options.DefaultOptions);
  if (!r.Ok()) return r.Err();
  return std::shared_ptr<adapter::DNSRule>(*r);
}

// Condition errors gather in the builder and are read once at the end. The order of the steps
// decides the order of the items in the rule's text.
Result<std::shared_ptr<DefaultDNSRule>> NewDefaultDNSRule(const runtime::Context& ctx, LoggerPtr logger,
                                                          std::string tag, uint32_t order,
                                                          const option::DefaultDNSRule& o) {
  auto action = NewDNSRuleAction(ctx, logger, o);
  auto manager = internal::NetworkManagerFrom(ctx);
  CoreBuilder b;
  b.core.invert = o.Invert;
  if (!o.Inbound.Empty()) b.Add(Group::kItems, NewInboundItem(o.Inbound.Values()));
  b.IPVersion(o.IPVersion);
  if (!o.QueryType.Empty()) {
    std::vector<uint16_t> types;
    // Unwraps the option type into plain 16-bit numbers, the form the item takes.
    for (const auto& t : o.QueryType.Values()) types.push_back(t.value);
    b.Add(Group::kItems, std::make_unique<QueryTypeItem>(std::move(types)));
  }
  if (!o.Network.Empty()) b.Add(Group::kItems, NewNetworkItem(o.Network.Values()));
  if (!o.Protocol.Empty()) b.Add(Group::kItems, NewProtocolItem(o.Protocol.Values()));
  b.Domain(o.Domain, o.DomainSuffix, o.DomainKeyword, o.DomainRegex);
  if (!o.SourceIPCIDR.Empty()) {
    b.Add(Group::kSourceAddress, NewIPCIDRItem(true, o.SourceIPCIDR.Values()), "source_ip_cidr");
  }
  if (!o.IPCIDR.Empty()) b.Add(Group::kDestinationIPCIDR, NewIPCIDRItem(false, o.IPCIDR.Values()), "ip_cidr");
  if (o.SourceIPIsPrivate) b.Add(Group::kSourceAddress, std::make_unique<IPIsPrivateItem>(true));
  if (o.IPIsPrivate) b.Add(Group::kDestinationIPCIDR, std::make_unique<IPIsPrivateItem>(false));
  // Placed with the address items, so it is left out at query time and makes WithAddressLimit
  // true. Beside an ip_cidr it is an alternative, not a further demand.
  if (o.IPAcceptAny) b.Add(Group::kDestinationIPCIDR, std::make_unique<IPAcceptAnyItem>());
  b.Ports(o.SourcePort, o.SourcePortRange, o.Port, o.PortRange);
  b.Processes(o.ProcessName, o.ProcessPath, o.ProcessPathRegex, o.PackageName);
  if (!o.Outbound.Empty()) b.Add(Group::kItems, std::make_unique<OutboundItem>(o.Outbound.Values()));
  b.NetworkState(manager, o.NetworkType, o.NetworkIsExpensive, o.NetworkIsConstrained, o.WIFISSID, o.WIFIBSSID);
  // Read before the core is moved out, so a rule with a failed condition is never returned.
  if (b.err) return b.err;
  return std::make_shared<DefaultDNSRule>(std::move(tag), order, std::move(action), std::move(b.core));
}

Result<std::shared_ptr<LogicalDNSRule>> NewLogicalDNSRule(const runtime::Context& ctx, LoggerPtr logger,
                                                          std::string tag, uint32_t order,
                                                          const option::LogicalDNSRule& o) {
  auto action = NewDNSRuleAction(ctx, logger, o);
  // Checked before the sub-rules are built. After this, the comparison with "and" in the return
  // statement can be false just for "or".
  if (o.Mode != "and" && o.Mode != "or") return exceptions::New("unknown logical mode: ", o.Mode);
  std::vector<std::shared_ptr<adapter::DNSRule>> rules;
  rules.reserve(o.Rules.size());
  for (size_t i = 0; i < o.Rules.size(); i++) {
    // No server is demanded of sub-rules: the logical rule asks them for match results and holds
    // the action itself.
    auto sub = NewDNSRule(ctx, logger, false, o.Rules[i]);
    if (!sub.Ok()) return exceptions::Cause(sub.Err(), "sub rule[", i, "]");
    rules.push_back(std::move(*sub));
  }
  return std::make_shared<LogicalDNSRule>(std::move(tag), order, std::move(action), o.Mode == "and", o.Invert,
                                          std::move(rules));
}

}  // namespace velkor::route::rule
