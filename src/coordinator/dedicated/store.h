// Saved WireGuard configurations and each profile's choice ("wireguard.json"),
// and the front end's edits of them.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/views.h"
#include "common/exceptions/error.h"
#include "json/json.h"

namespace velkor::coordinator::dedicated {

struct SavedWireGuard {
  std::string ID;
  std::string Name;
  std::string Config;  // exactly as the user gave it
  std::string IP;
  std::string Country;
  std::string City;
  bool Located = false;
  std::string EndpointIP;
};
void JSONDescribe(json::Record<SavedWireGuard>& r);

struct ProfileWireGuardOn {
  bool Enabled = false;
  std::string Selected;
};
void JSONDescribe(json::Record<ProfileWireGuardOn>& r);

struct WireGuardStore {
  std::optional<std::vector<SavedWireGuard>> Configs;  // null until one is saved
  std::optional<std::map<std::string, ProfileWireGuardOn>> Profiles;
};
void JSONDescribe(json::Record<WireGuardStore>& r);

// "<config folder>/velkor/wireguard.json"; empty without a config folder.
std::string WireGuardPath();

// 16 lowercase hex digits from 8 bytes of the system's secure random source.
std::string NewWireGuardID();

// Add's display name: trimmed, a ".conf" ending dropped, the host when empty.
std::string WireGuardDisplayName(std::string_view given, std::string_view host);

// What the store's edits need of the coordinator; every call is made with
// the store's mutex released.
class StoreHost {
 public:
  virtual ~StoreHost() = default;
  virtual bool ProfileKnown(std::string_view profile_id) = 0;
  // Applies the profile's state again (rebuilds its rule, joins or leaves its tunnel).
  virtual void ReapplyProfile(std::string_view profile_id) = 0;
  // Number of UDP connections closed.
  virtual int CloseProfileUDP(std::string_view profile_id) = 0;
  virtual void ClaimWireGuardOwner(std::string_view profile_id) = 0;
  virtual void StopProfileWireGuard(std::string_view user_id) = 0;
  struct Server {
    std::string address;
    std::string country;
  };
  // Resolves the WireGuard server's host within 5 s; empty on failure.
  virtual Server WireGuardServer(std::string_view host) = 0;
  virtual void LogInfo(std::string_view text) = 0;
};

class WireGuardStoreState {
 public:
  // path: the store file, empty for none (saving then fails).
  WireGuardStoreState(StoreHost* host, std::string path);

  // The one WireGuard mutex: the store, the running tunnels and the
  // application rules share it.
  std::mutex& Mutex() { return mu_; }
  WireGuardStore& StoreLocked();
  Error SaveLocked();
  std::optional<SavedWireGuard> FindLocked(std::string_view config_id);

  std::optional<SavedWireGuard> Selected(std::string_view profile_id);
  adapter::ProfileWireGuard List(std::string_view profile_id);
  Result<adapter::ProfileWireGuard> Add(std::string_view profile_id, std::string_view name, std::string_view config);
  Error Select(std::string_view profile_id, std::string_view config_id);
  Error SetEnabled(std::string_view profile_id, bool on);
  Error Remove(std::string_view config_id);
  void ForgetProfile(std::string_view profile_id);

  // The common edit: change runs under the mutex; on its failure the store is
  // put back as it was.
  Error Update(const std::vector<std::string>& profiles, const std::function<Error(WireGuardStore&)>& change,
               std::string_view claim);

 private:
  StoreHost* host_;
  std::string path_;
  std::mutex mu_;
  bool loaded_ = false;
  WireGuardStore store_;
};

}  // namespace velkor::coordinator::dedicated
