// Client settings, protocol settings and gaming priority. mu_ guards the
// stored settings record only for the merge and the swap; every call-out
// (statistics switch, event, ping target, interface refresh, relay
// sessions) runs after it is released.
#include "coordinator/settings.h"

#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "option/protocol.h"
#include "process/searcher.h"

namespace velkor::coordinator {

using common::logger::Level;

// Builds a new record on each call, so no two callers share one. Switches not set here, such as
// proxy DNS and statistics, are read as off.
Ref<data::ClientSettings> DefaultClientSettings() {
  auto s = std::make_shared<data::ClientSettings>();
  s->set_route_accuracy(data::OPTIMIZE_ACCURACY_LOW);
  s->set_route_protocol(data::OPTIMIZE_PROTOCOL_TCP_UDP);
  s->set_route_ip(data::OPTIMIZE_PROTOCOL_DUALSTACK);
  s->set_realtime_optimization(true);
  return s;
}

Ref<data::ClientSettings> MergeClientSettings(const data::ClientSettings* stored, const data::ClientSettings& update,
                                              const std::set<std::string>& list_keys) {
  // The result is a new record, never the stored one changed in place: readers hold pointers to
  // the stored record without a lock.
  auto out = std::make_shared<data::ClientSettings>();
  if (stored) *out = *stored;
  // The update without the lists it does not carry, merged over the stored
  // record cleared of the lists it does: present scalars replace, carried
  // lists replace whole (empty ones too).
  data::ClientSettings patch = update;
  // Reflection visits every repeated field, so a list added to the record is handled here without
  // a new line.
  const auto* desc = data::ClientSettings::descriptor();
  const auto* refl = data::ClientSettings::GetReflection();
  for (int i = 0; i < desc->field_count(); ++i) {
    const auto* fd = desc->field(i);
    if (!fd->is_repeated()) continue;
    if (list_keys.count(std::string(fd->name()))) {
      refl->ClearField(out.get(), fd);
    } else {
      refl->ClearField(&patch, fd);
    }
  }
  // MergeFrom appends to lists, hence the clearing above. With [a, b] stored and [c] carried, the
  // result is [c]; with the key present but the list empty, it is []; without the key, [a, b]
  // stays.
  out->MergeFrom(patch);
  return out;
}

// A record cannot tell an empty list from an absent one, so only filled lists count as carried and
// this path cannot empty a stored list. A list field missing here is dropped from the update by
// MergeClientSettings.
std::set<std::string> CarriedLists(const data::ClientSettings& update) {
  std::set<std::string> keys;
  if (update.multi_internet_interfaces_size()) keys.insert("multi_internet_interfaces");
  if (update.backup_interfaces_size()) keys.insert("backup_interfaces");
  if (update.interface_route_settings_size()) keys.insert("interface_route_settings");
  return keys;
}

bool SameProtocolSettings(const option::VelkorProtocol* a, const option::VelkorProtocol* b) {
  // Two nulls are equal, and a null differs from any record, even one with default values.
  if (!a || !b) return !a && !b;
  return *a == *b;
}

std::string ProtocolSettingsJSON(const option::VelkorProtocol* p) {
  if (!p) return "null";
  auto text = json::Marshal(*p);
  return text.Ok() ? *text : "null";
}

// The event bus must not be null, as every update emits on it; the logger and each hook may be
// empty. Starting from the defaults gives the first update a record to merge over.
Settings::Settings(std::shared_ptr<EventBus> events, std::shared_ptr<common::logger::Logger> logger,
                   SettingsHooks hooks)
    : events_(std::move(events)), logger_(std::move(logger)), hooks_(std::move(hooks)), client_(DefaultClientSettings()) {}

void Settings::Log(Level level, const std::string& text) {
  if (logger_) logger_->Log(level, text);
}

void Settings::SetClientSettings(Ref<data::ClientSettings> update) {
  if (!update) return;
  SetClientSettingsWithLists(update, CarriedLists(*update));
}

Error Settings::SetClientSettingsJSON(std::string_view text) {
  auto update = std::make_shared<data::ClientSettings>();
  std::set<std::string> keys;
  // A text that fails to parse returns here, before the merge, so the settings stay unchanged and
  // no hook or event runs. The collected keys let an empty list in the text clear a stored one.
  if (Error err = data::ReadJSON(text, update.get(), &keys)) return common::exceptions::Cause(err, "client settings");
  SetClientSettingsWithLists(std::move(update), keys);
  return {};
}

void Settings::SetClientSettingsWithLists(Ref<data::ClientSettings> update, const std::set<std::string>& list_keys) {
  if (!update) return;
  // Taken from the update, not the merged record: the ping hook runs whenever an update carries a
  // target, even the same one again.
  bool has_ping = update->has_internet_ping_target();
  std::string ping = update->internet_ping_target();
  std::string old_iface, new_iface;
  int old_transport, new_transport;
  bool statistics;
  Ref<data::ClientSettings> stored;
  {
    std::unique_lock lock(mu_);
    // An unset interface reads as empty and an unset transport as 0, so going from unset to that
    // value is no change.
    old_iface = client_ && client_->has_default_interface() ? client_->default_interface() : std::string();
    old_transport = client_ && client_->has_preferred_transport() ? client_->preferred_transport() : 0;
    client_ = MergeClientSettings(client_.get(), *update, list_keys);
    // Keeps this call's record for the call-outs below, even if another update swaps client_ once
    // the lock is gone.
    stored = client_;
  }
  new_iface = stored->has_default_interface() ? stored->default_interface() : std::string();
  new_transport = stored->has_preferred_transport() ? stored->preferred_transport() : 0;
  statistics = stored->has_allow_send_annonymos_data() && stored->allow_send_annonymos_data();

  // Every call sets the switch: statistics and report uploads stay off
  // until the settings allow them.
  if (hooks_.statistics) hooks_.statistics(statistics);
  events_->Emit("client-settings", stored);
  if (has_ping && hooks_.ping_target) hooks_.ping_target(ping);
  // Compares stored values before and after. With "eth0" stored, an update that carries no
  // interface, or "eth0" again, does not trigger a refresh.
  if (old_iface != new_iface && hooks_.default_interface_changed) hooks_.default_interface_changed();
  if (old_transport != new_transport && hooks_.transport_changed) hooks_.transport_changed();
}

Ref<data::ClientSettings> Settings::GetClientSettings() {
  std::shared_lock lock(mu_);
  // Hands out the shared record itself, so callers must treat it as read-only. A later update
  // swaps in another record and leaves this one as it was.
  return client_ ? client_ : DefaultClientSettings();
}

bool Settings::ProxyDNSEnabled() {
  auto s = GetClientSettings();
  return s->has_proxy_dns_requests() && s->proxy_dns_requests();
}

std::string Settings::DNSServerForMetadata(const adapter::InboundContext& metadata) {
  // The global switch wins before the process is looked at. Otherwise the packet filter decides by
  // process path, and without a path or a filter the result is empty.
  if (ProxyDNSEnabled()) return "remote-velkor";
  if (!metadata.ProcessInfo || metadata.ProcessInfo->ProcessPath.empty()) return {};
  auto filter = hooks_.packet_filter ? hooks_.packet_filter() : nullptr;
  if (filter && filter->ShouldHijackDNS(metadata.ProcessInfo->ProcessPath)) return "remote-velkor-proxied";
  return {};
}

bool Settings::RealtimeOptimizationEnabled() {
  std::shared_lock lock(mu_);
  // Unset counts as on here, the opposite of ProxyDNSEnabled.
  return !client_ || !client_->has_realtime_optimization() || client_->realtime_optimization();
}

int Settings::RouteIP() {
  std::shared_lock lock(mu_);
  return client_ ? static_cast<int>(client_->route_ip()) : data::OPTIMIZE_PROTOCOL_DUALSTACK;
}

Ref<data::OptimizeRequest> Settings::NewOptimizeRequest(data::OptimizeSelection selection,
                                                        std::vector<std::string> items) {
  // Asked before the lock is taken, so the hook never runs under mu_.
  bool v6 = hooks_.ipv6_internet && hooks_.ipv6_internet();
  int accuracy = data::OPTIMIZE_ACCURACY_LOW, protocol = 0, ip = 0;
  {
    std::shared_lock lock(mu_);
    if (client_) {
      if (client_->has_route_accuracy()) accuracy = client_->route_accuracy();
      if (client_->has_route_protocol()) protocol = client_->route_protocol();
      if (client_->has_route_ip()) ip = client_->route_ip();
    }
  }
  if (ip == data::OPTIMIZE_PROTOCOL_IPV6) {
    if (!v6) {
      // exchange returns the previous value, so the warning is logged once, not for every request.
      // It is armed again when a request with the IPv6-only setting finds IPv6 working.
      if (!ipv6_fallback_logged_.exchange(true)) {
        Log(Level::kWarn, "route checks set to IPv6 only, but no adapter reaches the internet over IPv6; using IPv4");
      }
      ip = data::OPTIMIZE_PROTOCOL_IPV4;
    } else {
      ipv6_fallback_logged_.store(false);
    }
  }
  auto r = std::make_shared<data::OptimizeRequest>();
  r->set_selection(selection);
  r->set_protocol(static_cast<data::OptimizeProtocol>(protocol));
  // A choice still at 0 becomes IPv4 when there is no IPv6 and is sent as 0 when there is.
  r->set_ip(static_cast<data::OptimizeIP>(ip == 0 && !v6 ? data::OPTIMIZE_PROTOCOL_IPV4 : ip));
  r->set_accuracy(static_cast<data::OptimizeAccuracy>(accuracy));
  for (auto& item : items) r->add_items(std::move(item));
  return r;
}

void Settings::SetProtocolSettings(Ref<option::VelkorProtocol> settings) {
  bool differed;
  {
    std::lock_guard lock(protocol_mu_);
    // Compared by content, so an equal record in a new object is stored without a log line. The
    // text is built after the lock is released.
    differed = !SameProtocolSettings(protocol_.get(), settings.get());
    protocol_ = settings;
  }
  if (differed) Log(Level::kInfo, "protocol settings: " + ProtocolSettingsJSON(settings.get()));
}

Ref<option::VelkorProtocol> Settings::GetProtocolSettings() {
  std::lock_guard lock(protocol_mu_);
  return protocol_;
}

void Settings::SetGamingPriority(bool on) {
  // One atomic step reads the old value and stores the new, so of two simultaneous calls with the
  // same value only one logs the change.
  if (gaming_priority_.exchange(on) == on) return;
  Log(Level::kInfo, on ? "gaming priority on: Gaming Traffic legs are marked as real-time traffic" : "gaming priority off");
}

}  // namespace velkor::coordinator
