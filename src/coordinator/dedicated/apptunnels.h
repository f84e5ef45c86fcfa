// Application tunnel rules (one program, a folder, or the whole PC through a
// dedicated-IP tunnel) and the pacing of downloads through such tunnels.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/views.h"
#include "coordinator/dedicated/tunnels.h"
#include "runtime/clock.h"

namespace velkor::coordinator::dedicated {

inline constexpr uint32_t kAppRuleOrder = 3;
inline constexpr uint32_t kPCRuleOrder = 1u << 30;
inline constexpr runtime::Duration kMaxPacingWait = std::chrono::seconds(2);

std::string AppRuleTag(std::string_view rule_id);
std::string AppUser(std::string_view rule_id);
// Every program inside the folder or below it, letter case ignored.
std::string FolderPattern(std::string_view folder);

// One rule's router and packet-filter form.
struct AppRouterRule {
  std::string tag;
  uint32_t order = 0;
  std::vector<std::string> process_paths;  // kind "exe"
  std::string process_pattern;             // kinds "folder" and "pc"
  std::string outbound;
};

class AppTunnelHost {
 public:
  virtual ~AppTunnelHost() = default;
  virtual bool HasPacketFilter() = 0;
  virtual void SetFilterRule(const AppRouterRule& rule) = 0;
  virtual void RemoveFilterRule(const std::string& tag) = 0;
  virtual Error UpsertRouterRule(const AppRouterRule& rule) = 0;
  virtual void RemoveRouterRule(const std::string& tag) = 0;
  virtual void LogError(std::string_view text) = 0;
};

class AppTunnels {
 public:
  AppTunnels(WireGuardStoreState* store, WireGuardTunnels* tunnels, AppTunnelHost* host);
  void Set(const std::vector<adapter::AppTunnelRule>& rules);
  Error Upsert(const std::string& tunnel_tag, const std::string& id, const std::string& kind, const std::string& path);
  void Remove(const std::string& id);
  std::set<std::string> InForce();

 private:
  WireGuardStoreState* store_;
  WireGuardTunnels* tunnels_;
  AppTunnelHost* host_;
  std::set<std::string> in_force_;  // under the store's mutex
};

// The program tunnel limit's wait for a chunk, capped at 2 s; zero unless
// the outbound is a dedicated-IP tunnel and the program is known.
// tunnel_delay asks the meter (absent: no meter).
runtime::Duration TunnelPacingWait(std::string_view outbound_tag, std::string_view process_path, int64_t bytes,
                                   const std::function<runtime::Duration(std::string_view, int64_t)>& tunnel_delay);

}  // namespace velkor::coordinator::dedicated
