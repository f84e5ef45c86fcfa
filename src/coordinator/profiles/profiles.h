// The profile-level behaviour around the coordinator's stores, as pure
// functions: local overrides of server profiles, the router rule list, the
// once-a-minute log gate, title categories and the flow of title route
// settings into profile states, title detection from the traffic meter's
// programs, the draft capture and the draft rule preview; and the Hooks
// through which its classes (overrides.h, titleroutes.h, drafts.h,
// preview.h, desk.h) reach the stores, router, packet filter and trackers.
// An empty hook means that part is absent.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator.h"
#include "adapter/router.h"
#include "adapter/views.h"
#include "common/logger/logger.h"
#include "data/coordinator.h"
#include "json/types.h"
#include "option/rule.h"
#include "option/rule_set.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace re2 {
class RE2;
}
namespace velkor::common::netipx {
class IPSet;
}

namespace velkor::coordinator::profiles {

using adapter::Ref;
using adapter::RefList;
using adapter::RefMap;

// ---- Overrides, router rules, log gate ----

// The override of a server profile: a copy with rule, flags, route action,
// node groups and order replaced. Errors: "profile not found: ID", "the rule
// is not valid: CAUSE", "the rule has no rules", "unknown route action: X".
Result<Ref<data::Profile>> OverriddenProfile(const Ref<data::Profile>& server, std::string_view id,
                                             const adapter::ProfileOverride& o);

// "ORDER TAG" per rule, in the given (ascending) order.
std::vector<std::string> RouterRuleLines(const std::vector<std::shared_ptr<adapter::Rule>>& rules);

// Lets a key through at most once per 60 s on the clock. Stamps are never
// pruned; check and store are two steps, so racing callers may both pass.
class MinuteGate {
 public:
  explicit MinuteGate(runtime::Clock& clock) : clock_(clock) {}
  bool Pass(std::string_view key);

