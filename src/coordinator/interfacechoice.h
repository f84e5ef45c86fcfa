// The interface the coordinator and the relays use: the verified lists the
// interface probe writes (an interface reached the internet over IPv4, over
// IPv6), the internet-down marks the internet health writes, and from them
// and the configured and monitored defaults the default interface, its
// fallback record and the direct traffic's override.
//
// Locks: refresh_mu_ (one refresh at a time) before mu_, which guards the
// lists, the marks and the default; fallback_mu_ guards the fallback record.
// No hook runs under mu_.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapter/coordinator.h"
#include "adapter/router.h"
#include "common/control/interface.h"
#include "common/logger/logger.h"
#include "coordinator/events.h"
#include "coordinator/ifacereconcile.h"
#include "coordinator/internet/availability.h"
#include "coordinator/legs/adapters.h"
#include "coordinator/profiles.h"
#include "coordinator/settings.h"
#include "coordinator/stores.h"

namespace velkor::coordinator {

struct InterfaceChoiceHooks {
  // The network manager: interface finder and default-interface monitor;
  // none disables the choice (held weakly: it reaches back to the
  // coordinator through its outbounds).
  std::weak_ptr<adapter::NetworkManager> network;
  // The direct traffic's override (true when the stored one changed) and
  // whether the TUN adapter captures; none when the engine has neither.
  std::function<bool(std::string name)> set_default_interface_override;
  std::function<bool()> tun_capture;
  // The configured default interface; the client settings' when empty.
  std::function<std::string()> configured_default_interface;
  // The default interface changed from one name to another (either may be
  // empty): the link follows it.
  std::function<void(const std::string& from, const std::string& to)> default_moved;
};

class InterfaceChoice {
 public:
  InterfaceChoice(Settings& settings, legs::AdapterOrder& order, EventBus& events, ProfileRules& rules,
                  Catalog& catalog, std::shared_ptr<common::logger::Logger> logger, InterfaceChoiceHooks hooks);

  std::shared_ptr<adapter::NetworkManager> Network() { return hooks_.network.lock(); }

  // The verified lists (tests set them directly) and the internet-down marks.
  void SetAvailableInterfaces(std::vector<common::control::Interface> ipv4,
                              std::vector<common::control::Interface> ipv6);
  // Changes the lists under the lock (the probe's refresh and additions).
  template <class Fn>
  auto UpdateVerified(Fn&& fn) {
    std::lock_guard lock(mu_);
    internet::VerifiedLists lists{available_v4_, available_v6_};
    auto out = fn(lists);
    available_v4_ = std::move(lists.ipv4);
    available_v6_ = std::move(lists.ipv6);
    return out;
  }
  // Both lists, read at once.
  internet::VerifiedLists Lists();
  std::vector<common::control::Interface> Verified(bool ipv6);
  std::vector<std::string> VerifiedNames(bool ipv6);
  // The names of both lists, IPv4 first, an interface of both twice.
  std::vector<std::string> AllVerifiedNames();
  void SetInterfaceInternetDown(const std::string& name, bool down);
  void SetInternetDownSet(std::set<std::string, std::less<>> down);
  std::set<std::string, std::less<>> InternetDownSet();
  bool InterfaceInternetDown(const std::string& name);
  bool IsVerifiedInterface(const std::string& name);
  bool HasIPv6Internet();
  bool HasProbedInternet();
  // The verified interfaces, each once, IPv4 list first.
  std::vector<common::control::Interface> ProbedInterfaces();
  std::optional<common::control::Interface> InterfaceFromFinder(const std::string& name);
  bool InterfaceIsUsable(const std::string& name);
  std::optional<common::control::Interface> LookupUsableInterface(const std::string& name);

  // The names: configured (the settings' when no function is given),
  // the system's, wanted (configured, else the system's), monitored (the
  // system's when verified and up), first probed (in the adapter order),
  // preferred (configured when usable, monitored, first probed) and the
  // bind interface of the link (the default when verified and up, else as
  // the preferred).
  std::string ConfiguredDefaultInterfaceName();
  std::string SystemDefaultInterfaceName();
  std::string WantedDefaultInterfaceName();
  std::string MonitoredDefaultInterfaceName();
  std::string FirstProbedInterfaceName();
  std::string PreferredInterfaceName();
  std::string BindInterfaceName();
  // The interface names of the optimisation's progress record and of the
  // path pings.
  std::vector<std::string> OptimizeInterfaceNames();
  std::vector<std::string> PathPingInterfaceNames();

  // Names in the user's adapter order (the given order until it is set).
  std::vector<std::string> OrderedInterfaces(const std::vector<std::string>& names) {
    return order_.orderedInterfaces(names);
  }

  std::optional<common::control::Interface> DefaultInterface();
  // Sets the default interface (the monitor's report) without a refresh.
  void SetDefaultInterface(std::optional<common::control::Interface> iface);
  // Re-decides the default interface: the link, the direct override and
  // the fallback record follow. One at a time.
  void RefreshDefaultInterface() { RefreshDefaultInterfaceFrom(std::nullopt); }
  // The refresh, compared with the remembered default's name (the current
  // default when none is given).
  void RefreshDefaultInterfaceFrom(std::optional<std::string> remembered);
  adapter::DefaultInterfaceFallback DefaultInterfaceFallback();
  // The client settings changed from before (none at first) to after: a
  // different default interface re-decides the default.
  void ClientSettingsChanged(const data::ClientSettings* before, const data::ClientSettings& after);
  // Profile states naming interfaces that are no longer verified.
  ProfileInterfaceReconcile& Reconciling() { return reconcile_; }

 private:
  bool VerifiedLocked(const std::string& name) const;
  void UpdateDirectOverride(const std::string& name);
  void UpdateDefaultFallback(const std::string& in_use);
  void Log(common::logger::Level level, const std::string& text);

  Settings& settings_;
  legs::AdapterOrder& order_;
  EventBus& events_;
  std::shared_ptr<common::logger::Logger> logger_;
  InterfaceChoiceHooks hooks_;

  std::mutex refresh_mu_;  // one refresh of the default interface at a time, before mu_
  std::mutex mu_;
  std::vector<common::control::Interface> available_v4_, available_v6_;  // under mu_
  std::set<std::string, std::less<>> internet_down_;                    // under mu_
  std::optional<common::control::Interface> default_interface_;         // under refresh_mu_ and mu_
  std::mutex fallback_mu_;
  adapter::DefaultInterfaceFallback fallback_;  // under fallback_mu_
  ProfileInterfaceReconcile reconcile_;
};

}  // namespace velkor::coordinator
