// Download limits: rule states with token buckets, matched to apps once per
// tick; the packet path and ProfileDelay read them through atomic pointers
// inside a grace section, so replaced states are retired, not deleted.
#include <unordered_set>

#include "apptraffic/meter_internal.h"

namespace velkor::apptraffic {

namespace {

// Must fold case the same way as Lower in meter.cpp, since both make keys for links_.
std::string LowerName(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The exe rule of the key, else the deepest folder holding it.
RuleState* ChooseRule(const std::vector<RuleState*>& rules, const std::string& key) {
  RuleState* chosen = nullptr;
  for (RuleState* r : rules) {
    if (r->rule.Kind == "exe") {
      if (r->key == key) return r;
    } else if (r->rule.Kind == "folder") {
      // The separator check keeps c:\gam from claiming c:\games\other.exe; the length test comes
      // first so that the index is in range.
      bool inside = key.size() > r->key.size() && key.compare(0, r->key.size(), r->key) == 0 &&
                    key[r->key.size()] == '\\';
      // Both folders are prefixes of the same key, so the longer one is the deeper one.
      if (inside && (!chosen || r->key.size() > chosen->key.size())) chosen = r;
    }
  }
  return chosen;
}

// Skipping equal values spares the packet threads needless cache misses. The relaxed load is
// enough because callers hold mu_, which keeps writers apart; the release pairs with the readers'
// acquire.
template <class T>
void StoreIfChanged(std::atomic<T>& a, T v) {
  if (a.load(std::memory_order_relaxed) != v) a.store(v, std::memory_order_release);
}

}  // namespace

// Builds a fresh state for each accepted rule, points the readers at the new ones and only then
// retires the old. Among rules for the same profile or adapter the first wins.
void Meter::SetRules(const std::vector<adapter::AppLimitRule>& rules) {
  std::lock_guard lock(mu_);
  std::unordered_map<std::string, RuleState*> previous;
  for (RuleState* r : rules_) previous[r->rule.ID] = r;
  std::vector<RuleState*> old = std::move(rules_);
  rules_.clear();
  pc_ = nullptr;
  auto* caps = new ProfileCaps;
  std::unordered_map<std::string, RuleState*> adapters;
  for (const auto& rule : rules) {
    const std::string& kind = rule.Kind;
    std::string key;
    if (kind == "profile") {
      // No rate check here: an enabled profile rule with rate 0 exempts the profile from the
      // default cap.
      if (rule.Path.empty() || caps->own.count(rule.Path)) continue;
      key = rule.Path;
    } else {
      if (rule.Download <= 0) continue;
      if (kind == "exe" || kind == "folder") {
        if (rule.Path.empty()) continue;
        key = PathKey(rule.Path);
      } else if (kind == "adapter") {
        key = LowerName(rule.Path);
        if (rule.Path.empty() || adapters.count(key)) continue;
      } else if (kind == "pc") {
        if (pc_) continue;
        key = PathKey(rule.Path);
      } else if (kind == "high_traffic") {
        if (caps->def) continue;
        key = PathKey(rule.Path);
      } else {
        continue;
      }
    }
    auto* state = new RuleState;
    state->rule = rule;
    state->key = key;
    // The same ID shares its old bucket, so saving a rule again gives no fresh burst: with 150,000
    // tokens left, raising the rate to 2,000,000 still leaves 150,000. A new ID starts full.
    if (auto it = previous.find(rule.ID); it != previous.end()) {
      state->bucket = it->second->bucket;
      state->bucket->SetRate(rule.Download);
    } else {
      state->bucket = std::make_shared<Bucket>();
      state->bucket->SetRate(rule.Download);
      state->bucket->Fill();
    }
    if (kind == "adapter") {
      adapters[key] = state;
    } else if (kind == "profile") {
      caps->own[key] = state;
    } else if (kind == "high_traffic") {
      caps->def = state;
    } else if (kind == "pc") {
      pc_ = state;
    }
    rules_.push_back(state);
  }
  ProfileCaps* old_caps = profile_caps_.exchange(caps, std::memory_order_acq_rel);
  {
    std::lock_guard links(links_mu_);
    // Links without a rule in the new list are set to null here, before the old states they point
    // at are retired.
    for (auto& [name, link] : links_) {
      auto it = adapters.find(name);
      StoreIfChanged(link->rule, it == adapters.end() ? nullptr : it->second);
    }
    for (auto& [name, state] : adapters) {
      auto& slot = links_[name];
      if (slot) continue;
      slot = std::make_unique<apptraffic::Link>();
      slot->name = state->rule.Path;
      slot->rule.store(state, std::memory_order_release);
    }
  }
  // Must come before RetireRules, so that no app still points at a state about to be freed.
  ApplyRules();
  RetireRules(std::move(old), old_caps);
}

void Meter::RetireRules(std::vector<RuleState*> old, ProfileCaps* old_caps) {
  for (RuleState* r : old) retired_.Retire(r, [](void* p) { delete static_cast<RuleState*>(p); });
  if (old_caps) retired_.Retire(old_caps, [](void* p) { delete static_cast<ProfileCaps*>(p); });
}

void Meter::ActivateRules() {
  const bool gaming = gaming_.load();
  const int64_t now = UnixMillis(cfg_.Wall());
  for (RuleState* r : rules_) {
    const auto& rule = r->rule;
    // ExpiresAt of 0 or less means no end; otherwise the rule stops at that very millisecond.
    bool active = rule.Enabled && (rule.ExpiresAt <= 0 || now < rule.ExpiresAt) && (gaming || !rule.OnlyWhileGaming);
    StoreIfChanged(r->active, active);
  }
}

void Meter::ApplyRules() {
  ActivateRules();
  for (auto& [key, app] : apps_) {
    // An app that is not cappable gets null pointers below, which also clears rules it had before.
    bool cappable = !rules_.empty() && !(cfg_.Routed && cfg_.Routed(app->path));
    RuleState* rule = cappable ? ChooseRule(rules_, app->key) : nullptr;
    RuleState* pc = cappable ? pc_ : nullptr;
    StoreIfChanged(app->rule, rule);
    StoreIfChanged(app->pc, pc);
    StoreIfChanged(app->cappable, cappable);
  }
}

int64_t Meter::ProfileDelay(const std::string& profile_id, int64_t n) {
  grace::Section section;
  ProfileCaps* caps = profile_caps_.load(std::memory_order_acquire);
  if (!caps || n <= 0) return 0;
  // An enabled own rule settles the matter even when it gives no delay; a disabled one falls
  // through to the default.
  if (auto it = caps->own.find(profile_id); it != caps->own.end() && it->second->rule.Enabled) {
    RuleState* own = it->second;
    if (own->rule.Download <= 0 || !own->Acts()) return 0;
    // At 1,000,000 bytes a second a full bucket holds 250,000, so 300,000 bytes leave a debt of
    // 50,000 and a wait of 50 ms.
    return own->bucket->Delay(n, NowNanos());
  }
  RuleState* def = caps->def;
  if (!def || !def->Acts()) return 0;
  const int64_t cap = def->rule.Download;
  auto [bucket, found] = profile_buckets_.Load(profile_id);
  if (!found) {
    auto made = std::make_shared<Bucket>();
    made->SetRate(cap);
    made->Fill();
    bucket = profile_buckets_.LoadOrStore(profile_id, made).first;
  }
  if (bucket->RateNow() != cap) bucket->SetRate(cap);
  return bucket->Delay(n, NowNanos());
}

bool Meter::ProfileCapped(const std::string& profile_id) {
  grace::Section section;
  ProfileCaps* caps = profile_caps_.load(std::memory_order_acquire);
  if (!caps) return false;
  if (auto it = caps->own.find(profile_id); it != caps->own.end() && it->second->rule.Enabled) {
    return it->second->rule.Download > 0 && it->second->Acts();
  }
  return caps->def && caps->def->Acts();
}

// Reads rules_ directly under mu_ instead of the app pointers, so it also charges routed programs,
// whose pointers are null.
int64_t Meter::TunnelDelay(std::string_view program_path, int64_t n) {
  if (n <= 0) return 0;
  std::lock_guard lock(mu_);
  RuleState* rule = ChooseRule(rules_, PathKey(program_path));
  RuleState* pc = pc_;
  const int64_t now = NowNanos();
  int64_t wait = 0;
  if (rule && rule->Acts()) wait = std::max(wait, rule->bucket->Delay(n, now));
  // Both buckets are charged in full and the waits overlap: 50 ms for the exe and 2,344 ms for the
  // pc give 2,344 ms.
  if (pc && pc->Acts()) wait = std::max(wait, pc->bucket->Delay(n, now));
  return wait;
}

}  // namespace velkor::apptraffic
