/*
 * Turns the list of application rules into tunnels, router rules and packet-filter rules. Set
 * copies the saved configs and the ids in force under the store's mutex, then works on the copies
 * with the mutex released: it joins a tunnel and calls Upsert for each usable rule, and calls
 * Remove for ids that dropped out. The router tag and the tunnel user both derive from the rule
 * id, so removal needs nothing else. TunnelPacingWait stands apart and bounds the delay for one
 * chunk of traffic.
 */
#include "coordinator/dedicated/apptunnels.h"

#include <map>

#include "common/exceptions/exceptions.h"

namespace velkor::coordinator::dedicated {

namespace ex = common::exceptions;

std::string AppRuleTag(std::string_view rule_id) { return "wgapp-" + std::string(rule_id); }
std::string AppUser(std::string_view rule_id) { return std::string(kAppUserPrefix) + std::string(rule_id); }

std::string FolderPattern(std::string_view folder) {
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.remove_suffix(1);
  std::string out = "(?i)^";
  for (char c : folder) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  // Either separator: the folder's own programs and those of its subfolders.
  out += "[/\\\\]";
  return out;
}

AppTunnels::AppTunnels(WireGuardStoreState* store, WireGuardTunnels* tunnels, AppTunnelHost* host)
    : store_(store), tunnels_(tunnels), host_(host) {}

std::set<std::string> AppTunnels::InForce() {
  std::lock_guard lock(store_->Mutex());
  return in_force_;
}

void AppTunnels::Set(const std::vector<adapter::AppTunnelRule>& rules) {
  std::set<std::string> before;
  std::map<std::string, SavedWireGuard> configs;
  {
    std::lock_guard lock(store_->Mutex());
    before = in_force_;
    auto& s = store_->StoreLocked();
    if (s.Configs) {
      for (const auto& c : *s.Configs) configs[c.ID] = c;
    }
  }
  std::set<std::string> now;
  // The first usable "pc" rule wins. A later one is skipped and, if it was in force before,
  // removed below.
  bool pc_taken = false;
  for (const auto& r : rules) {
    auto cfg = configs.find(r.ConfigID);
    if (!r.Enabled || cfg == configs.end() || r.ID.empty()) continue;
    if (r.Kind == "pc") {
      if (pc_taken) continue;
      pc_taken = true;
    } else if (r.Kind == "exe" || r.Kind == "folder") {
      if (r.Path.empty()) continue;
    } else {
      continue;
    }
    std::string tag = tunnels_->Join(AppUser(r.ID), cfg->second);
    // A failed rule gives up its tunnel user at once and stays out of now; if it was in force
    // before, the loop below also removes its router rule.
    if (Error err = Upsert(tag, r.ID, r.Kind, r.Path)) {
      host_->LogError(ex::Cause(err, "dedicated IP rule ", r.ID).Text());
      tunnels_->Stop(AppUser(r.ID));
      continue;
    }
    now.insert(r.ID);
  }
  for (const auto& id : before) {
    if (!now.count(id)) Remove(id);
  }
  std::lock_guard lock(store_->Mutex());
  in_force_ = std::move(now);
}

Error AppTunnels::Upsert(const std::string& tunnel_tag, const std::string& id, const std::string& kind,
                         const std::string& path) {
  AppRouterRule rule;
  rule.tag = AppRuleTag(id);
  rule.outbound = tunnel_tag;
  if (kind == "exe") {
    rule.order = kAppRuleOrder;
    rule.process_paths = {path};
  } else if (kind == "folder") {
    rule.order = kAppRuleOrder;
    rule.process_pattern = FolderPattern(path);
  } else if (kind == "pc") {
    rule.order = kPCRuleOrder;
    rule.process_pattern = ".*";
  } else {
    return ex::New("unknown rule kind ", kind);
  }
  // The filter gets the rule before the router does; Remove undoes the two in reverse order.
  if (host_->HasPacketFilter()) host_->SetFilterRule(rule);
  return host_->UpsertRouterRule(rule);
}

void AppTunnels::Remove(const std::string& id) {
  std::string tag = AppRuleTag(id);
  host_->RemoveRouterRule(tag);
  if (host_->HasPacketFilter()) host_->RemoveFilterRule(tag);
  tunnels_->Stop(AppUser(id));
}

runtime::Duration TunnelPacingWait(std::string_view outbound_tag, std::string_view process_path, int64_t bytes,
                                   const std::function<runtime::Duration(std::string_view, int64_t)>& tunnel_delay) {
  if (!tunnel_delay || !outbound_tag.starts_with("wg-") || process_path.empty()) return {};
  runtime::Duration d = tunnel_delay(process_path, bytes);
  // Zero or negative means no wait; an answer of 5 s is cut to 2 s.
  if (d <= runtime::Duration::zero()) return {};
  return std::min(d, kMaxPacingWait);
}

}  // namespace velkor::coordinator::dedicated
