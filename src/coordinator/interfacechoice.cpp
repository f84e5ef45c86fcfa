/*
 * Decides which network interface is the default, from the verified IPv4 and IPv6 lists, the
 * internet-down marks, the configured name and the system monitor's default. A refresh picks a
 * preferred name, resolves it through the finder, stores the result, then hands its name to the
 * move hook, the direct traffic's override and the fallback record. The lists, the marks and the
 * default share mu_, which is not recursive, so a method must release it before calling another
 * that locks it. VerifiedLocked is the exception: its caller already holds mu_.
 */
#include "coordinator/interfacechoice.h"

#include <algorithm>

#include "common/exceptions/exceptions.h"
#include "coordinator/optimize/progress.h"
#include "data/records.h"
#include "tun/monitor/monitor.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;
using common::logger::Level;

// The reconciler gets a reference to this object while it is still being built. That works because
// its constructor only stores the reference and calls nothing.
InterfaceChoice::InterfaceChoice(Settings& settings, legs::AdapterOrder& order, EventBus& events, ProfileRules& rules,
                                 Catalog& catalog, std::shared_ptr<common::logger::Logger> logger,
                                 InterfaceChoiceHooks hooks)
    : settings_(settings),
      order_(order),
      events_(events),
      logger_(std::move(logger)),
      hooks_(std::move(hooks)),
      reconcile_(*this, rules, catalog) {}

void InterfaceChoice::Log(common::logger::Level level, const std::string& text) {
  if (logger_) logger_->Log(level, text);
}

internet::VerifiedLists InterfaceChoice::Lists() {
  std::lock_guard lock(mu_);
  return {available_v4_, available_v6_};
}

std::vector<std::string> InterfaceChoice::AllVerifiedNames() {
  std::vector<std::string> names;
  std::lock_guard lock(mu_);
  for (const auto* list : {&available_v4_, &available_v6_}) {
    for (const auto& i : *list) names.push_back(i.Name);
  }
  return names;
}

std::vector<common::control::Interface> InterfaceChoice::Verified(bool ipv6) {
  std::lock_guard lock(mu_);
  return ipv6 ? available_v6_ : available_v4_;
}

std::vector<std::string> InterfaceChoice::VerifiedNames(bool ipv6) {
  std::vector<std::string> names;
  std::lock_guard lock(mu_);
  for (const auto& i : ipv6 ? available_v6_ : available_v4_) names.push_back(i.Name);
  return names;
}

// Replaces the whole set: a name marked before and absent from the new set loses its mark.
void InterfaceChoice::SetInternetDownSet(std::set<std::string, std::less<>> down) {
  std::lock_guard lock(mu_);
  internet_down_ = std::move(down);
}

std::set<std::string, std::less<>> InterfaceChoice::InternetDownSet() {
  std::lock_guard lock(mu_);
  return internet_down_;
}

bool InterfaceChoice::HasProbedInternet() {
  std::lock_guard lock(mu_);
  return !available_v4_.empty() || !available_v6_.empty();
}


namespace {

bool Usable(const common::control::Interface& i) {
  return (i.Flags & common::control::kFlagRunning) && !(i.Flags & common::control::kFlagLoopback);
}

}  // namespace

// Both lists change under one lock, so no reader pairs a new IPv4 list with an old IPv6 one. The
// marks and the stored default stay as they are until a refresh runs.
void InterfaceChoice::SetAvailableInterfaces(std::vector<common::control::Interface> ipv4,
                                         std::vector<common::control::Interface> ipv6) {
  std::lock_guard lock(mu_);
  available_v4_ = std::move(ipv4);
  available_v6_ = std::move(ipv6);
}

bool InterfaceChoice::HasIPv6Internet() {
  std::lock_guard lock(mu_);
  return !available_v6_.empty();
}

std::vector<std::string> InterfaceChoice::OptimizeInterfaceNames() {
  std::vector<std::string> v4, v6;
  {
    // Only the names are copied under the lock; the helper that combines them runs after it is
    // released.
    std::lock_guard lock(mu_);
    for (const auto& i : available_v4_) v4.push_back(i.Name);
    for (const auto& i : available_v6_) v6.push_back(i.Name);
  }
  return ::velkor::coordinator::optimizeInterfaceNames(v4, v6);
}

