/*
 * Turns a profile's stored state into router, DNS and packet-filter rules, or takes those rules
 * away, through the callbacks in sinks_. ApplyProfileState settles which state and title count,
 * then either installs under the profile's apply lock or queues a removal. Each application raises
 * the slot's generation, which is how a queued removal learns that it is out of date. The other
 * methods keep states_ in step with the user's own states and feed ApplyProfileState. mu_ is not
 * recursive and is released before a sink or another locking method is called.
 */
#include "coordinator/profiles.h"

#include <re2/re2.h>

#include "common/exceptions/exceptions.h"
#include "common/netip/addr.h"
#include "data/records.h"
#include "runtime/task.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;
using common::logger::Level;

namespace {

// An empty type counts as "default", so a rule written without one is still read.
bool IsDefault(const option::HeadlessRule& r) { return r.Type.empty() || r.Type == "default"; }

template <class T>
void Append(std::vector<T>* out, const json::badoption::Listable<T>& in) {
  out->insert(out->end(), in.Values().begin(), in.Values().end());
}

// Gathers domains into lists: 0 exact, 1 suffix, 2 keyword, 3 regex. Flattening holds only where
// one match is enough, so "and" groups and inverted rules are dropped with all they contain: or{A,
// and{B, C}} gives A's domains alone. out is only handed down, never written.
void CollectDomains(const option::HeadlessRule& r, option::RawDefaultDNSRule* out, std::vector<std::string> lists[4]) {
  if (IsDefault(r)) {
    if (r.DefaultOptions.Invert) return;
    Append(&lists[0], r.DefaultOptions.Domain);
    Append(&lists[1], r.DefaultOptions.DomainSuffix);
    Append(&lists[2], r.DefaultOptions.DomainKeyword);
    Append(&lists[3], r.DefaultOptions.DomainRegex);
  } else if (r.Type == "logical" && r.LogicalOptions.Mode == "or" && !r.LogicalOptions.Invert) {
    for (const auto& sub : r.LogicalOptions.Rules) CollectDomains(sub, out, lists);
  }
}

}  // namespace

Result<common::netipx::IPSet> IPSetFromCIDR(std::string_view text) {
  common::netipx::IPSetBuilder b;
  if (auto p = common::netip::ParsePrefix(text); p.Ok()) {
    b.AddPrefix(*p);
  } else {
    auto a = common::netip::ParseAddr(text);
    if (!a.Ok()) return a.Err();
    b.Add(*a);
  }
  return b.Build();
}

// Appends to out, so calls for several rules add up. It goes into logical groups of whatever mode,
// where CollectDomains enters only "or" groups that are not inverted.
void ExtractProcessData(const option::HeadlessRule& rule, ProfileFilterRule* out) {
  if (IsDefault(rule)) {
    const auto& d = rule.DefaultOptions;
    for (const auto& cidr : d.IPCIDR.Values()) {
      if (auto set = IPSetFromCIDR(cidr); set.Ok()) out->ip_sets.push_back(std::move(*set));
    }
    Append(&out->process_names, d.ProcessName);
    Append(&out->process_paths, d.ProcessPath);
    for (const auto& p : d.ProcessPathRegex.Values()) {
      // Compiled only as a test, since the pattern's text is what is kept. Quiet stops RE2 from
      // logging a pattern that fails.
      RE2 re(p, RE2::Quiet);
      if (re.ok()) out->path_patterns.push_back(p);
    }
  } else if (rule.Type == "logical") {
    for (const auto& sub : rule.LogicalOptions.Rules) ExtractProcessData(sub, out);
  }
}

std::optional<option::DNSRule> DomainOnlyDNSRule(const std::vector<option::HeadlessRule>& rules) {
  std::vector<std::string> lists[4];
  option::RawDefaultDNSRule unused;
  for (const auto& r : rules) CollectDomains(r, &unused, lists);
  // No value, rather than a rule with no conditions, lets UpsertDNSRule see that there is nothing
  // to match.
  if (lists[0].empty() && lists[1].empty() && lists[2].empty() && lists[3].empty()) return std::nullopt;
  option::DNSRule d;
  d.Type = "default";
  if (!lists[0].empty()) d.DefaultOptions.Domain = lists[0];
  if (!lists[1].empty()) d.DefaultOptions.DomainSuffix = lists[1];
  if (!lists[2].empty()) d.DefaultOptions.DomainKeyword = lists[2];
  if (!lists[3].empty()) d.DefaultOptions.DomainRegex = lists[3];
  return d;
}

