// Profile states to rules: each active profile of an enabled, active title
// becomes one router rule ("find-node", "direct" or "reject"), at most one
// DNS rule and one packet-filter profile rule, all tagged with the
// profile's id; an inactive one has them removed. Also the default state of
// a profile that has none, and the saving of changed states.
//
// One application per profile at a time (an apply lock per profile); a
// removal runs on a task of its own and does nothing when a newer
// application of the same profile came after it.
//
// Locks: mu_ guards the state maps and the per-profile records; a profile's
// apply lock is taken before mu_ and held across the rule updates. Sinks are
// called without mu_.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/coordinator.h"
#include "adapter/router.h"
#include "common/logger/logger.h"
#include "common/netipx/ipset.h"
#include "data/coordinator.h"
#include "option/rule.h"
#include "option/rule_dns.h"
#include "option/rule_set.h"
#include "runtime/context.h"

namespace velkor::coordinator {

using adapter::Ref;
using adapter::RefMap;

inline constexpr std::string_view kProxiedDNSServer = "remote-velkor-proxied";

// What the packet filter is told of a profile.
struct ProfileFilterRule {
  std::string profile_id;
  std::vector<std::string> process_names;
  std::vector<std::string> process_paths;
  std::vector<std::string> path_patterns;  // each compiles
  std::vector<common::netipx::IPSet> ip_sets;
  bool hijack_dns = false;
};

// The engine's side: the rule engine, the router, the DNS router and the
// packet filter (absent when set_filter_rule is empty).
struct ProfileSinks {
  // A find-node rule is built with the records it routes for.
  std::function<Result<std::shared_ptr<adapter::Rule>>(const option::Rule&, const adapter::FindNodeSubject&)>
      build_rule;
  std::function<Result<std::shared_ptr<adapter::DNSRule>>(const option::DNSRule&)> build_dns_rule;
  std::function<Error(std::shared_ptr<adapter::Rule>)> upsert_rule;
  std::function<Error(std::string_view tag)> remove_rule;
  std::function<Error(std::shared_ptr<adapter::DNSRule>)> upsert_dns_rule;
  std::function<Error(std::string_view tag)> remove_dns_rule;
  std::function<void(const ProfileFilterRule&)> set_filter_rule;
  std::function<void(const std::string& profile_id)> remove_filter_rule;
  // SAVE_PROFILE_STATE through the offline write queue.
  std::function<Error(const data::ProfileState&)> save_state;
  // Records a state as the user's own and gives the effective one (which
  // it stores here); without it the state is stored as it is.
  std::function<Ref<data::ProfileState>(Ref<data::ProfileState>)> set_own;
  // Drops the user's own state of a profile.
  std::function<void(const std::string& profile_id)> forget_own;
  // The user's own state of a profile, null for none.
  std::function<Ref<data::ProfileState>(std::string_view profile_id)> own_state;
  // The stores of the catalogue and of the title states.
  std::function<Ref<data::Profile>(std::string_view id)> profile;
  std::function<Ref<data::Title>(std::string_view id)> title;
  std::function<Ref<data::TitleState>(std::string_view id)> title_state;
  std::function<adapter::RefMap<data::Profile>()> profiles;
  // The profile a state is installed from (a local override takes the
  // server's place); profile when empty.
  std::function<Ref<data::Profile>(std::string_view id)> effective_profile;
  // The router's rules in ascending order; none when it offers no list.
  std::function<std::optional<std::vector<std::shared_ptr<adapter::Rule>>>()> router_rules;
  // The engine's packet filter, null without one.
  std::function<std::shared_ptr<adapter::PacketFilter>()> packet_filter;
  std::function<void(std::string_view event, std::any value)> emit;
  std::shared_ptr<common::logger::Logger> logger;
  // The dedicated-IP tunnel a profile's rule sends into (its tag, empty for
  // none), joining or leaving it as the profile's choice and route action
  // say; and the leave when the profile's rules go.
  std::function<std::string(const std::string& profile_id, const std::string& route_action)> wireguard_tunnel;
  std::function<void(const std::string& profile_id)> leave_wireguard;
  // A saved state's profile claims the dedicated-IP tunnel it uses.
  std::function<void(const std::string& profile_id)> claim_wireguard;
  // The connection trackers: every connection of a profile whose rules go,
  // and the program-matched ones of a profile not routed through a relay.
  std::function<void(const std::string& profile_id)> close_by_profile;
  std::function<void(const std::string& profile_id)> close_direct_by_profile;
  // The live relay sessions of a profile whose rules were installed.
  std::function<void(const std::string& profile_id)> notify_relay_profile_updated;
};

class ProfileRules : public adapter::ServerData, public std::enable_shared_from_this<ProfileRules> {
 public:
  static std::shared_ptr<ProfileRules> New(ProfileSinks sinks);