std::vector<std::string> InterfaceChoice::PathPingInterfaceNames() {
  std::vector<std::string> multi, backups;
  std::string preferred;
  // Without client settings the multi, backup and preferred names stay empty, and the verified
  // names alone feed the result.
  if (auto settings = settings_.GetClientSettings()) {
    multi.assign(settings->multi_internet_interfaces().begin(), settings->multi_internet_interfaces().end());
    backups.assign(settings->backup_interfaces().begin(), settings->backup_interfaces().end());
    preferred = settings->default_interface();
  }
  return ::velkor::coordinator::pathPingInterfaceNames(multi, preferred, backups, OptimizeInterfaceNames());
}

void InterfaceChoice::SetInterfaceInternetDown(const std::string& name, bool down) {
  std::lock_guard lock(mu_);
  if (down) {
    internet_down_.insert(name);
  } else {
    internet_down_.erase(name);
  }
}

bool InterfaceChoice::InterfaceInternetDown(const std::string& name) {
  std::lock_guard lock(mu_);
  return internet_down_.count(name) > 0;
}

// The caller must hold mu_. An empty name is never verified, so callers can pass an unset name
// straight in.
bool InterfaceChoice::VerifiedLocked(const std::string& name) const {
  if (name.empty()) return false;
  for (const auto* list : {&available_v4_, &available_v6_}) {
    for (const auto& i : *list) {
      if (!i.Name.empty() && i.Name == name) return true;
    }
  }
  return false;
}

bool InterfaceChoice::IsVerifiedInterface(const std::string& name) {
  std::lock_guard lock(mu_);
  return VerifiedLocked(name);
}

std::vector<common::control::Interface> InterfaceChoice::ProbedInterfaces() {
  std::lock_guard lock(mu_);
  std::vector<common::control::Interface> out;
  std::set<std::string> seen;
  for (const auto* list : {&available_v4_, &available_v6_}) {
    for (const auto& i : *list) {
      // insert reports true only for a name's first appearance. With IPv4 {A, B} and IPv6 {B, C}
      // the result is A, B, C, and B is the entry from the IPv4 list.
      if (seen.insert(i.Name).second) out.push_back(i);
    }
  }
  return out;
}

// Searches the finder's current list by exact name, whether or not the interface is verified. A
// missing network, finder or list gives the same empty answer as an unknown name.
std::optional<common::control::Interface> InterfaceChoice::InterfaceFromFinder(const std::string& name) {
  auto network = Network();
  if (name.empty() || !network) return std::nullopt;
  auto finder = network->InterfaceFinder();
  if (!finder) return std::nullopt;
  auto list = finder->Interfaces();
  if (!list) return std::nullopt;
  for (const auto& i : *list) {
    if (i.Name == name) return i;
  }
  return std::nullopt;
}

// The name must be in the verified lists, but the flags tested come from the finder's entry, not
// from the copy stored with those lists.
bool InterfaceChoice::InterfaceIsUsable(const std::string& name) {
  if (name.empty() || !Network() || !IsVerifiedInterface(name)) return false;
  auto i = InterfaceFromFinder(name);
  return i && Usable(*i);
}

std::optional<common::control::Interface> InterfaceChoice::LookupUsableInterface(const std::string& name) {
  auto network = Network();
  if (name.empty() || !network || !IsVerifiedInterface(name)) return std::nullopt;
  if (auto i = InterfaceFromFinder(name)) {
    if (Usable(*i)) return i;
    // A listed interface that is not running, or is a loopback, ends the lookup here; ByName is
    // asked only when the list lacks the name.
    return std::nullopt;
  }
  auto finder = network->InterfaceFinder();
  if (!finder) return std::nullopt;
  auto found = finder->ByName(name);
  // InterfaceIsUsable searches the finder's list again, so ByName's answer counts only if the
  // interface is listed and usable by then.
  if (found.Ok() && InterfaceIsUsable(name)) return *found;
  return std::nullopt;
}

void InterfaceChoice::ClientSettingsChanged(const data::ClientSettings* before, const data::ClientSettings& after) {
  auto name = [](const data::ClientSettings* s) {
    return s && s->has_default_interface() ? std::optional(s->default_interface()) : std::nullopt;
  };
  // The optionals keep unset apart from set but empty, so going from unset to "" counts as a
  // change. First settings without a default interface compare equal to the missing earlier ones
  // and cause no refresh.
  if (name(before) == name(&after)) return;
  if (Network()) RefreshDefaultInterface();
}