std::shared_ptr<ProfileRules> ProfileRules::New(ProfileSinks sinks) {
  // The constructor is private, which rules out make_shared. The object must be held by a
  // shared_ptr because ApplyProfileState calls shared_from_this.
  return std::shared_ptr<ProfileRules>(new ProfileRules(std::move(sinks)));
}

void ProfileRules::Log(Level level, const std::string& text) {
  if (sinks_.logger) sinks_.logger->Log(level, text);
}

// Finds or creates the profile's slot. Slots are not erased, even by ForgetProfile, so a removal
// still queued compares its number with the same counter. Takes mu_, so call it without holding
// that lock.
std::shared_ptr<ProfileRules::Slot> ProfileRules::SlotOf(const std::string& id) {
  std::lock_guard lock(mu_);
  auto& s = slots_[id];
  if (!s) s = std::make_shared<Slot>();
  return s;
}

Ref<data::ProfileState> ProfileRules::GetProfileState(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = states_.find(id);
  return it == states_.end() ? nullptr : it->second;
}

void ProfileRules::StoreProfileState(Ref<data::ProfileState> state) {
  if (!state) return;
  std::lock_guard lock(mu_);
  states_[state->profileid()] = std::move(state);
}

RefMap<data::ProfileState> ProfileRules::GetProfileStates() {
  std::lock_guard lock(mu_);
  // A copy, so the caller can walk it without the lock and without seeing later changes.
  return RefMap<data::ProfileState>(states_.begin(), states_.end());
}

bool ProfileRules::ReplaceProfileState(const Ref<data::ProfileState>& expected, Ref<data::ProfileState> replacement) {
  if (!expected || !replacement) return false;
  std::lock_guard lock(mu_);
  auto it = states_.find(expected->profileid());
  // Compares pointers, not contents. If two callers both read S1 and the first swaps in S2, the
  // second gets false and must read again before retrying.
  if (it == states_.end() || it->second != expected) return false;
  it->second = std::move(replacement);
  return true;
}

Error ProfileRules::ApplyProfileState(Ref<data::ProfileState> state) {
  if (!state) return ex::New("profile state is nil");
  // The stored state wins over the one passed in, so a caller with an older copy still applies the
  // latest. The argument counts only when nothing is stored.
  if (auto stored = GetProfileState(state->profileid())) state = stored;
  // Title correction: a state filed under another title than its profile's
  // moves to the profile's own title, as the user's own state does (with
  // the title's settings merged in again), so the next application finds it
  // there.
  auto profile = sinks_.profile ? sinks_.profile(state->profileid()) : nullptr;
  if (profile && !profile->title_id().empty() && profile->title_id() != state->titleid()) {
    Ref<data::ProfileState> own = sinks_.own_state ? sinks_.own_state(state->profileid()) : nullptr;
    Ref<data::ProfileState> moved = sinks_.set_own ? sinks_.set_own(own ? own : state) : nullptr;
    // With the state under title A and the profile under B, a result already under B is used as it
    // is. A null result or one still under A is copied, retitled to B and stored; the copy is
    // needed because states are shared read-only.
    if (!moved || moved->titleid() != profile->title_id()) {
      auto copy = std::make_shared<data::ProfileState>(moved ? *moved : *state);
      copy->set_titleid(profile->title_id());
      StoreProfileState(copy);
      moved = std::move(copy);
    }
    state = std::move(moved);
  }
  // Looked up after the correction, so these are the records of the corrected title. A missing
  // record returns before the generation is raised, leaving queued removals valid.
  auto title = sinks_.title ? sinks_.title(state->titleid()) : nullptr;
  if (!title) return ex::New("title not found: ", state->titleid());
  if (!profile) return ex::New("profile not found: ", state->profileid());
  auto title_state = sinks_.title_state ? sinks_.title_state(state->titleid()) : nullptr;
  if (!title_state) return ex::New("title state not found: ", state->titleid());

  auto slot = SlotOf(state->profileid());
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    // Raised before waiting for the apply lock, so a removal queued earlier sees the newer
    // application even while that one is still waiting.
    generation = ++slot->generation;
  }
  // All three switches must be on; if one is off, the rules are removed.
  if (title->enabled() && title_state->active() && state->active()) {
    auto effective = sinks_.effective_profile ? sinks_.effective_profile(state->profileid()) : nullptr;
    const Ref<data::Profile>& installed = effective ? effective : profile;
    std::lock_guard apply(slot->apply);
    Error err = Install(*state, installed, title, title_state);
    // Judged by the installed profile, which may be the local override. The connections are closed
    // even if Install failed, while the relay sessions are told only on success.
    if (installed->route_action() != "route" && sinks_.close_direct_by_profile) {
      sinks_.close_direct_by_profile(installed->id());
    }
    if (!err && sinks_.notify_relay_profile_updated) sinks_.notify_relay_profile_updated(state->profileid());
    return err;
  }
  // The removal runs on its own task; a newer application of the profile,
  // begun before it got its turn, makes it moot.
  std::string id = state->profileid();
  auto self = shared_from_this();
  // Counted before the task starts, so Pending() cannot read zero while a removal is about to run.
  pending_.fetch_add(1);
  Error err = runtime::TryGo(
      [self, slot, id, generation] {
        {
          // The apply lock is taken first, then mu_ just for the comparison. A removal queued as
          // generation 3 does nothing if an application has since made it 4. The block ends before
          // the count drops, so the lock is already free by then.
          std::lock_guard apply(slot->apply);
          bool current;
          {
            std::lock_guard lock(self->mu_);
            current = slot->generation == generation;
          }
          if (current) self->Remove(id);
        }
        self->pending_.fetch_sub(1);
      },
      {"profile-rule-removal", runtime::kSmallStack});
  // If no task can be started, the count is taken back and the removal runs on the caller's
  // thread.
  if (err) {
    pending_.fetch_sub(1);
    std::lock_guard apply(slot->apply);
    Remove(id);
  }
  return {};
}

