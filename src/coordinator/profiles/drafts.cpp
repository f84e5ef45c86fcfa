// The draft capture: a draft rule switched on for real as the temporary
// profile "draft-capture", with its router rule, packet-filter rule and a
// few relays measured in the background.
#include <re2/re2.h>

#include "common/exceptions/exceptions.h"
#include "common/netip/addr.h"
#include "common/netipx/ipset.h"
#include "coordinator/profiles/drafts.h"
#include "data/records.h"
#include "runtime/task.h"

namespace velkor::coordinator::profiles {

namespace ex = common::exceptions;
using common::logger::Level;

namespace {

// Turns a draft rule's text into a packet filter, a router rule and the temporary profile and
// title its traffic is tracked under. All of this is built before the running capture is touched,
// so a bad draft leaves the earlier one in place. A start then sets the filter, upserts the router
// rule, records the draft and closes old connections, all under draft_mu_; a stop takes these out
// again. Relays are measured after the lock is released, in tasks that keep the object alive.
bool IsDefault(const option::HeadlessRule& r) { return r.Type.empty() || r.Type == "default"; }

std::shared_ptr<const common::netipx::IPSet> SetOf(std::string_view text) {
  common::netipx::IPSetBuilder b;
  if (auto p = common::netip::ParsePrefix(text); p.Ok()) {
    b.AddPrefix(*p);
  } else if (auto a = common::netip::ParseAddr(text); a.Ok()) {
    b.Add(*a);
  } else {
    return nullptr;
  }
  auto set = b.Build();
  if (!set.Ok()) return nullptr;
  return std::make_shared<const common::netipx::IPSet>(std::move(*set));
}

// Flattens the rule tree: sub-rules at any depth add to the same four lists, and the logical mode
// is not read. Fields such as network are not collected, so a rule made only of those leaves the
// filter empty.
void Collect(const option::HeadlessRule& rule, CaptureFilter* out) {
  if (IsDefault(rule)) {
    const auto& d = rule.DefaultOptions;
    for (const auto& cidr : d.IPCIDR.Values()) {
      if (auto set = SetOf(cidr)) out->ip_sets.push_back(std::move(set));
    }
    for (const auto& n : d.ProcessName.Values()) out->process_names.push_back(n);
    for (const auto& p : d.ProcessPath.Values()) out->process_paths.push_back(p);
    for (const auto& p : d.ProcessPathRegex.Values()) {
      auto re = std::make_shared<const re2::RE2>(p, RE2::Quiet);
      if (re->ok()) out->path_patterns.push_back(std::move(re));
    }
  } else if (rule.Type == "logical") {
    for (const auto& sub : rule.LogicalOptions.Rules) Collect(sub, out);
  }
}

void SetDraftName(google::protobuf::Map<std::string, std::string>* name) { (*name)["en"] = "Draft"; }

}  // namespace

bool CaptureFilter::Empty() const {
  return process_names.empty() && process_paths.empty() && path_patterns.empty() && ip_sets.empty();
}

CaptureFilter CaptureFilterOf(const std::vector<option::HeadlessRule>& rules) {
  CaptureFilter out;
  for (const auto& r : rules) Collect(r, &out);
  return out;
}

Result<DraftIdentity> DraftCaptureProfile(std::string_view id, std::string_view rule, std::string_view carry,
                                          std::string_view node_group_id, std::string_view node_id) {
  (void)id;
  (void)rule;
  // Each draft gets the same fixed id whatever its own id is. That lets a new draft replace the
  // last one under one tag, and lets connections be closed by profile.
  const std::string tag(kDraftCapture);
  DraftIdentity who{std::make_shared<data::Profile>(), std::make_shared<data::ProfileState>(),
                    std::make_shared<data::Title>(), std::make_shared<data::TitleState>()};
  auto& p = *who.profile;
  p.set_id(tag);
  p.set_title_id(tag);
  SetDraftName(p.mutable_name());
  p.set_flags(data::PROFILE_PROXY | data::PROFILE_DESKTOP | data::PROFILE_WINDOWS);
  auto& s = *who.state;
  s.set_active(true);
  s.set_profileid(tag);
  s.set_titleid(tag);
  // The profile's route action and the state's mode are set together in each branch and must
  // agree. An empty carry means direct; "group" and "relay" need their own id and fail without it.
  if (carry.empty() || carry == "direct") {
    p.set_route_action("direct");
    s.set_mode(data::ROUTING_MODE_DIRECT);
  } else if (carry == "group") {
    if (node_group_id.empty()) return ex::New("pick a node group");
    p.set_route_action("route");
    p.add_node_group_ids(std::string(node_group_id));
    s.set_mode(data::ROUTING_MODE_GLOBAL);
  } else if (carry == "relay") {
    if (node_id.empty()) return ex::New("pick a relay");
    p.set_route_action("route");
    s.set_mode(data::ROUTING_MODE_NODE);
    s.set_node_id(std::string(node_id));
  } else {
    return ex::New("unknown carry: ", carry);
  }
  who.title->set_id(tag);
  who.title->set_enabled(true);
  SetDraftName(who.title->mutable_name());
  who.title_state->set_titleid(tag);
  who.title_state->set_active(true);
  return who;
}

Result<option::Rule> DraftCaptureRule(const std::vector<option::HeadlessRule>& rules, const DraftIdentity& who) {
  option::Rule rule;
  rule.Tag = std::string(kDraftCapture);
  rule.Order = kDraftCaptureOrder;
  rule.Type = "logical";
  auto& l = rule.LogicalOptions;
  // One matching top-level rule of the draft is enough. A rule that cannot be converted fails the
  // whole draft instead of being dropped.
  l.Mode = "or";
  for (const auto& h : rules) {
    auto r = h.ToRule();
    if (!r.Ok()) return r.Err();
    l.Rules.push_back(std::move(*r));
  }
  // These are the same for each carry; the difference between direct, group and relay lies in the
  // identity, which goes along as the rule's subject.
  l.Action = "find-node";
  l.RouteOptions.Outbound = "vrn";
  return rule;
}

Result<BuiltDraft> BuildDraftCapture(const adapter::DraftCapture& capture) {
  std::string_view text = capture.Rule;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  // The trimmed view serves only this blank check; the parser gets the full text, as JSON allows
  // white space around a value.
  if (text.empty()) return ex::New("write a rule to capture");
  option::PlainRuleSetCompat set;
  if (Error err = set.UnmarshalJSON(capture.Rule)) return ex::Cause(err, "the rule is not valid");
  if (set.Options.Rules.empty()) return ex::New("the rule has no rules");
  BuiltDraft out;
  out.filter = CaptureFilterOf(set.Options.Rules);
  // A rule with only "network":"tcp" parses but gives the packet filter nothing to select by, so
  // it is refused here.
  if (out.filter.Empty()) {
    return ex::New("the rule needs process_name, process_path, process_path_regex or ip_cidr to capture");
  }
  auto who = DraftCaptureProfile(capture.ID, capture.Rule, capture.Carry, capture.NodeGroupID, capture.NodeID);
  if (!who.Ok()) return who.Err();
  auto rule = DraftCaptureRule(set.Options.Rules, *who);
  if (!rule.Ok()) return rule.Err();
  out.rule = std::move(*rule);
  out.subject = {.Title = who->title, .TitleState = who->title_state, .Profile = who->profile, .ProfileState = who->state};
  return out;
}

// The object must be owned by a shared_ptr: MeasureDraftRelays calls shared_from_this, which
// throws without such an owner.
std::shared_ptr<DraftCaptures> DraftCaptures::New(Hooks hooks) {
  return std::shared_ptr<DraftCaptures>(new DraftCaptures(std::move(hooks)));
}

Error DraftCaptures::StartDraftCapture(const adapter::DraftCapture& capture) {
  auto running = std::make_shared<Running>();
  running->capture = capture;
  auto built = BuildDraftCapture(capture);
  if (!built.Ok()) return built.Err();
  running->filter = built->filter;
  std::shared_ptr<adapter::Rule> rule;
  // Without this hook rule stays null, and the router step below is skipped while the filter is
  // still set.
  if (hooks_.build_rule) {
    auto r = hooks_.build_rule(built->rule, built->subject);
    if (!r.Ok()) return ex::Cause(r.Err(), "draft capture rule");
    rule = *r;
  }
  {
    std::lock_guard lock(draft_mu_);
    const std::string tag(kDraftCapture);
    if (hooks_.set_filter_rule) hooks_.set_filter_rule(tag, running->filter);
    if (rule && hooks_.upsert_rule) {
      if (Error err = hooks_.upsert_rule(rule)) {
        // The driver must not capture for a rule the router does not have.
        if (draft_ && hooks_.set_filter_rule) {
          // draft_ still holds the previous draft here, since it is replaced only once the upsert
          // has succeeded.
          hooks_.set_filter_rule(tag, draft_->filter);
        } else if (!draft_ && hooks_.remove_filter_rule) {
          hooks_.remove_filter_rule(tag);
        }
        return err;
      }
    }
    draft_ = running;
    // Connections caught under an earlier draft end; new ones meet this rule.
    if (hooks_.close_by_profile) hooks_.close_by_profile(tag);
  }
  // Runs after the lock is released because it calls the node hooks: draft_mu_ is not recursive,
  // so a hook that came back into this class would deadlock. A measurement that cannot start is
  // only logged and does not fail the capture.
  MeasureDraftRelays(capture);
  return {};
}

// With no draft running no hook is called, so a second stop does nothing.
void DraftCaptures::StopDraftCapture() {
  std::lock_guard lock(draft_mu_);
  if (!draft_) return;
  draft_.reset();
  const std::string tag(kDraftCapture);
  // An error here is dropped so that the filter rule and the connections are still dealt with.
  // Connections are closed last, when the rules have been taken out, so that a program that
  // reconnects does not meet the draft again.
  if (hooks_.remove_rule) (void)hooks_.remove_rule(tag);
  if (hooks_.remove_filter_rule) hooks_.remove_filter_rule(tag);
  if (hooks_.close_by_profile) hooks_.close_by_profile(tag);
}

std::optional<adapter::DraftCapture> DraftCaptures::RunningDraftCapture() {
  std::lock_guard lock(draft_mu_);
  if (!draft_) return std::nullopt;
  return draft_->capture;
}

// A direct or unknown carry gives an empty list, and so does a relay id that is not among the
// nodes.
RefList<data::Node> DraftCaptures::DraftCaptureRelays(std::string_view carry, std::string_view node_group_id,
                                                 std::string_view node_id) {
  RefList<data::Node> out;
  if (!hooks_.nodes) return out;
  if (carry == "group") {
    for (const auto& [id, node] : hooks_.nodes()) {
      if (!node) continue;
      // Without a matching hook each non-null node counts as part of the group.
      if (!hooks_.matches_node_group || hooks_.matches_node_group(*node, node_group_id)) out.push_back(node);
    }
  } else if (carry == "relay") {
    // Kept in a local so that the iterator and end() belong to one map that outlives the lookup.
    auto nodes = hooks_.nodes();
    if (auto it = nodes.find(std::string(node_id)); it != nodes.end() && it->second) out.push_back(it->second);
  }
  return out;
}

// Counts all matching nodes; the cap on measurements does not apply here.
int64_t DraftCaptures::NodeGroupNodeCount(std::string_view node_group_id) {
  return static_cast<int64_t>(DraftCaptureRelays("group", node_group_id, "").size());
}

void DraftCaptures::MeasureDraftRelays(const adapter::DraftCapture& capture) {
  if (!hooks_.measure_relay) return;
  auto relays = DraftCaptureRelays(capture.Carry, capture.NodeGroupID, capture.NodeID);
  if (relays.size() > kDraftRelayMeasurements) relays.resize(kDraftRelayMeasurements);
  for (const auto& node : relays) {
    auto self = shared_from_this();
    std::string id = node->id();
    // Counted before the task starts: a quick task could otherwise subtract first, and Pending
    // would read -1. If the start fails the task body never runs, so the count is taken back
    // below.
    pending_.fetch_add(1);
    Error err = runtime::TryGo(
        [self, id] {
          self->hooks_.measure_relay(id, kDraftRelayLimit);
          self->pending_.fetch_sub(1);
        },
        {"draft-relay", runtime::kSmallStack});
    if (err) {
      pending_.fetch_sub(1);
      Log(hooks_, Level::kWarn, "measure draft relay " + id + ": " + err.Text());
    }
  }
}

}  // namespace velkor::coordinator::profiles