 private:
  runtime::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, runtime::MonoTime, std::less<>> stamps_;
};
// The process-wide gate on the system clock.
bool LogOncePerMinute(std::string_view key);

// ---- Title categories and title route settings ----

// One copy per category id (the most recently updated title's; equal times:
// the greater title id), sorted by order, slug, id.
std::vector<data::TitleCategory> TitleCategories(const RefList<data::Title>& titles);
bool NewerTitleCopy(runtime::WallTime at, std::string_view id, runtime::WallTime pick_at, std::string_view pick_id);
// Zero time for an empty or unparsable text.
runtime::WallTime EntityUpdatedAt(std::string_view text);
// Seconds and nanoseconds since the epoch as a wall time; none beyond what
// its nanosecond count holds (before 1677 or after 2262), where a server's
// far-off date ("9999-12-31") lies.
std::optional<runtime::WallTime> WallTimeAt(int64_t seconds, int64_t nanos);

inline constexpr int kTitleRouteGroups = 6;
// A comparison text of one route setting group (0 location, 1 interfaces,
// 2 connections, 3 local routes, 4 transport fallback, 5 preferred
// transport); null counts as nothing set.
std::string TitleGroupSig(const data::TitleState* state, int group);
bool ProfileGroupSet(const data::ProfileState& state, int group);
void ClearProfileGroup(data::ProfileState* state, int group);
// The own state with every group it leaves open taken from the title
// state; always a fresh copy.
Ref<data::ProfileState> MergeTitleRoute(const Ref<data::ProfileState>& own, const Ref<data::TitleState>& title);

// ---- Title detection ----

// Lower case, "/" to "\", trailing "\" removed.
std::string ProgramKey(std::string_view path);
// Lower case, only Unicode letters and decimal digits kept.
std::string SqueezeName(std::string_view text);
// The squeezed path elements that may name a title (drive, ".exe" and
// generic folders left out).
std::vector<std::string> ProgramSegments(std::string_view key);
bool TitleNameMatches(const std::vector<std::string>& names, const std::vector<std::string>& segments);

struct TitleProgramMatcher {
  std::string title_id;
  std::set<std::string> names;
  std::set<std::string> paths;
  std::vector<std::shared_ptr<const re2::RE2>> regexs;
  bool Matches(std::string_view key) const;
};
struct TitleNameMatcher {
  std::string title_id;
  std::vector<std::string> names;
};
std::vector<TitleProgramMatcher> TitleProgramMatchers(const RefMap<data::Profile>& profiles);
std::vector<TitleNameMatcher> TitleNameMatchers(const RefMap<data::Title>& titles);
// 0 game, 1 launcher, 2 other.
std::map<std::string, int> TitleKindRanks(const RefMap<data::Title>& titles);
// programs: the meter's keys, most traffic first.
std::vector<adapter::DetectedTitle> DetectTitles(const std::vector<std::string>& programs,
                                                 const RefMap<data::Title>& titles,
                                                 const RefMap<data::Profile>& profiles);

// ---- Draft capture ----

inline constexpr std::string_view kDraftCapture = "draft-capture";
inline constexpr uint32_t kDraftCaptureOrder = 3;
inline constexpr size_t kDraftRelayMeasurements = 3;
inline constexpr runtime::Duration kDraftRelayLimit = std::chrono::seconds(2);

// What the packet filter is told of a capture.
struct CaptureFilter {
  std::vector<std::string> process_names;
  std::vector<std::string> process_paths;
  std::vector<std::shared_ptr<const re2::RE2>> path_patterns;
  std::vector<std::shared_ptr<const common::netipx::IPSet>> ip_sets;
  bool Empty() const;
};
CaptureFilter CaptureFilterOf(const std::vector<option::HeadlessRule>& rules);

struct DraftIdentity {
  std::shared_ptr<data::Profile> profile;
  std::shared_ptr<data::ProfileState> state;
  std::shared_ptr<data::Title> title;
  std::shared_ptr<data::TitleState> title_state;
};
Result<DraftIdentity> DraftCaptureProfile(std::string_view id, std::string_view rule, std::string_view carry,
                                          std::string_view node_group_id, std::string_view node_id);
Result<option::Rule> DraftCaptureRule(const std::vector<option::HeadlessRule>& rules, const DraftIdentity& who);
struct BuiltDraft {
  CaptureFilter filter;
  option::Rule rule;
  adapter::FindNodeSubject subject;  // the draft's identity, for relay choice
};
Result<BuiltDraft> BuildDraftCapture(const adapter::DraftCapture& capture);

// ---- Draft rule preview ----

using HeadlessRules = std::vector<std::shared_ptr<adapter::HeadlessRule>>;
// "rule N: CAUSE" for the Nth rule that does not build, "the rule set has no
// rules" for none; parse errors as they are.
Result<HeadlessRules> CompileRuleSet(const runtime::Context& ctx, std::string_view rule_json);
// Drops every element of a "rules" array that has "invert" true, at any
// depth; true when something was dropped.
bool StripInverts(json::Any* value);
// The rule set without its exclusions, or none when it had none (or the
// text is no JSON).
std::optional<std::string> WithoutInverts(std::string_view rule_json);
adapter::InboundContext TrafficContext(const adapter::TrafficConnection& connection);
int FirstMatch(const HeadlessRules& rules, adapter::InboundContext& metadata);

struct PublishedRuleSet {
  std::string id;
  uint32_t order = 0;
  HeadlessRules rules;
};
struct Verdict {
  std::string verdict;
  int64_t rule_index = -1;
  std::string already;
};
Verdict DraftVerdict(const HeadlessRules& draft, const HeadlessRules* stripped,
                     const std::vector<PublishedRuleSet>& published, adapter::InboundContext& metadata);
adapter::DraftPreview PreviewDraftRule(const runtime::Context& ctx, std::string_view rule,
                                       const std::vector<adapter::TrafficConnection>& connections,
                                       const std::function<std::vector<PublishedRuleSet>()>& published);

// ---- The coordinator's side ----

struct Hooks {
  runtime::Clock* clock = nullptr;  // the system clock when null
  runtime::Context ctx;             // the rule engine's context
  std::shared_ptr<common::logger::Logger> logger;
  // The server's stores.
  std::function<Ref<data::Profile>(std::string_view id)> profile;
  std::function<RefMap<data::Profile>()> profiles;
  std::function<Ref<data::Title>(std::string_view id)> title;
  std::function<RefMap<data::Title>()> titles;
  std::function<Ref<data::TitleState>(std::string_view id)> title_state;
  std::function<RefMap<data::Node>()> nodes;
  // A node may serve a node group (true for an empty or unknown group).
  std::function<bool(const data::Node& node, std::string_view group_id)> matches_node_group;
  // The own profile states; store_own empty: own states are not kept.
  std::function<void(Ref<data::ProfileState> state)> store_own;
  std::function<RefMap<data::ProfileState>()> own_states;
  std::function<void(const std::string& id)> forget_own;
  // The effective profile states.
  std::function<Ref<data::ProfileState>(std::string_view id)> profile_state;
  std::function<void(Ref<data::ProfileState> state)> store_effective;
  std::function<void(const std::string& id)> forget_effective;
  std::function<Error(Ref<data::ProfileState> state)> apply_profile_state;
  // SAVE_PROFILE_STATE through the persistable send.
  std::function<Error(const data::ProfileState& state)> save_profile_state;
  std::function<void(std::string_view event, std::any value)> emit;
  std::function<void(const std::string& profile_id)> notify_relay_profile_updated;
  // The router: rule building (a find-node rule with the records it routes
  // for), its table and its rule list (none when the router offers no list).
  std::function<Result<std::shared_ptr<adapter::Rule>>(const option::Rule& rule,
                                                       const adapter::FindNodeSubject& subject)>
      build_rule;
  std::function<Error(std::shared_ptr<adapter::Rule> rule)> upsert_rule;
  std::function<Error(std::string_view tag)> remove_rule;
  std::function<std::optional<std::vector<std::shared_ptr<adapter::Rule>>>()> router_rules;
  // The packet filter (both empty without one).
  std::function<void(std::string_view tag, const CaptureFilter& filter)> set_filter_rule;
  std::function<void(std::string_view tag)> remove_filter_rule;
  std::function<void(std::string_view profile_id)> close_by_profile;
  // The background relay measurement of one node, run on a task of its own.
  std::function<void(const std::string& node_id, runtime::Duration limit)> measure_relay;
  // The traffic meter (both empty without one).
  std::function<std::vector<std::string>()> seen_programs;
  std::function<std::vector<adapter::TrafficConnection>()> traffic_rows;
};

// Logs through the hooks' logger, when there is one.
inline void Log(const Hooks& hooks, common::logger::Level level, const std::string& text) {
  if (hooks.logger) hooks.logger->Log(level, text);
}

}  // namespace velkor::coordinator::profiles