// The caller holds the profile's apply lock. Errors are dropped so that one failing step does not
// stop the rest. Connections are closed last, once the removal of the rules has been asked for.
void ProfileRules::Remove(const std::string& id) {
  if (sinks_.remove_rule) (void)sinks_.remove_rule(id);
  if (sinks_.remove_dns_rule) (void)sinks_.remove_dns_rule(id);
  if (sinks_.remove_filter_rule) sinks_.remove_filter_rule(id);
  if (sinks_.leave_wireguard) sinks_.leave_wireguard(id);
  if (sinks_.close_by_profile) sinks_.close_by_profile(id);
}

// Runs under the profile's apply lock. An empty or unparsable rule returns before a sink is
// called, so whatever was installed earlier stays as it was.
Error ProfileRules::Install(const data::ProfileState& state, const Ref<data::Profile>& profile,
                            const Ref<data::Title>& title, const Ref<data::TitleState>& title_state) {
  const std::string& id = profile->id();
  const std::string& action = profile->route_action();
  if (profile->rule().empty()) return ex::New("profile rule is empty: ", id);
  option::PlainRuleSetCompat set;
  if (Error err = set.UnmarshalJSON(profile->rule())) return ex::Cause(err, "parse rule binary");

  ProfileFilterRule data;
  data.profile_id = id;
  data.hijack_dns = (profile->flags() & data::PROFILE_HIJACK_DNS) != 0;
  for (const auto& r : set.Options.Rules) ExtractProcessData(r, &data);
  if (sinks_.set_filter_rule) sinks_.set_filter_rule(data);

  // "block" is tested first, so it gets no DNS rule even with the hijack flag. With the flag,
  // processes and domains both count; without it, "route" gets a rule from domains alone, because
  // the empty none adds no process conditions, and other actions get none.
  if (action == "block") {
    if (sinks_.remove_dns_rule) (void)sinks_.remove_dns_rule(id);
  } else if (data.hijack_dns) {
    UpsertDNSRule(*profile, set.Options, data);
  } else if (action != "route") {
    if (sinks_.remove_dns_rule) (void)sinks_.remove_dns_rule(id);
  } else {
    ProfileFilterRule none;
    UpsertDNSRule(*profile, set.Options, none);
  }

  option::Rule rule;
  // The profile's id as tag is what remove_rule and FindProfileByRuleTag rely on to find this rule
  // again.
  rule.Tag = id;
  rule.Order = profile->order();
  rule.Type = "logical";
  auto& l = rule.LogicalOptions;
  l.Mode = "or";
  for (const auto& h : set.Options.Rules) {
    auto r = h.ToRule();
    if (!r.Ok()) return ex::Cause(r.Err(), "create new rule for profile: ", id);
    l.Rules.push_back(std::move(*r));
  }
  // Every action except "block" becomes "find-node"; the route action itself still reaches the
  // rule through the subject's profile.
  l.Action = action == "block" ? "reject" : "find-node";
  l.RouteOptions.Outbound = "vrn";
  if (state.has_default_interface()) l.DirectOptions.BindInterface = state.default_interface();
  if (data.hijack_dns) l.ResolveOptions.Server = std::string(kProxiedDNSServer);
  // The builder gets copies, so nothing it does with them can touch the shared records.
  adapter::FindNodeSubject subject{.Title = std::make_shared<data::Title>(*title),
                                   .TitleState = std::make_shared<data::TitleState>(*title_state),
                                   .Profile = std::make_shared<data::Profile>(*profile),
                                   .ProfileState = std::make_shared<data::ProfileState>(state)};
  if (sinks_.wireguard_tunnel) l.FindNodeOptions.Tunnel = sinks_.wireguard_tunnel(id, action);

  if (!sinks_.build_rule) return {};
  auto built = sinks_.build_rule(rule, subject);
  if (!built.Ok()) {
    // Told apart by its exact text, so a reworded or wrapped message would be returned as an error
    // instead of clearing the rule.
    if (built.Err().Text() != "missing conditions") {
      return ex::Cause(built.Err(), "create new rule for profile: ", id);
    }
    // A rule set that matches nothing must not leave the rule of an earlier
    // application in force.
    Log(Level::kError, "failed to create new rule for profile: " + id);
    if (sinks_.remove_rule) (void)sinks_.remove_rule(id);
    return {};
  }
  if (sinks_.upsert_rule) {
    if (Error err = sinks_.upsert_rule(*built)) Log(Level::kError, "failed to upsert rule: " + err.Text());
  }
  return {};
}

