// The draft rule preview: every current connection tested against a draft
// rule, with the published profile that already catches it. Nothing is
// routed; published rules are compiled once per profile version.
#include <algorithm>

#include "common/exceptions/exceptions.h"
#include "common/metadata/addr.h"
#include "coordinator/profiles/preview.h"
#include "data/records.h"
#include "json/decode.h"
#include "json/encode.h"
#include "process/searcher.h"
#include "route/rule/rule.h"

namespace velkor::coordinator::profiles {

namespace ex = common::exceptions;

// Tests traffic connections against compiled rule sets and notes for each one whether the draft
// matches and which published profile does. The draft is compiled along with a second set that
// lacks its inverted rules, which tells a connection held back by an exclusion from one that
// nothing catches. Each connection becomes one match context, used in turn for the draft, the
// stripped set and the published sets. Published sets are compiled through a cache and tried in
// ascending order. A set compiles as a whole or not at all: the first bad rule ends it, counted
// from 1.
Result<HeadlessRules> CompileRuleSet(const runtime::Context& ctx, std::string_view rule_json) {
  option::PlainRuleSetCompat set;
  if (Error err = set.UnmarshalJSON(rule_json)) return err;
  HeadlessRules out;
  for (size_t i = 0; i < set.Options.Rules.size(); ++i) {
    auto r = route::rule::NewHeadlessRule(ctx, set.Options.Rules[i]);
    if (!r.Ok()) return ex::Cause(r.Err(), "rule ", i + 1);
    out.push_back(std::move(*r));
  }
  if (out.empty()) return ex::New("the rule set has no rules");
  return out;
}

// Walks down through nested "rules" arrays. An inverted rule goes with all it contains, and a
// value without such an array is left untouched.
bool StripInverts(json::Any* value) {
  const auto* object = value->Get<json::Object>();
  if (!object) return false;
  auto rules = object->find("rules");
  if (rules == object->end()) return false;
  const auto* list = rules->second.Get<json::Array>();
  if (!list) return false;
  bool dropped = false;
  json::Array kept;
  for (const auto& element : *list) {
    if (const auto* o = element.Get<json::Object>()) {
      auto inv = o->find("invert");
      if (inv != o->end()) {
        if (const auto* b = inv->second.Get<bool>(); b && *b) {
          dropped = true;
          continue;
        }
      }
    }
    json::Any copy = element;
    // The call stands left of the || so that it runs even when dropped is already true; the other
    // way round, nested exclusions in later elements would stay.
    dropped = StripInverts(&copy) || dropped;
    kept.push_back(std::move(copy));
  }
  // Held values are shared and read-only: the object is rebuilt.
  json::Object rebuilt = *object;
  rebuilt["rules"] = json::Any(std::move(kept));
  *value = json::Any(std::move(rebuilt));
  return dropped;
}

std::optional<std::string> WithoutInverts(std::string_view rule_json) {
  json::Any value;
  if (Error err = json::Unmarshal(rule_json, &value)) return std::nullopt;
  if (!StripInverts(&value)) return std::nullopt;
  auto text = json::Marshal(value);
  if (!text.Ok()) return std::nullopt;
  return std::move(*text);
}

adapter::InboundContext TrafficContext(const adapter::TrafficConnection& c) {
  adapter::InboundContext md;
  md.Network = c.Network;
  if (c.Peer.IsValid()) {
    md.Destination = common::metadata::SocksaddrFromNetIP(c.Peer);
  } else {
    md.Destination = common::metadata::ParseSocksaddrHostPort(c.RemoteIP, c.RemotePort);
  }
  md.Domain = c.Host;
  auto info = std::make_shared<process::Info>();
  info->ProcessPath = c.Process;
  info->ProcessID = 0;
  info->UserId = -1;
  md.ProcessInfo = std::move(info);
  if (md.Destination.IsIP()) md.IPVersion = md.Destination.Addr.Unmap().Is4() ? 4 : 6;
  return md;
}

int FirstMatch(const HeadlessRules& rules, adapter::InboundContext& md) {
  for (size_t i = 0; i < rules.size(); ++i) {
    // The same context serves rule after rule and Match may write to it, so marks left by one rule
    // must not count for the next.
    md.IPCIDRMatchSource = false;
    md.IPCIDRAcceptEmpty = false;
    md.SourceAddressMatch = false;
    md.SourcePortMatch = false;
    md.DestinationAddressMatch = false;
    md.DestinationPortMatch = false;
    md.DidMatch = false;
    if (rules[i]->Match(md)) return static_cast<int>(i);
  }
  return -1;
}

// A null stripped set can only give "match" or "none". The published sets must come sorted, as the
// first that matches is the one named.
Verdict DraftVerdict(const HeadlessRules& draft, const HeadlessRules* stripped,
                     const std::vector<PublishedRuleSet>& published, adapter::InboundContext& md) {
  Verdict v;
  int i = FirstMatch(draft, md);
  if (i >= 0) {
    v.verdict = "match";
    v.rule_index = i;
  } else {
    v.verdict = stripped && FirstMatch(*stripped, md) >= 0 ? "excluded" : "none";
  }
  for (const auto& set : published) {
    if (FirstMatch(set.rules, md) >= 0) {
      v.already = set.id;
      break;
    }
  }
  return v;
}

adapter::DraftPreview PreviewDraftRule(const runtime::Context& ctx, std::string_view rule,
                                       const std::vector<adapter::TrafficConnection>& connections,
                                       const std::function<std::vector<PublishedRuleSet>()>& published) {
  adapter::DraftPreview out;
  auto draft = CompileRuleSet(ctx, rule);
  if (!draft.Ok()) {
    out.Error = draft.Err().Text();
    for (const auto& c : connections) out.Rows.push_back(adapter::DraftPreviewRow{c, "", -1, ""});
    return out;
  }
  std::optional<HeadlessRules> stripped;
  if (auto text = WithoutInverts(rule)) {
    // A draft of a single inverted rule is left with no rules, which does not compile; such a
    // draft never yields "excluded".
    if (auto s = CompileRuleSet(ctx, *text); s.Ok()) stripped = std::move(*s);
  }
  auto sets = published ? published() : std::vector<PublishedRuleSet>{};
  for (const auto& c : connections) {
    auto md = TrafficContext(c);
    auto v = DraftVerdict(*draft, stripped ? &*stripped : nullptr, sets, md);
    out.Rows.push_back(adapter::DraftPreviewRow{c, v.verdict, v.rule_index, v.already});
  }
  return out;
}

std::optional<HeadlessRules> DraftPreviewer::PublishedRules(const Ref<data::Profile>& profile) {
  if (!profile || profile->rule().empty()) return std::nullopt;
  const std::string& id = profile->id();
  {
    std::lock_guard lock(cache_mu_);
    // Only the update time is compared, so a rule changed under the same time still gives the
    // cached rules.
    if (auto it = draft_rules_.find(id); it != draft_rules_.end() && it->second.updated_at == profile->updated_at()) {
      return it->second.rules;
    }
  }
  // Compiling runs outside the lock; two callers that miss together both compile, and the later
  // one's entry stays.
  std::optional<HeadlessRules> rules;
  auto compiled = CompileRuleSet(hooks_.ctx, profile->rule());
  if (compiled.Ok()) rules = std::move(*compiled);
  std::lock_guard lock(cache_mu_);
  // A failure is stored too, as no rules, so a broken rule is not compiled again until the update
  // time changes.
  draft_rules_[id] = Cached{profile->updated_at(), rules};
  return rules;
}

std::vector<PublishedRuleSet> DraftPreviewer::PublishedRuleSets() {
  std::vector<PublishedRuleSet> out;
  if (!hooks_.profiles) return out;
  for (const auto& [id, profile] : hooks_.profiles()) {
    if (!profile) continue;
    if (auto rules = PublishedRules(profile)) out.push_back(PublishedRuleSet{id, profile->order(), std::move(*rules)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PublishedRuleSet& a, const PublishedRuleSet& b) { return a.order < b.order; });
  return out;
}

adapter::DraftPreview DraftPreviewer::PreviewDraftRule(std::string_view rule) {
  std::vector<adapter::TrafficConnection> rows;
  if (hooks_.traffic_rows) rows = hooks_.traffic_rows();
  // The namespace is spelled out because the bare name would find this one-argument member instead
  // of the free function.
  return profiles::PreviewDraftRule(hooks_.ctx, rule, rows, [this] { return PublishedRuleSets(); });
}

}  // namespace velkor::coordinator::profiles
