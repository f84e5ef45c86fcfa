// The one flat JSON form of route rules, DNS rules and headless rules: the
// outer keys ("tag", "order", "type"), then the keys of the variant the
// type chooses; a rule body is its match keys, then its action's keys, all
// in one object.
#pragma once

#include <string_view>

#include "common/exceptions/exceptions.h"
#include "json/badjson/merge.h"
#include "json/json.h"

namespace velkor::option::internal {

// The outer keys every rule kind shares; written first, read first.
struct RuleHead {
  std::string Tag;
  uint32_t Order = 0;
  std::string Type;
};
inline void JSONDescribe(json::Record<RuleHead>& r) {
  r.Field("Tag", &RuleHead::Tag, "tag");
  r.Field("Order", &RuleHead::Order, "order");
  r.Field("Type", &RuleHead::Type, "type,omitempty");
}

// Head is the record of the outer keys and has a Type field. The outer keys
// are read leniently; the variant receives every other key and decides for
// itself what it refuses.
template <class Head, class Default, class Logical>
Error ReadFlatRule(const json::Context& ctx, std::string_view raw, Head* head, Default* def, Logical* logical) {
  if (Error err = json::UnmarshalContext(ctx, raw, head)) return err;
  if (head->Type.empty()) head->Type = "default";
  if (head->Type == "default") return json::badjson::UnmarshallExcludedContext(ctx, raw, head, def);
  if (head->Type == "logical") return json::badjson::UnmarshallExcludedContext(ctx, raw, head, logical);
  return common::exceptions::New("unknown rule type: ", head->Type);
}

// "default" is written without a "type" key.
template <class Head, class Default, class Logical>
Result<std::string> WriteFlatRule(const json::Context& ctx, Head head, const Default& def, const Logical& logical) {
  if (head.Type == "default") {
    head.Type.clear();
    return json::badjson::MarshallObjectsContext(ctx, head, def);
  }
  if (head.Type == "logical") return json::badjson::MarshallObjectsContext(ctx, head, logical);
  return common::exceptions::New("unknown rule type: ", head.Type);
}

// A rule body: the match keys leniently, then the action from the keys that
// are not match keys (the action refuses what it does not know).
template <class Match, class Action>
Error ReadFlatBody(const json::Context& ctx, std::string_view raw, Match* match, Action* action) {
  if (Error err = json::UnmarshalContext(ctx, raw, match)) return err;
  return json::badjson::UnmarshallExcludedContext(ctx, raw, match, action);
}

template <class Match, class Action>
Result<std::string> WriteFlatBody(const json::Context& ctx, const Match& match, const Action& action) {
  return json::badjson::MarshallObjectsContext(ctx, match, action);
}

// Route and DNS rules: the tagged head, then their two variants.
template <class R>
Error ReadTaggedRule(const json::Context& ctx, std::string_view raw, R& rule) {
  RuleHead head;
  Error err = ReadFlatRule(ctx, raw, &head, &rule.DefaultOptions, &rule.LogicalOptions);
  rule.Tag = head.Tag;
  rule.Order = head.Order;
  rule.Type = head.Type;
  return err;
}

template <class R>
Result<std::string> WriteTaggedRule(const R& rule) {
  return WriteFlatRule(json::Context(), RuleHead{rule.Tag, rule.Order, rule.Type}, rule.DefaultOptions,
                       rule.LogicalOptions);
}

}  // namespace velkor::option::internal