std::string InterfaceChoice::ConfiguredDefaultInterfaceName() {
  // When the hook is set its answer is final: an empty name from it does not fall through to the
  // client settings.
  if (hooks_.configured_default_interface) return hooks_.configured_default_interface();
  auto settings = settings_.GetClientSettings();
  if (settings && settings->has_default_interface()) return settings->default_interface();
  return {};
}

std::string InterfaceChoice::SystemDefaultInterfaceName() {
  auto network = Network();
  if (!network) return {};
  auto monitor = network->InterfaceMonitor();
  if (!monitor) return {};
  auto i = monitor->DefaultInterface();
  return i ? i->Name : std::string();
}

// Neither the verified lists nor the marks are consulted, so the result can name an adapter that
// is down. The fallback record relies on this to tell what was wanted from what is in use.
std::string InterfaceChoice::WantedDefaultInterfaceName() {
  std::string configured = ConfiguredDefaultInterfaceName();
  if (!configured.empty()) return configured;
  return SystemDefaultInterfaceName();
}

std::string InterfaceChoice::MonitoredDefaultInterfaceName() {
  // The monitor is asked before mu_ is taken, so the lock covers only the check of the lists and
  // marks.
  std::string name = SystemDefaultInterfaceName();
  std::lock_guard lock(mu_);
  if (name.empty() || !VerifiedLocked(name) || internet_down_.count(name)) return {};
  return name;
}

std::string InterfaceChoice::FirstProbedInterfaceName() {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> down;
  std::string fallback;
  {
    std::lock_guard lock(mu_);
    for (const auto* list : {&available_v4_, &available_v6_}) {
      for (const auto& i : *list) {
        if (!i.Name.empty()) names.push_back(i.Name);
      }
    }
    down = internet_down_;
    // Used when every named interface is marked down: the front of the IPv4 list, else of the IPv6
    // list, regardless of the adapter order. With IPv4 {A, B} and A down the loop gives B; with
    // both down the result is A.
    if (!available_v4_.empty()) {
      fallback = available_v4_.front().Name;
    } else if (!available_v6_.empty()) {
      fallback = available_v6_.front().Name;
    }
  }
  // In the user's adapter order (the lists' own order until it is set).
  for (const auto& name : order_.orderedInterfaces(names)) {
    if (!down.count(name)) return name;
  }
  return fallback;
}

std::string InterfaceChoice::PreferredInterfaceName() {
  // Read before locking because it may run a hook. If configured A is marked down and the system
  // default B is verified and up, the result is B.
  std::string configured = ConfiguredDefaultInterfaceName();
  {
    std::lock_guard lock(mu_);
    if (!configured.empty() && VerifiedLocked(configured) && !internet_down_.count(configured)) return configured;
  }
  std::string monitored = MonitoredDefaultInterfaceName();
  if (!monitored.empty()) return monitored;
  return FirstProbedInterfaceName();
}

std::string InterfaceChoice::BindInterfaceName() {
  {
    std::lock_guard lock(mu_);
    if (available_v4_.empty() && available_v6_.empty()) return {};
    // The stored default comes before the configured name here, so a new setting does not move the
    // bind interface until a refresh has stored it.
    if (default_interface_ && VerifiedLocked(default_interface_->Name) &&
        !internet_down_.count(default_interface_->Name)) {
      return default_interface_->Name;
    }
  }
  std::string monitored = MonitoredDefaultInterfaceName();
  if (!monitored.empty()) return monitored;
  return FirstProbedInterfaceName();
}

std::optional<common::control::Interface> InterfaceChoice::DefaultInterface() {
  std::lock_guard lock(mu_);
  return default_interface_;
}

void InterfaceChoice::SetDefaultInterface(std::optional<common::control::Interface> iface) {
  // Waits for a running refresh, so the value cannot land between its decision and its store. The
  // hooks called during a refresh run with refresh_mu_ held and must not call back into this
  // method or a refresh.
  std::lock_guard refresh(refresh_mu_);
  std::lock_guard lock(mu_);
  default_interface_ = std::move(iface);
}

