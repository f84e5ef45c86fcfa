// The user's client settings as the coordinator keeps them: a record
// replaced whole on every update (never changed in place, so a record once
// handed out stays as it was), merged from the fields an update carries;
// beside them the protocol settings of the account and gaming priority.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator.h"
#include "common/logger/logger.h"
#include "coordinator/events.h"
#include "data/coordinator.h"

namespace velkor::option {
struct VelkorProtocol;
}

namespace velkor::coordinator {

using adapter::Ref;

// The construction defaults: route accuracy low (1), protocol TCP and UDP
// (0), IP dual stack (0), real-time optimisation on.
Ref<data::ClientSettings> DefaultClientSettings();

// A copy of stored (none: of nothing) on which every scalar field that
// update carries replaces the stored value, and each list named in
// list_keys (its JSON key, present in the update's text even when empty)
// replaces the stored list.
Ref<data::ClientSettings> MergeClientSettings(const data::ClientSettings* stored,
                                              const data::ClientSettings& update,
                                              const std::set<std::string>& list_keys);

// The list keys of a record without its JSON text: the lists it holds.
std::set<std::string> CarriedLists(const data::ClientSettings& update);

// Two protocol records are equal when both are absent or every field is
// absent in both or present in both with the same value.
bool SameProtocolSettings(const option::VelkorProtocol* a, const option::VelkorProtocol* b);
// The record's JSON, absent fields left out; "null" for none.
std::string ProtocolSettingsJSON(const option::VelkorProtocol* p);

// What follows a stored change of the client settings; each runs after the
// record is swapped in, none under the settings' lock.
struct SettingsHooks {
  // The usage statistics switch, on every update (off until allowed).
  std::function<void(bool on)> statistics;
  // An update that names the internet ping target.
  std::function<void(std::string target_id)> ping_target;
  // The configured default interface changed.
  std::function<void()> default_interface_changed;
  // The preferred transport changed: relay sessions re-plan (on a task).
  std::function<void()> transport_changed;
  // Whether an adapter reaches the internet over IPv6 (the request's IP).
  std::function<bool()> ipv6_internet;
  // The packet filter, when capture runs (its DNS hijack list).
  std::function<std::shared_ptr<adapter::PacketFilter>()> packet_filter;
};

// The client, protocol and gaming settings the coordinator holds.
class Settings : public adapter::ClientSettingsStore {
 public:
  Settings(std::shared_ptr<EventBus> events, std::shared_ptr<common::logger::Logger> logger, SettingsHooks hooks);

  void SetClientSettings(Ref<data::ClientSettings> update) override;
  // The update with the lists its JSON text carried (empty ones included).
  void SetClientSettingsWithLists(Ref<data::ClientSettings> update, const std::set<std::string>& list_keys);
  // The front end's JSON of a settings update; a bad text changes nothing.
  Error SetClientSettingsJSON(std::string_view text);
  // The front end's update goes by its text alone.
  Error ApplyClientSettings(Ref<data::ClientSettings>, std::string_view json) override {
    return SetClientSettingsJSON(json);
  }
  Ref<data::ClientSettings> GetClientSettings() override;
  bool ProxyDNSEnabled();
  // "remote-velkor" while DNS proxying is on, "remote-velkor-proxied" for a
  // process whose DNS the packet filter hijacks, else "".
  std::string DNSServerForMetadata(const adapter::InboundContext& metadata);
  bool RealtimeOptimizationEnabled();
  // The settings' route IP (dual stack without settings).
  int RouteIP();
  // An optimisation request of the settings' accuracy, protocol and IP (IPv4
  // when IPv6 is asked but no adapter reaches the internet over it).
  Ref<data::OptimizeRequest> NewOptimizeRequest(data::OptimizeSelection selection, std::vector<std::string> items);
  void SetProtocolSettings(Ref<option::VelkorProtocol> settings);
  Ref<option::VelkorProtocol> GetProtocolSettings();
  bool GamingPriority() { return gaming_priority_.load(); }
  void SetGamingPriority(bool on);

 private:
  void Log(common::logger::Level level, const std::string& text);

  std::shared_ptr<EventBus> events_;
  std::shared_ptr<common::logger::Logger> logger_;
  SettingsHooks hooks_;
  std::shared_mutex mu_;
  Ref<data::ClientSettings> client_;  // under mu_
  std::mutex protocol_mu_;
  Ref<option::VelkorProtocol> protocol_;  // under protocol_mu_
  std::atomic<bool> gaming_priority_{false};
  std::atomic<bool> ipv6_fallback_logged_{false};
};

}  // namespace velkor::coordinator