  Error ApplyProfileState(Ref<data::ProfileState> state) override;
  // Every stored state; failures are logged.
  Error ApplyAllProfileStates() override;
  Error SaveProfileState(Ref<data::ProfileState> state) override;
  Result<Ref<data::ProfileState>> CreateProfileStateIfNotExists(const Ref<data::Profile>& profile);
  // Makes sure every profile of the title has a state; new ones are
  // applied, and with reapply the existing ones too.
  void UpdateProfilesForTitle(const std::string& title_id, bool reapply);
  // The profile whose id is the rule tag, and its title (either may be null).
  std::pair<Ref<data::Profile>, Ref<data::Title>> FindProfileByRuleTag(std::string_view tag) override;
  // The removed profile's states and rules.
  void ForgetProfile(const std::string& profile_id);
  // Drops the stored state only; the rules stay until the next application.
  void ForgetProfileState(const std::string& profile_id);

  Ref<data::ProfileState> GetProfileState(std::string_view id) override;
  void StoreProfileState(Ref<data::ProfileState> state);
  RefMap<data::ProfileState> GetProfileStates();
  // Stores replacement in place of expected; false (nothing stored) when
  // the stored state is no longer expected. States are shared read-only:
  // a change is a changed copy swapped in.
  bool ReplaceProfileState(const Ref<data::ProfileState>& expected, Ref<data::ProfileState> replacement);
  // Removals still running (tests wait for them).
  int Pending() const { return pending_.load(); }

 private:
  explicit ProfileRules(ProfileSinks sinks) : sinks_(std::move(sinks)) {}
  struct Slot {
    std::mutex apply;          // one application of the profile at a time
    uint64_t generation = 0;   // under mu_: applications begun
  };
  std::shared_ptr<Slot> SlotOf(const std::string& id);
  Error Install(const data::ProfileState& state, const Ref<data::Profile>& profile, const Ref<data::Title>& title,
                const Ref<data::TitleState>& title_state);
  void Remove(const std::string& id);
  Ref<data::ProfileState> Own(Ref<data::ProfileState> state);
  void UpsertDNSRule(const data::Profile& profile, const option::PlainRuleSet& rules,
                     const ProfileFilterRule& processes);
  void Log(common::logger::Level level, const std::string& text);

  ProfileSinks sinks_;
  std::atomic<int> pending_{0};
  std::mutex mu_;
  std::map<std::string, Ref<data::ProfileState>, std::less<>> states_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

// The packet filter's data of one headless rule and its sub-rules: address
// sets of "ip_cidr", process names, paths and path patterns (entries that do
// not parse or compile are skipped).
void ExtractProcessData(const option::HeadlessRule& rule, ProfileFilterRule* out);
// The domain rule of the DNS rule: the entries of plain and "or" rules that
// are not inverted; none when there are none.
std::optional<option::DNSRule> DomainOnlyDNSRule(const std::vector<option::HeadlessRule>& rules);
// An address set of a prefix or of one address.
Result<common::netipx::IPSet> IPSetFromCIDR(std::string_view text);

}  // namespace velkor::coordinator
