// The engine's packet filter service: the open driver handle and its static
// filter table, the profile rules saying which programs and destinations are
// captured (merged into flat, deduplicated lists that the packet path walks
// under the shared side of the rule lock), the adapter-change hooks run on
// the driver's adapter-list event, and the DNS-proxy switch.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/adapter.h"
#include "filterapi/driver/static_filters.h"
#include "filterapi/filterapi.h"
#include "filterapi/safe_event.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace velkor::adapter::filterapi {

namespace fa = ::velkor::filterapi;

// The base name is "svchost.exe", any case: the host of the DNS Client service.
bool isDNSClientService(std::string_view path);
// The text after the last slash or backslash (and after a volume name).
std::string_view BaseName(std::string_view path);

class PacketFilter final : public adapter::PacketFilter, public adapter::SimpleLifecycle {
 public:
  // Opens the driver, makes the static table (both caches on) and the
  // adapter-list event, starts the watcher and registers the event.
  static Result<std::shared_ptr<PacketFilter>> New(const runtime::Context& ctx);
  ~PacketFilter() override;

  Error Start() override { return {}; }
  // Wakes the watcher (which ends with the context), clears the driver's
  // static table and closes the handle. Always no error.
  Error Close() override;

  std::shared_ptr<fa::FilterApi> FilterApi() override { return api_; }
  std::shared_ptr<fa::driver::StaticFilters> StaticFilters() override { return staticFilters_; }

  void SetProfileRule(std::string id, std::vector<std::string> names, std::vector<std::string> paths,
                      std::vector<RegexPtr> regexes, std::vector<IPSetPtr> ip_sets, bool hijack_dns) override;
  void RemoveProfileRule(std::string_view id) override;
  void ReloadRules() override;
  bool Match(std::string_view path, const common::netip::Addr& destination) override;
  bool ShouldHijackDNS(std::string_view path) override;
  std::shared_ptr<const std::vector<std::string>> GetProcessName() override;
  std::shared_ptr<const std::vector<std::string>> GetProcessPath() override;
  std::shared_ptr<const std::vector<RegexPtr>> GetProcessPathRegex() override;
  std::shared_ptr<const std::vector<IPSetPtr>> GetIPSet() override;
  void SetProxyDNSRequests(bool on) override { proxyDNSRequests_.store(on); }
  bool ProxyDNSRequests() override { return proxyDNSRequests_.load(); }
  AdapterChangeHookHandle RegisterAdapterChangeHook(AdapterChangeHook hook) override;
  void UnregisterAdapterChangeHook(AdapterChangeHookHandle handle) override;
  void ClearAdapterChangeHooks() override;

  // The rule lock's operations.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  bool TryLock() { return mu_.try_lock(); }
  bool TryRLock() { return mu_.try_lock_shared(); }

  // Runs the hooks as an adapter-list change would (for tests and the
  // watcher).
  void TriggerHooks();

 private:
  struct ProfileRule {
    bool hijackDNS = false;
    std::vector<IPSetPtr> ipSet;
    std::vector<std::string> processName, processPath;
    std::vector<RegexPtr> processPathRegex;
  };
  // One rebuild's lists; never changed once published.
  struct Merged {
    std::shared_ptr<const std::vector<IPSetPtr>> ipSet = std::make_shared<std::vector<IPSetPtr>>();
    std::shared_ptr<const std::vector<std::string>> processName = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<const std::vector<std::string>> processPath = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<const std::vector<RegexPtr>> processPathRegex = std::make_shared<std::vector<RegexPtr>>();
    std::vector<std::string> hijackProcessName, hijackProcessPath;
    std::vector<RegexPtr> hijackProcessPathRegex;
    bool hijackAnyDNS = false;
  };

  PacketFilter() = default;
  void Watch();
  bool namesDNSClientService() const;  // under mu_

  mutable std::shared_mutex mu_;  // the rule lock: profileRules_ and merged_
  runtime::Context ctx_;
  std::shared_ptr<fa::FilterApi> api_;
  std::shared_ptr<fa::driver::StaticFilters> staticFilters_;
  fa::SafeEvent adapterEvent_;
  std::map<std::string, ProfileRule, std::less<>> profileRules_;
  Merged merged_;
  std::shared_mutex hookMutex_;
  std::vector<std::pair<AdapterChangeHookHandle, AdapterChangeHook>> adapterChangeHooks_;
  AdapterChangeHookHandle nextHook_ = 1;  // under hookMutex_
  std::atomic<bool> proxyDNSRequests_{false};
  runtime::Task watcher_;
  std::atomic<bool> closed_{false};
};

}  // namespace velkor::adapter::filterapi
