// Route rules, DNS rules and headless rules: a default rule tests items
// against the metadata record, a logical rule joins sub-rules with "and" or
// "or". All three families share the two matching cores below and the items
// of item.h. A rule never changes once built; all matching state lives in
// the caller's record (the matching memo that ResetRuleCache clears), so
// one rule serves concurrent matches as long as each uses its own record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapter/router.h"
#include "option/rule.h"
#include "option/rule_dns.h"
#include "option/rule_set.h"
#include "route/rule/action.h"
#include "route/rule/item.h"

namespace velkor::route::rule {

// The default matching core: groups of alternatives (source address,
// source port, destination address with its IP CIDR part, destination
// port) and other items that must all hold.
class DefaultRuleCore {
 public:
  enum class Group { kItems, kSourceAddress, kSourcePort, kDestinationAddress, kDestinationIPCIDR, kDestinationPort };
  void Add(Group group, std::unique_ptr<RuleItem> item);
  bool Match(InboundContext& metadata) const;
  std::string String() const;

  bool invert = false;
  std::vector<std::unique_ptr<RuleItem>> all;  // build order; owns the items
  std::vector<const RuleItem*> items, source_address, source_port, destination_address, destination_ipcidr,
      destination_port;
};

// Resets the memo before each sub-rule; the memo then reflects the last one.
template <class Sub, class F>
bool MatchLogical(const std::vector<std::shared_ptr<Sub>>& rules, bool mode_and, bool invert,
                  InboundContext& metadata, F&& match) {
  bool result = mode_and;
  for (const auto& r : rules) {
    metadata.ResetRuleCache();
    bool ok = match(*r, metadata);
    if (mode_and && !ok) {
      result = false;
      break;
    }
    if (!mode_and && ok) {
      result = true;
      break;
    }
  }
  return result != invert;
}

std::string LogicalString(const std::vector<std::string>& texts, bool mode_and, bool invert);

// A default route rule, also the default headless rule (no tag, order 0,
// no action).
class DefaultRule : public adapter::Rule {
 public:
  DefaultRule(std::string tag, uint32_t order, std::shared_ptr<adapter::RuleAction> action, DefaultRuleCore core);
  bool Match(InboundContext& metadata) override { return core_.Match(metadata); }
  std::string String() const override { return text_; }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "default"; }
  uint32_t Order() const override { return order_; }
  std::shared_ptr<adapter::RuleAction> Action() const override { return action_; }
  Error Close() { return {}; }
  const std::vector<std::unique_ptr<RuleItem>>& GetAllItems() const { return core_.all; }
  const std::vector<const RuleItem*>& GetDestinationIPCIDRItems() const { return core_.destination_ipcidr; }

 private:
  std::string tag_;
  uint32_t order_;
  std::shared_ptr<adapter::RuleAction> action_;
  DefaultRuleCore core_;
  std::string text_;
};

class LogicalRule : public adapter::Rule {
 public:
  LogicalRule(std::string tag, uint32_t order, std::shared_ptr<adapter::RuleAction> action, bool mode_and,
              bool invert, std::vector<std::shared_ptr<adapter::Rule>> rules);
  bool Match(InboundContext& metadata) override;
  std::string String() const override { return text_; }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "logical"; }
  uint32_t Order() const override { return order_; }
  std::shared_ptr<adapter::RuleAction> Action() const override { return action_; }
  Error Start() { return {}; }
  Error Close() { return {}; }
  const std::vector<std::shared_ptr<adapter::Rule>>& GetRules() const { return rules_; }

 private:
  std::string tag_;
  uint32_t order_;
  std::shared_ptr<adapter::RuleAction> action_;
  bool mode_and_;
  bool invert_;
  std::vector<std::shared_ptr<adapter::Rule>> rules_;
  std::string text_;
};

// Route rules. The context's registry supplies the network manager (for the
// network-state items) and the direct action's dialer factory. subject: the
// records a find-node action routes for (the coordinator's profile rules).
Result<std::shared_ptr<adapter::Rule>> NewRule(const runtime::Context& ctx, LoggerPtr logger,
                                               const option::Rule& options, bool check_outbound,
                                               const adapter::FindNodeSubject& subject = {});
