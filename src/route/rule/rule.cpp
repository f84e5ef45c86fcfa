// The two matching cores and the route rule builders.
#include "route/rule/rule.h"

#include "route/rule/build.h"
#include "service/registry.h"

namespace velkor::route::rule {

// Ownership goes to all, while the group vectors hold plain pointers into it. Each item sits on
// the heap, so growing all or moving the whole core leaves those pointers valid; removing an item
// from all would leave a dangling one in its group.
void DefaultRuleCore::Add(Group group, std::unique_ptr<RuleItem> item) {
  // Taken before the move, because item is null once all owns the object.
  const RuleItem* p = item.get();
  all.push_back(std::move(item));
  switch (group) {
    case Group::kItems: items.push_back(p); break;
    case Group::kSourceAddress: source_address.push_back(p); break;
    case Group::kSourcePort: source_port.push_back(p); break;
    case Group::kDestinationAddress: destination_address.push_back(p); break;
    case Group::kDestinationIPCIDR: destination_ipcidr.push_back(p); break;
    case Group::kDestinationPort: destination_port.push_back(p); break;
  }
}

namespace {

// Evaluates a group of alternatives unless its flag is already set.
void EvalGroup(const std::vector<const RuleItem*>& group, bool& flag, InboundContext& m) {
  // An empty group returns without touching the flag, so Match has to check for emptiness before
  // it reads a false flag as a failure. A flag already set in the record skips the items and
  // leaves DidMatch alone.
  if (group.empty() || flag) return;
  // Set before the items run, so it records that a group was tested, not that one of its items
  // passed.
  m.DidMatch = true;
  for (const RuleItem* item : group) {
    if (item->Match(m)) {
      flag = true;
      return;
    }
  }
}

}  // namespace

// Runs the groups first, storing their results in the record, then the plain items, and finally
// checks that each group in use has passed. A failed condition returns invert and full success
// returns !invert: with invert set, a wrong port gives true and a complete match gives false.
bool DefaultRuleCore::Match(InboundContext& m) const {
  // A core without items matches whatever invert says.
  if (all.empty()) return true;
  EvalGroup(source_address, m.SourceAddressMatch, m);
  EvalGroup(source_port, m.SourcePortMatch, m);
  EvalGroup(destination_address, m.DestinationAddressMatch, m);
  // A destination passes by a domain condition or by an address condition.
  if (!m.IgnoreDestinationIPCIDRMatch) EvalGroup(destination_ipcidr, m.DestinationAddressMatch, m);
  EvalGroup(destination_port, m.DestinationPortMatch, m);
  // Unlike the groups, these must all hold, and the first failure ends the match. The group flags
  // set above stay in the record even then.
  for (const RuleItem* item : items) {
    m.DidMatch = true;
    if (!item->Match(m)) return invert;
  }
  if (!source_address.empty() && !m.SourceAddressMatch) return invert;
  if (!source_port.empty() && !m.SourcePortMatch) return invert;
  // Domains and addresses share DestinationAddressMatch, so a rule with both passes on either.
  // While IgnoreDestinationIPCIDRMatch is set, such a rule needs its domain part to pass, and a
  // rule with address items alone needs nothing here.
  bool destination_required =
      !destination_address.empty() || (!destination_ipcidr.empty() && !m.IgnoreDestinationIPCIDRMatch);
  if (destination_required && !m.DestinationAddressMatch) return invert;
  if (!destination_port.empty() && !m.DestinationPortMatch) return invert;
  // DidMatch can still be false here when the sole items are in the skipped address group. The
  // result is then true even for an inverted rule, since nothing has been tested that invert could
  // turn around.
  if (!m.DidMatch) return true;
  return !invert;
}

// Joins the item texts in the order they were added, so the order of Add calls in the builders
// shows in the text. Two items a and b give "a b", or "!(a b)" when inverted.
std::string DefaultRuleCore::String() const {
  std::string out;
  for (size_t i = 0; i < all.size(); i++) {
    if (i > 0) out += ' ';
    out += all[i]->String();
  }
  return invert ? "!(" + out + ")" : out;
}

// Texts "a" and "b" give "a && b" in and mode and "a || b" in or mode; with invert the whole is
// wrapped, as in "!(a && b)". An empty list gives an empty string, or "!()" when inverted.
std::string LogicalString(const std::vector<std::string>& texts, bool mode_and, bool invert) {
  std::string out;
  for (size_t i = 0; i < texts.size(); i++) {
    if (i > 0) out += mode_and ? " && " : " || ";
    out += texts[i];
  }
  return invert ? "!(" + out + ")" : out;
}

// Members are initialised in the order rule.h declares them, so core_ is filled before text_ is
// built from it. Declaring text_ ahead of core_ would read a core that does not exist yet. The
// text is built once, which fits a core that stays unchanged afterwards.
DefaultRule::DefaultRule(std::string tag, uint32_t order, std::shared_ptr<adapter::RuleAction> action,
                         DefaultRuleCore core)
    : tag_(std::move(tag)), order_(order), action_(std::move(action)), core_(std::move(core)),
      text_(core_.String()) {}

LogicalRule::LogicalRule(std::string tag, uint32_t order, std::shared_ptr<adapter::RuleAction> action,
                         bool mode_and, bool invert, std::vector<std::shared_ptr<adapter::Rule>> rules)
    : tag_(std::move(tag)), order_(order), action_(std::move(action)), mode_and_(mode_and), invert_(invert),
      rules_(std::move(rules)) {
  std::vector<std::string> texts;
  // Reads rules_ and not the parameter, which has been moved from by now. Sub-rules are
  // dereferenced without a check, so the list must hold no null pointers.
  for (const auto& r : rules_) texts.push_back(r->String());
  text_ = LogicalString(texts, mode_and_, invert_);
}

// The lambda picks which method of a sub-rule is asked, which lets the DNS rules reuse the same
// joining code. In and mode with sub-results true, false, the loop stops at the second, and invert
// turns that false into true. With no sub-rules, and mode starts from true and or mode from false.
bool LogicalRule::Match(InboundContext& m) {
  return MatchLogical(rules_, mode_and_, invert_, m, [](adapter::Rule& r, InboundContext& mm) { return r.Match(mm); });
}

namespace internal {

std::vector<std::string> LowerEntries(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  std::string scratch;
  // Each result is built into a string of its own in out before scratch is handed to the next
  // call, so one buffer can serve the whole list.
  for (const auto& e : entries) out.emplace_back(LowerDomain(e, scratch));
  return out;
}

// Zero or a negative number means no condition. 4 and 6 add an item, and a value such as 5 sets
// err, which the rule builders check once at the end. An error already present is kept.
void CoreBuilder::IPVersion(int version) {
  if (err || version <= 0) return;
  if (version != 4 && version != 6) {
    err = exceptions::New("invalid ip version: ", version);
    return;
  }
  Add(Group::kItems, std::make_unique<IPVersionItem>(version == 6));
}

// Everything here joins one group of alternatives, so a rule with a suffix and a keyword passes
// when either fits. Exact names and suffixes share a single item, built even if one of the two
// lists is empty.
void CoreBuilder::Domain(const Listable<std::string>& domain, const Listable<std::string>& suffix,
                         const Listable<std::string>& keyword, const Listable<std::string>& regex) {
  if (!domain.Empty() || !suffix.Empty()) {
    Add(Group::kDestinationAddress,
        std::make_unique<DomainItem>(LowerEntries(domain.Values()), LowerEntries(suffix.Values())));
  }
  if (!keyword.Empty()) {
    Add(Group::kDestinationAddress, std::make_unique<DomainKeywordItem>(LowerEntries(keyword.Values())));
  }
  // Patterns are passed on as written: lower-casing would change their meaning, for example
  // turning \S into \s.
  if (!regex.Empty()) Add(Group::kDestinationAddress, NewDomainRegexItem(regex.Values()), "domain_regex");
}

// Single ports and ranges of one side land in the same group and are alternatives, while source
// and destination are separate groups that must both pass. With source_port 1000 and port 53, a
// connection from 1000 to 80 fails.
void CoreBuilder::Ports(const Listable<uint16_t>& source_port, const Listable<std::string>& source_range,
                        const Listable<uint16_t>& port, const Listable<std::string>& range) {
  if (!source_port.Empty()) Add(Group::kSourcePort, std::make_unique<PortItem>(true, source_port.Values()));
  if (!source_range.Empty()) {
    Add(Group::kSourcePort, NewPortRangeItem(true, source_range.Values()), "source_port_range");
  }
  if (!port.Empty()) Add(Group::kDestinationPort, std::make_unique<PortItem>(false, port.Values()));
  if (!range.Empty()) Add(Group::kDestinationPort, NewPortRangeItem(false, range.Values()), "port_range");
}

// Each kind becomes its own plain item, so kinds combine with "and": a rule giving both a name and
// a path needs both to hold.
void CoreBuilder::Processes(const Listable<std::string>& name, const Listable<std::string>& path,
                            const Listable<std::string>& path_regex, const Listable<std::string>& package) {
  if (!name.Empty()) Add(Group::kItems, NewProcessItem(name.Values()));
  if (!path.Empty()) Add(Group::kItems, NewProcessPathItem(path.Values()));
  if (!path_regex.Empty()) {
    Add(Group::kItems, NewProcessPathRegexItem(path_regex.Values()), "process_path_regex");
  }
  if (!package.Empty()) Add(Group::kItems, NewPackageNameItem(package.Values()));
}

// Each key adds a plain item, so an SSID and a BSSID given together must both hold. The items get
// the manager itself, and no network state is read while building.
void CoreBuilder::NetworkState(const std::shared_ptr<adapter::NetworkManager>& manager,
                               const Listable<option::InterfaceType>& type, bool expensive, bool constrained,
                               const Listable<std::string>& ssid, const Listable<std::string>& bssid) {
  if (!type.Empty()) {
    std::vector<constant::InterfaceType> types;
    for (const auto& t : type.Values()) types.push_back(t.value);
    Add(Group::kItems, std::make_unique<NetworkTypeItem>(manager, std::move(types)));
  }
  // False adds no item, so it means "do not care" and not "must not be expensive". The same goes
  // for constrained.
  if (expensive) Add(Group::kItems, std::make_unique<NetworkFlagItem>(manager, NetworkFlagItem::Flag::kExpensive));
  if (constrained) {
    Add(Group::kItems, std::make_unique<NetworkFlagItem>(manager, NetworkFlagItem::Flag::kConstrained));
  }
  if (!ssid.Empty()) Add(Group::kItems, std::make_unique<WIFIItem>(manager, WIFIItem::Field::kSSID, ssid.Values()));
  if (!bssid.Empty()) {
    Add(Group::kItems, std::make_unique<WIFIItem>(manager, WIFIItem::Field::kBSSID, bssid.Values()));
  }
}

// The result may be empty, and NewDefaultHeadlessRule then leaves out the network-state items.
std::shared_ptr<adapter::NetworkManager> NetworkManagerFrom(const runtime::Context& ctx) {
  return service::FromContext<adapter::NetworkManager>(ctx);
}

}  // namespace internal

using internal::CoreBuilder;
using internal::Group;

Result<std::shared_ptr<adapter::Rule>> NewRule(const runtime::Context& ctx, LoggerPtr logger,
                                               const option::Rule& options, bool check_outbound,
                                               const adapter::FindNodeSubject& subject) {
  // Points at the action part inside options, so the outbound check below is written once for both
  // rule types. Nothing is copied, and the pointer is not kept after the call.
  const option::RuleAction* action = nullptr;
  if (options.Type.empty() || options.Type == "default") {
    if (!options.DefaultOptions.IsValid()) return exceptions::New("missing conditions");
    action = &options.DefaultOptions;
  } else if (options.Type == "logical") {
    // Two outcomes are kept apart: the check itself failing, whose error is passed on, and a clean
    // answer of "not valid", reported as missing conditions.
    auto valid = options.LogicalOptions.IsValid();
    if (!valid.Ok()) return valid.Err();
    if (!*valid) return exceptions::New("missing conditions");
    action = &options.LogicalOptions;
  } else {
    return exceptions::New("unknown rule type: ", options.Type);
  }
  // An empty action name counts as "route". With check_outbound set, a rule with no action and no
  // outbound is refused here, while other action names pass without one.
  if (check_outbound && (action->Action.empty() || action->Action == "route") &&
      action->RouteOptions.Outbound.empty()) {
    return exceptions::New("missing outbound field");
  }
  if (options.Type == "logical") {
    auto r = NewLogicalRule(ctx, logger, options.Tag, options.Order, options.LogicalOptions, subject);
    if (!r.Ok()) return r.Err();
    return std::shared_ptr<adapter::Rule>(*r);
  }
  auto r = NewDefaultRule(ctx, logger, options.Tag, options.Order, options.DefaultOptions, subject);
  if (!r.Ok()) return r.Err();
  return std::shared_ptr<adapter::Rule>(*r);
}

// The action is built first, so its error is reported ahead of any bad condition. Condition errors
// gather in the builder and are read once, after the last step.
Result<std::shared_ptr<DefaultRule>> NewDefaultRule(const runtime::Context& ctx, LoggerPtr logger, std::string tag,
                                                    uint32_t order, const option::DefaultRule& o,
                                                    const adapter::FindNodeSubject& subject) {
  auto [action, action_err] = NewRuleAction(ctx, logger, o, subject);
  if (action_err) return exceptions::Cause(action_err, "action");
  auto manager = internal::NetworkManagerFrom(ctx);
  CoreBuilder b;
  b.core.invert = o.Invert;
  if (!o.Inbound.Empty()) b.Add(Group::kItems, NewInboundItem(o.Inbound.Values()));
  b.IPVersion(o.IPVersion);
  if (!o.Network.Empty()) b.Add(Group::kItems, NewNetworkItem(o.Network.Values()));
  if (!o.Protocol.Empty()) b.Add(Group::kItems, NewProtocolItem(o.Protocol.Values()));
  if (!o.Client.Empty()) b.Add(Group::kItems, NewClientItem(o.Client.Values()));
  b.Domain(o.Domain, o.DomainSuffix, o.DomainKeyword, o.DomainRegex);
  if (!o.SourceIPCIDR.Empty()) {
    b.Add(Group::kSourceAddress, NewIPCIDRItem(true, o.SourceIPCIDR.Values()), "source_ip_cidr");
  }
  // Shares the group with source_ip_cidr, so a source passes by being in a listed range or by
  // being private.
  if (o.SourceIPIsPrivate) b.Add(Group::kSourceAddress, std::make_unique<IPIsPrivateItem>(true));
  if (!o.IPCIDR.Empty()) b.Add(Group::kDestinationIPCIDR, NewIPCIDRItem(false, o.IPCIDR.Values()), "ipcidr");
  if (o.IPIsPrivate) b.Add(Group::kDestinationIPCIDR, std::make_unique<IPIsPrivateItem>(false));
  b.Ports(o.SourcePort, o.SourcePortRange, o.Port, o.PortRange);
  b.Processes(o.ProcessName, o.ProcessPath, o.ProcessPathRegex, o.PackageName);
  b.NetworkState(manager, o.NetworkType, o.NetworkIsExpensive, o.NetworkIsConstrained, o.WIFISSID, o.WIFIBSSID);
  // Must come before the core is moved into the rule, or a rule lacking a failed condition would
  // be handed out.
  if (b.err) return b.err;
  return std::make_shared<DefaultRule>(std::move(tag), order, std::move(action), std::move(b.core));
}

namespace {

// True stands for "and", false for "or", so callers must test Ok() before reading the value. The
// comparison is exact: "AND" and an empty mode are errors.
Result<bool> ParseMode(const std::string& mode) {
  if (mode == "and") return true;
  if (mode == "or") return false;
  return exceptions::New("unknown logical mode: ", mode);
}

}  // namespace

Result<std::shared_ptr<LogicalRule>> NewLogicalRule(const runtime::Context& ctx, LoggerPtr logger, std::string tag,
                                                    uint32_t order, const option::LogicalRule& o,
                                                    const adapter::FindNodeSubject& subject) {
  auto [action, action_err] = NewRuleAction(ctx, logger, o, subject);
  if (action_err) return exceptions::Cause(action_err, "action");
  auto mode = ParseMode(o.Mode);
  if (!mode.Ok()) return mode.Err();
  std::vector<std::shared_ptr<adapter::Rule>> rules;
  rules.reserve(o.Rules.size());
  for (size_t i = 0; i < o.Rules.size(); i++) {
    // No outbound is demanded of sub-rules, because LogicalRule::Match asks them just for a result
    // and the logical rule carries its own action.
    auto sub = NewRule(ctx, logger, o.Rules[i], false);
    // The index counts from zero, so a fault in the second entry is reported under "sub rule[1]".
    // Nested logical rules add one such step per level.
    if (!sub.Ok()) return exceptions::Cause(sub.Err(), "sub rule[", i, "]");
    rules.push_back(std::move(*sub));
  }
  return std::make_shared<LogicalRule>(std::move(tag), order, std::move(action), *mode, o.Invert, std::move(rules));
}

// Headless rules: the same cores, a subset of the items, no action.

Result<std::shared_ptr<adapter::Rule>> NewHeadlessRule(const runtime::Context& ctx,
                                                       const option::HeadlessRule& options) {
  // Follows the type dispatch of NewRule, with no outbound check since there is no action.
  if (options.Type.empty() || options.Type == "default") {
    if (!options.DefaultOptions.IsValid()) return exceptions::New("missing conditions");
    auto r = NewDefaultHeadlessRule(ctx, options.DefaultOptions);
    if (!r.Ok()) return r.Err();
    return std::shared_ptr<adapter::Rule>(*r);
  }
  if (options.Type == "logical") {
    auto valid = options.LogicalOptions.IsValid();
    if (!valid.Ok()) return valid.Err();
    if (!*valid) return exceptions::New("missing conditions");
    auto r = NewLogicalHeadlessRule(ctx, options.LogicalOptions.Mode, options.LogicalOptions.Rules,
                                    options.LogicalOptions.Invert);
    if (!r.Ok()) return r.Err();
    return std::shared_ptr<adapter::Rule>(*r);
  }
  return exceptions::New("unknown rule type: ", options.Type);
}

Result<std::shared_ptr<DefaultRule>> NewDefaultHeadlessRule(const runtime::Context& ctx,
                                                            const option::DefaultHeadlessRule& o) {
  auto manager = internal::NetworkManagerFrom(ctx);
  CoreBuilder b;
  b.core.invert = o.Invert;
  if (!o.Network.Empty()) b.Add(Group::kItems, NewNetworkItem(o.Network.Values()));
  b.Domain(o.Domain, o.DomainSuffix, o.DomainKeyword, o.DomainRegex);
  if (!o.SourceIPCIDR.Empty()) {
    b.Add(Group::kSourceAddress, NewIPCIDRItem(true, o.SourceIPCIDR.Values()), "source_ip_cidr");
  }
  if (!o.IPCIDR.Empty()) b.Add(Group::kDestinationIPCIDR, NewIPCIDRItem(false, o.IPCIDR.Values()), "ipcidr");
  b.Ports(o.SourcePort, o.SourcePortRange, o.Port, o.PortRange);
  b.Processes(o.ProcessName, o.ProcessPath, o.ProcessPathRegex, o.PackageName);
  // Without a network manager the network-state keys are passed over.
  if (manager) {
    b.NetworkState(manager, o.NetworkType, o.NetworkIsExpensive, o.NetworkIsConstrained, o.WIFISSID, o.WIFIBSSID);
  }
  if (b.err) return b.err;
  // Action() returns null on such a rule, so code handling rules of both kinds must not
  // dereference it unchecked.
  return std::make_shared<DefaultRule>("", 0, nullptr, std::move(b.core));
}

Result<std::shared_ptr<LogicalRule>> NewLogicalHeadlessRule(const runtime::Context& ctx, const std::string& mode,
                                                            const std::vector<option::HeadlessRule>& rules,
                                                            bool invert) {
  auto and_mode = ParseMode(mode);
  if (!and_mode.Ok()) return and_mode.Err();
  std::vector<std::shared_ptr<adapter::Rule>> subs;
  subs.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); i++) {
    // Goes back through NewHeadlessRule, so logical entries can nest to whatever depth the options
    // do.
    auto sub = NewHeadlessRule(ctx, rules[i]);
    if (!sub.Ok()) return exceptions::Cause(sub.Err(), "sub rule[", i, "]");
    subs.push_back(std::move(*sub));
  }
  return std::make_shared<LogicalRule>("", 0, nullptr, *and_mode, invert, std::move(subs));
}

}  // namespace velkor::route::rule