// Puts each kind of condition in a sub-rule of its own under one "or", so a match on one is
// enough: one process name list and one domain list give two sub-rules.
void ProfileRules::UpsertDNSRule(const data::Profile& profile, const option::PlainRuleSet& rules,
                                 const ProfileFilterRule& processes) {
  const std::string& id = profile.id();
  std::vector<option::DNSRule> subs;
  // field is a pointer to a member of the DNS options, which lets one lambda fill three different
  // lists. Empty lists add no sub-rule.
  auto process_rule = [&](auto field, const std::vector<std::string>& values) {
    if (values.empty()) return;
    option::DNSRule d;
    d.Type = "default";
    d.DefaultOptions.*field = values;
    subs.push_back(std::move(d));
  };
  process_rule(&option::RawDefaultDNSRule::ProcessName, processes.process_names);
  process_rule(&option::RawDefaultDNSRule::ProcessPath, processes.process_paths);
  process_rule(&option::RawDefaultDNSRule::ProcessPathRegex, processes.path_patterns);
  if (auto domains = DomainOnlyDNSRule(rules.Rules)) subs.push_back(std::move(*domains));
  if (subs.empty()) {
    // Nothing to match: no DNS rule, and none left from before.
    if (sinks_.remove_dns_rule) (void)sinks_.remove_dns_rule(id);
    return;
  }
  option::DNSRule rule;
  rule.Tag = id;
  rule.Order = profile.order();
  rule.Type = "logical";
  rule.LogicalOptions.Mode = "or";
  rule.LogicalOptions.Rules = std::move(subs);
  rule.LogicalOptions.Action = "route";
  rule.LogicalOptions.RouteOptions.Server = std::string(kProxiedDNSServer);
  if (!sinks_.build_dns_rule) return;
  auto built = sinks_.build_dns_rule(rule);
  if (!built.Ok()) {
    if (built.Err().Text() != "missing conditions") {
      Log(Level::kError, "create DNS rule for profile " + id + ": " + built.Err().Text());
    }
    return;
  }
  if (sinks_.upsert_dns_rule) {
    if (Error err = sinks_.upsert_dns_rule(*built)) {
      Log(Level::kError, "upsert DNS rule for profile " + id + ": " + err.Text());
    }
  }
}

Error ProfileRules::ApplyAllProfileStates() {
  std::vector<Ref<data::ProfileState>> all;
  {
    // Copied out first because ApplyProfileState locks mu_ itself and would deadlock inside this
    // loop.
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : states_) all.push_back(s);
  }
  for (const auto& s : all) {
    if (Error err = ApplyProfileState(s)) {
      Log(Level::kError, "reapply profile state " + s->profileid() + ": " + err.Text());
    }
  }
  return {};
}