void InterfaceChoice::RefreshDefaultInterfaceFrom(std::optional<std::string> remembered) {
  auto network = Network();
  if (!network) return;
  std::lock_guard refresh(refresh_mu_);
  std::string old_name;
  // A caller that has already overwritten the default passes the earlier name. If the default went
  // from A to B and the refresh also picks B, comparing with the stored B would hide the move,
  // while comparing with A reports it.
  if (remembered) {
    old_name = *remembered;
  } else {
    std::lock_guard lock(mu_);
    if (default_interface_) old_name = default_interface_->Name;
  }
  std::string preferred = PreferredInterfaceName();
  std::optional<common::control::Interface> next;
  bool keep = false;
  if (!preferred.empty()) {
    auto finder = network->InterfaceFinder();
    // A missing finder is turned into a failed lookup, so it keeps the current default just as an
    // unknown name does. An empty preferred name skips this and clears the default.
    auto found = finder ? finder->ByName(preferred) : Result<common::control::Interface>(ex::New("no finder"));
    if (found.Ok()) {
      next = *found;
    } else {
      keep = true;  // the link stays where it is
    }
  }
  std::string new_name;
  {
    std::lock_guard lock(mu_);
    if (!keep) default_interface_ = next;
    if (default_interface_) new_name = default_interface_->Name;
  }
  // Only names are compared: an interface stored again with other details under the same name does
  // not call the hook.
  if (new_name != old_name && hooks_.default_moved) hooks_.default_moved(old_name, new_name);
  // Both updates run even when the name stayed the same, since the marks, the capture state or the
  // wanted name may have changed.
  UpdateDirectOverride(new_name);
  UpdateDefaultFallback(new_name);
}

void InterfaceChoice::UpdateDirectOverride(const std::string& name) {
  if (!hooks_.set_default_interface_override) return;
  std::string system = SystemDefaultInterfaceName();
  bool capture = hooks_.tun_capture && hooks_.tun_capture();
  std::string override_name;
  // Under capture the override is the interface in use, even if it equals the system default.
  // Otherwise it is set only when the system default is another interface and marked down: system
  // A down with B in use gives B, while A merely unverified gives an empty override.
  if (capture) {
    override_name = name;
  } else if (!system.empty() && !name.empty() && system != name && InterfaceInternetDown(system)) {
    override_name = name;
  }
  // False means the stored override did not change, so repeated refreshes log nothing.
  if (!hooks_.set_default_interface_override(override_name)) return;
  if (!override_name.empty() && capture) {
    Log(Level::kInfo, "direct traffic and DNS leave the virtual adapter on " + override_name);
  } else if (!override_name.empty()) {
    Log(Level::kInfo, "direct traffic and DNS use " + override_name + " while " + system + " has no internet");
  } else {
    Log(Level::kInfo, "direct traffic and DNS follow the system default adapter again");
  }
}

void InterfaceChoice::UpdateDefaultFallback(const std::string& in_use) {
  {
    std::lock_guard lock(mu_);
    // With nothing verified the last record stays and no event is sent.
    if (available_v4_.empty() && available_v6_.empty()) return;
  }
  adapter::DefaultInterfaceFallback next;
  next.Wanted = WantedDefaultInterfaceName();
  next.Using = in_use;
  // Active needs two different, non-empty names and a wanted interface that is unverified or down.
  // Wanted A and using B with A verified and up is stored as not active.
  if (!next.Wanted.empty() && !next.Using.empty() && next.Wanted != next.Using) {
    std::lock_guard lock(mu_);
    next.Active = !VerifiedLocked(next.Wanted) || internet_down_.count(next.Wanted) > 0;
  }
  adapter::DefaultInterfaceFallback previous;
  {
    std::lock_guard lock(fallback_mu_);
    previous = fallback_;
    fallback_ = next;
  }
  if (previous.Active == next.Active && previous.Wanted == next.Wanted && previous.Using == next.Using) return;
  // Only a flip of Active is logged. Moving from B to C while A stays down still emits the event,
  // but without a log line.
  if (previous.Active != next.Active) {
    if (next.Active) {
      Log(Level::kWarn, "main adapter " + next.Wanted + " has no internet; using " + next.Using);
    } else {
      Log(Level::kInfo, "back on main adapter " + next.Using);
    }
  }
  events_.Emit("default-interface-fallback", next);
}

adapter::DefaultInterfaceFallback InterfaceChoice::DefaultInterfaceFallback() {
  std::lock_guard lock(fallback_mu_);
  return fallback_;
}

}  // namespace velkor::coordinator