Result<std::shared_ptr<DefaultRule>> NewDefaultRule(const runtime::Context& ctx, LoggerPtr logger, std::string tag,
                                                    uint32_t order, const option::DefaultRule& options,
                                                    const adapter::FindNodeSubject& subject = {});
Result<std::shared_ptr<LogicalRule>> NewLogicalRule(const runtime::Context& ctx, LoggerPtr logger, std::string tag,
                                                    uint32_t order, const option::LogicalRule& options,
                                                    const adapter::FindNodeSubject& subject = {});

// Headless rules: the entries of rule sets.
Result<std::shared_ptr<adapter::Rule>> NewHeadlessRule(const runtime::Context& ctx,
                                                       const option::HeadlessRule& options);
Result<std::shared_ptr<DefaultRule>> NewDefaultHeadlessRule(const runtime::Context& ctx,
                                                            const option::DefaultHeadlessRule& options);
Result<std::shared_ptr<LogicalRule>> NewLogicalHeadlessRule(const runtime::Context& ctx, const std::string& mode,
                                                            const std::vector<option::HeadlessRule>& rules,
                                                            bool invert);

// DNS rules: the destination IP CIDR group is left out at query time
// (Match) and tested on the answer's addresses (MatchAddressLimit).
class DefaultDNSRule : public adapter::DNSRule {
 public:
  DefaultDNSRule(std::string tag, uint32_t order, std::shared_ptr<adapter::RuleAction> action,
                 DefaultRuleCore core);
  bool Match(InboundContext& metadata) override;
  bool MatchAddressLimit(InboundContext& metadata) override { return core_.Match(metadata); }
  bool WithAddressLimit() const override { return !core_.destination_ipcidr.empty(); }
  std::string String() const override { return text_; }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "default"; }
  uint32_t Order() const override { return order_; }
  std::shared_ptr<adapter::RuleAction> Action() const override { return action_; }
  Error Close() { return {}; }
  const std::vector<std::unique_ptr<RuleItem>>& GetAllItems() const { return core_.all; }
  const std::vector<const RuleItem*>& GetDestinationIPCIDRItems() const { return core_.destination_ipcidr; }

 private:
  std::string tag_;
  uint32_t order_;
  std::shared_ptr<adapter::RuleAction> action_;
  DefaultRuleCore core_;
  std::string text_;
};

class LogicalDNSRule : public adapter::DNSRule {
 public:
  LogicalDNSRule(std::string tag, uint32_t order, std::shared_ptr<adapter::RuleAction> action, bool mode_and,
                 bool invert, std::vector<std::shared_ptr<adapter::DNSRule>> rules);
  bool Match(InboundContext& metadata) override;
  bool MatchAddressLimit(InboundContext& metadata) override;
  bool WithAddressLimit() const override;
  std::string String() const override { return text_; }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "logical"; }
  uint32_t Order() const override { return order_; }
  std::shared_ptr<adapter::RuleAction> Action() const override { return action_; }
  Error Start() { return {}; }
  Error Close() { return {}; }
  const std::vector<std::shared_ptr<adapter::DNSRule>>& GetRules() const { return rules_; }

 private:
  std::string tag_;
  uint32_t order_;
  std::shared_ptr<adapter::RuleAction> action_;
  bool mode_and_;
  bool invert_;
  std::vector<std::shared_ptr<adapter::DNSRule>> rules_;
  std::string text_;
};

Result<std::shared_ptr<adapter::DNSRule>> NewDNSRule(const runtime::Context& ctx, LoggerPtr logger,
                                                     bool check_server, const option::DNSRule& options);
Result<std::shared_ptr<DefaultDNSRule>> NewDefaultDNSRule(const runtime::Context& ctx, LoggerPtr logger,
                                                          std::string tag, uint32_t order,
                                                          const option::DefaultDNSRule& options);
Result<std::shared_ptr<LogicalDNSRule>> NewLogicalDNSRule(const runtime::Context& ctx, LoggerPtr logger,
                                                          std::string tag, uint32_t order,
                                                          const option::LogicalDNSRule& options);

}  // namespace velkor::route::rule