// With set_own the sink does the storing and may return a state that differs from the one given,
// so callers should go on with the result.
Ref<data::ProfileState> ProfileRules::Own(Ref<data::ProfileState> state) {
  if (sinks_.set_own) return sinks_.set_own(std::move(state));
  StoreProfileState(state);
  return state;
}

// Records and saves the state but installs no rules; that takes a separate ApplyProfileState. What
// is saved is the state passed in, not the effective one from Own.
Error ProfileRules::SaveProfileState(Ref<data::ProfileState> state) {
  if (!state) return ex::New("profile state is nil");
  (void)Own(state);
  if (sinks_.claim_wireguard) sinks_.claim_wireguard(state->profileid());
  return sinks_.save_state ? sinks_.save_state(*state) : Error{};
}

// Returns the stored state if there is one; otherwise builds a default whose active switch comes
// from the profile's PROFILE_DEFAULT_ENABLED flag. profile must not be null.
Result<Ref<data::ProfileState>> ProfileRules::CreateProfileStateIfNotExists(const Ref<data::Profile>& profile) {
  if (auto s = GetProfileState(profile->id())) return s;
  if (!sinks_.title_state || !sinks_.title_state(profile->title_id())) {
    return ex::New("title state not found: ", profile->title_id());
  }
  auto s = std::make_shared<data::ProfileState>();
  s->set_active((profile->flags() & data::PROFILE_DEFAULT_ENABLED) != 0);
  s->set_titleid(profile->title_id());
  s->set_profileid(profile->id());
  auto effective = Own(s);
  if (sinks_.save_state) {
    // The state was recorded before this save, so a failure undoes both records, and the next call
    // starts afresh instead of finding a state that was never saved.
    if (Error err = sinks_.save_state(*s)) {
      {
        std::lock_guard lock(mu_);
        states_.erase(profile->id());
      }
      if (sinks_.forget_own) sinks_.forget_own(profile->id());
      return err;
    }
  }
  return effective;
}

// A failure is logged and the loop goes on with the next profile. Existing states are left alone
// unless reapply is set.
void ProfileRules::UpdateProfilesForTitle(const std::string& title_id, bool reapply) {
  if (!sinks_.profiles) return;
  std::vector<Ref<data::ProfileState>> created_states;
  for (const auto& [id, profile] : sinks_.profiles()) {
    if (profile->title_id() != title_id) continue;
    auto existing = GetProfileState(id);
    if (!existing) {
      auto created = CreateProfileStateIfNotExists(profile);
      if (!created.Ok()) {
        Log(Level::kError, ex::Cause(created.Err(), "create profile state").Text());
        continue;
      }
      if (Error err = ApplyProfileState(*created)) {
        Log(Level::kError, ex::Cause(err, "apply profile state").Text());
      }
      // Reached even when applying failed, since the state exists all the same. The new states go
      // out together in one event after the loop.
      created_states.push_back(*created);
    } else if (reapply) {
      if (Error err = ApplyProfileState(existing)) {
        Log(Level::kError, ex::Cause(err, "apply profile state").Text());
      }
    }
  }
  if (!created_states.empty() && sinks_.emit) sinks_.emit("profile_states", created_states);
}

std::pair<Ref<data::Profile>, Ref<data::Title>> ProfileRules::FindProfileByRuleTag(std::string_view tag) {
  auto profile = sinks_.profile ? sinks_.profile(tag) : nullptr;
  if (!profile) return {nullptr, nullptr};
  return {profile, sinks_.title ? sinks_.title(profile->title_id()) : nullptr};
}

void ProfileRules::ForgetProfileState(const std::string& profile_id) {
  std::lock_guard lock(mu_);
  states_.erase(profile_id);
}

// Raises the generation and erases the states first, then waits for the apply lock. An
// installation already under way thus finishes before Remove takes its rules away. mu_ is released
// before that wait, because the apply lock comes first in the lock order.
void ProfileRules::ForgetProfile(const std::string& profile_id) {
  auto slot = SlotOf(profile_id);
  {
    std::lock_guard lock(mu_);
    ++slot->generation;  // removals still queued for it are moot
    states_.erase(profile_id);
  }
  if (sinks_.forget_own) sinks_.forget_own(profile_id);
  std::lock_guard apply(slot->apply);
  Remove(profile_id);
}

}  // namespace velkor::coordinator
