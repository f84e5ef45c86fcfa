#include "adapter/fakecoordinator.h"

#include <utility>

#include "common/exceptions/exceptions.h"
#include "data/records.h"

namespace velkor::adapter::testing {

namespace {

std::string Text(const Ref<data::ProfileState>& s) { return s ? s->profileid() : "<nil>"; }
std::string Text(const Ref<data::Profile>& p) { return p ? p->id() : "<nil>"; }
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? "," : "") + v[i];
  return out;
}
std::string RoutesText(const RefList<data::NodeRoute>& routes) {
  std::vector<std::string> v;
  for (const auto& r : routes) v.push_back(r ? HopText(*r) : "<nil>");
  return Join(v);
}
std::string LegsText(const std::vector<RelayLeg>& legs) {
  std::vector<std::string> v;
  for (const auto& l : legs) v.push_back(l.Iface + "/" + l.Network + "/" + l.PathKey + (l.Backup ? "/backup" : ""));
  return Join(v);
}
std::string PathKey(std::string_view iface, std::string_view path, std::string_view transport) {
  return std::string(iface) + "|" + std::string(path) + "|" + std::string(transport);
}

std::string StoreTag(const FakeTable& t, std::string_view relay_id, const Socksaddr& destination,
                     std::string_view transport) {
  if (t.store_tag) return t.store_tag(relay_id, destination, transport);
  return std::string(relay_id) + (destination.IsIPv6() ? "-ipv6-" : "-ipv4-") + std::string(transport);
}

}  // namespace

FakeCoordinator::FakeCoordinator() { offered_.fill(true); }
FakeCoordinator::~FakeCoordinator() = default;

void FakeCoordinator::Offer(FakeContract contract, bool on) {
  std::lock_guard lock(mu_);
  offered_[static_cast<size_t>(contract)] = on;
}

void FakeCoordinator::OfferNone() {
  std::lock_guard lock(mu_);
  offered_.fill(false);
}

bool FakeCoordinator::Offers(FakeContract contract) const {
  std::lock_guard lock(mu_);
  return offered_[static_cast<size_t>(contract)];
}

OptionalContracts FakeCoordinator::Optional() {
  std::lock_guard lock(mu_);
  auto on = [&](FakeContract c) { return offered_[static_cast<size_t>(c)]; };
  OptionalContracts o;
  if (on(FakeContract::ProtocolSettings)) o.protocol_settings = this;
  if (on(FakeContract::LegShortage)) o.leg_shortage = this;
  if (on(FakeContract::OfflineCache)) o.offline_cache = this;
  if (on(FakeContract::EntryRecheck)) o.entry_rechecker = this;
  if (on(FakeContract::InterfaceOptimizeRetry)) o.optimize_retrier = this;
  if (on(FakeContract::PathScore)) o.path_scorer = this;
  if (on(FakeContract::PathDemote)) o.path_demoter = this;
  if (on(FakeContract::PathMove)) o.path_mover = this;
  if (on(FakeContract::InternetPing)) o.internet_ping = this;
  if (on(FakeContract::DeadEntryReport)) o.dead_entry_reporter = this;
  if (on(FakeContract::DeadEntryFilter)) o.dead_entry_filter = this;
  if (on(FakeContract::LinkQuality)) o.link_quality = this;
  return o;
}

Ref<option::VelkorProtocol> FakeCoordinator::GetProtocolSettings() {
  Record("GetProtocolSettings", {});
  return Table().protocol_settings;
}
void FakeCoordinator::LegsRunningOut(std::string_view tag, std::string_view label) {
  Record("LegsRunningOut", {std::string(tag), std::string(label)});
}
Result<std::string> FakeCoordinator::LoadOfflineCache() {
  Record("LoadOfflineCache", {});
  return Table().offline_cache;
}
void FakeCoordinator::SetOfflineIdentity(std::string account) { Record("SetOfflineIdentity", {std::move(account)}); }
void FakeCoordinator::RecheckEntry(const common::netip::Addr& entry) { Record("RecheckEntry", {entry.String()}); }
bool FakeCoordinator::RetryInterfaceOptimize(std::string_view iface) {
  Record("RetryInterfaceOptimize", {std::string(iface)});
  return Table().retry_interface_optimize;
}
std::optional<PathScore> FakeCoordinator::PathScoreOn(std::string_view iface, std::string_view path,
                                                      std::string_view transport) {
  Record("PathScoreOn", {std::string(iface), std::string(path), std::string(transport)});
  auto t = Table();
  auto it = t.scores.find(PathKey(iface, path, transport));
  if (it == t.scores.end()) return std::nullopt;
  return it->second;
}
bool FakeCoordinator::PathDemoted(std::string_view iface, std::string_view path, std::string_view transport) {
  Record("PathDemoted", {std::string(iface), std::string(path), std::string(transport)});
  return Table().demoted.count(PathKey(iface, path, transport)) > 0;
}
std::optional<std::string> FakeCoordinator::PathMoveTarget(std::string_view iface, std::string_view path,
                                                           std::string_view transport) {
  Record("PathMoveTarget", {std::string(iface), std::string(path), std::string(transport)});
  auto t = Table();
  auto it = t.move_targets.find(PathKey(iface, path, transport));
  if (it == t.move_targets.end()) return std::nullopt;
  return it->second;
}
std::optional<int32_t> FakeCoordinator::BestInternetPing() {
  Record("BestInternetPing", {});
  return Table().best_internet_ping;
}
void FakeCoordinator::ReportDeadEntry(std::string_view tag, std::string_view entry, std::string_view iface) {
  Record("ReportDeadEntry", {std::string(tag), std::string(entry), std::string(iface)});
}
RefList<data::NodeRoute> FakeCoordinator::RoutesUsableOn(std::string_view tag, std::string_view iface,
                                                         RefList<data::NodeRoute> routes) {
  Record("RoutesUsableOn", {std::string(tag), std::string(iface), RoutesText(routes)});
  auto filter = Table().dead_filter;
  return filter ? filter(tag, iface, std::move(routes)) : routes;
}
void FakeCoordinator::SetRelaySessionQuality(std::string_view tag, const common::uuid::UUID& id,
                                             std::shared_ptr<const LinkQuality> q) {
  Record("SetRelaySessionQuality", {std::string(tag), id.String(), q ? "quality" : "<nil>"});
  StoreQuality(id, std::move(q));
}

void FakeCoordinator::Script(const std::function<void(FakeTable&)>& change) {
  std::lock_guard lock(mu_);
  change(table_);
}

FakeTable FakeCoordinator::Table() const {
  std::lock_guard lock(mu_);
  return table_;
}

void FakeCoordinator::Record(std::string name, std::vector<std::string> args) {
  std::lock_guard lock(mu_);
  calls_.push_back({std::move(name), std::move(args)});
}

std::vector<FakeCall> FakeCoordinator::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeCall> FakeCoordinator::Calls(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<FakeCall> out;
  for (const auto& c : calls_)
    if (c.name == name) out.push_back(c);
  return out;
}

size_t FakeCoordinator::Count(std::string_view name) const { return Calls(name).size(); }

std::vector<FakeCall> FakeCoordinator::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(calls_, {});
}

size_t FakeCoordinator::PublishRoute(std::string_view route_key, Ref<data::RelayRoute> route) {
  std::vector<RelayRouteCallback> cbs;
  {
    std::lock_guard lock(mu_);
    auto it = by_key_.find(route_key);
    if (it != by_key_.end())
      for (const auto& [_, cb] : it->second) cbs.push_back(cb);
  }
  for (const auto& cb : cbs) cb(route);
  return cbs.size();
}

size_t FakeCoordinator::PublishProfile(std::string_view profile_id) {
  std::vector<RelayRouteCallback> cbs;
  {
    std::lock_guard lock(mu_);
    auto it = by_profile_.find(profile_id);
    if (it != by_profile_.end())
      for (const auto& [_, cb] : it->second) cbs.push_back(cb);
  }
  for (const auto& cb : cbs) cb(nullptr);
  return cbs.size();
}

size_t FakeCoordinator::Registrations() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [_, m] : by_key_) n += m.size();
  return n;
}

std::map<std::string, std::vector<RelayLeg>> FakeCoordinator::SessionLegs() const {
  std::lock_guard lock(mu_);
  return session_legs_;
}

int64_t FakeCoordinator::CountedUp(std::string_view profile_id, std::string_view iface) const {
  std::lock_guard lock(mu_);
  auto it = counters_.find(std::string(profile_id) + "|" + std::string(iface));
  return it == counters_.end() ? 0 : it->second->first.load();
}

int64_t FakeCoordinator::CountedDown(std::string_view profile_id, std::string_view iface) const {
  std::lock_guard lock(mu_);
  auto it = counters_.find(std::string(profile_id) + "|" + std::string(iface));
  return it == counters_.end() ? 0 : it->second->second.load();
}

Ref<data::CredentialsPayload> FakeCoordinator::GetCredentials() {
  Record("GetCredentials", {});
  return Table().credentials;
}

Ref<data::ServerVersion> FakeCoordinator::GetServerVersion() {
  Record("GetServerVersion", {});
  return Table().server_version;
}

Ref<data::Node> FakeCoordinator::GetNode(std::string_view id) {
  Record("GetNode", {std::string(id)});
  auto t = Table();
  auto it = t.nodes.find(std::string(id));
  return it == t.nodes.end() ? nullptr : it->second;
}

Ref<data::Profile> FakeCoordinator::GetProfile(std::string_view id) {
  Record("GetProfile", {std::string(id)});
  auto t = Table();
  auto it = t.profiles.find(std::string(id));
  return it == t.profiles.end() ? nullptr : it->second;
}

Ref<data::ProfileState> FakeCoordinator::GetProfileState(std::string_view id) {
  Record("GetProfileState", {std::string(id)});
  auto t = Table();
  auto it = t.profile_states.find(std::string(id));
  return it == t.profile_states.end() ? nullptr : it->second;
}

Ref<data::ClientSettings> FakeCoordinator::GetClientSettings() {
  Record("GetClientSettings", {});
  return Table().client_settings;
}

std::string FakeCoordinator::RelayRouteStoreTag(std::string_view relay_id, const Socksaddr& destination,
                                                std::string_view transport) {
  Record("RelayRouteStoreTag", {std::string(relay_id), destination.String(), std::string(transport)});
  return StoreTag(Table(), relay_id, destination, transport);
}

Ref<data::RelayRoute> FakeCoordinator::GetRelayRoute(std::string_view relay_id, const Socksaddr& destination,
                                                     std::string_view transport) {
  Record("GetRelayRoute", {std::string(relay_id), destination.String(), std::string(transport)});
  auto t = Table();
  std::string tag = StoreTag(t, relay_id, destination, transport);
  auto it = t.relay_routes.find(tag);
  return it == t.relay_routes.end() ? nullptr : it->second;
}

RelayRouteMap FakeCoordinator::GetRelayRoutes() {
  Record("GetRelayRoutes", {});
  auto t = Table();
  return RelayRouteMap(t.relay_routes.begin(), t.relay_routes.end());
}

RefList<data::NodeRoute> FakeCoordinator::RankRoutesForInterface(std::string_view iface,
                                                                 RefList<data::NodeRoute> routes) {
  Record("RankRoutesForInterface", {std::string(iface), RoutesText(routes)});
  auto rank = Table().rank;
  return rank ? rank(iface, std::move(routes)) : routes;
}

RefList<data::NodeRoute> FakeCoordinator::DomesticRoutesOn(std::string_view iface, RefList<data::NodeRoute> routes,
                                                           Ref<data::ProfileState> state,
                                                           const Socksaddr& destination) {
  Record("DomesticRoutesOn", {std::string(iface), RoutesText(routes), Text(state), destination.String()});
  auto filter = Table().domestic_filter;
  return filter ? filter(std::move(routes), std::move(state), destination) : routes;
}

RefList<data::NodeRoute> FakeCoordinator::FilterDomesticRoutes(RefList<data::NodeRoute> routes,
                                                               Ref<data::ProfileState> state,
                                                               const Socksaddr& destination) {
  Record("FilterDomesticRoutes", {RoutesText(routes), Text(state), destination.String()});
  auto filter = Table().domestic_filter;
  return filter ? filter(std::move(routes), std::move(state), destination) : routes;
}

bool FakeCoordinator::AllowLocalRoutes(Ref<data::ProfileState> state) {
  Record("AllowLocalRoutes", {Text(state)});
  return Table().allow_local_routes;
}

uint64_t FakeCoordinator::ProfileReplanGeneration(std::string_view profile_id) {
  Record("ProfileReplanGeneration", {std::string(profile_id)});
  auto t = Table();
  auto it = t.replan_generation.find(std::string(profile_id));
  return it == t.replan_generation.end() ? 0 : it->second;
}

uint64_t FakeCoordinator::ProfileReplanGenerationOn(std::string_view profile_id, std::string_view iface) {
  Record("ProfileReplanGenerationOn", {std::string(profile_id), std::string(iface)});
  auto t = Table();
  auto it = t.replan_generation.find(std::string(profile_id) + "|" + std::string(iface));
  return it == t.replan_generation.end() ? 0 : it->second;
}

void FakeCoordinator::FindBestNode(InboundContext& metadata) {
  Record("FindBestNode", {metadata.Destination.String()});
}

void FakeCoordinator::FindBestNodeForDNS(InboundContext& metadata) {
  Record("FindBestNodeForDNS", {metadata.Destination.String()});
  auto t = Table();
  metadata.RelayIssue = {};
  if (t.dns_node) {
    metadata.Node = t.dns_node;
    if (t.server_version) metadata.ServerVersion = t.server_version;
    if (t.dns_relay_route) metadata.RelayRoute = t.dns_relay_route;
  }
}

bool FakeCoordinator::NextRelay(InboundContext& metadata) {
  Record("NextRelay", {metadata.Node ? metadata.Node->id() : "<nil>"});
  if (!metadata.Node) return false;
  bool answer = false;
  Ref<data::RelayRoute> route;
  {
    std::lock_guard lock(mu_);
    if (!table_.next_relay.empty()) {
      answer = table_.next_relay.front();
      table_.next_relay.erase(table_.next_relay.begin());
    }
    if (answer && !table_.next_relay_routes.empty()) {
      route = table_.next_relay_routes.front();
      table_.next_relay_routes.erase(table_.next_relay_routes.begin());
    }
  }
  metadata.RelayIssue = {};
  if (answer) {
    if (route) metadata.RelayRoute = route;
  } else {
    metadata.Node = nullptr;
    metadata.RelayRoute = nullptr;
  }
  return answer;
}

Error FakeCoordinator::RejectConnection(InboundContext& metadata) {
  Record("RejectConnection", {metadata.Destination.String()});
  auto err = Table().reject;
  return err ? err : common::exceptions::New("rejected by Velkor: no server can carry this connection");
}

void FakeCoordinator::RegisterRelayRouteSession(std::string_view route_key, std::string_view profile_id,
                                                const common::uuid::UUID& connection_id,
                                                RelayRouteCallback callback) {
  Record("RegisterRelayRouteSession", {std::string(route_key), std::string(profile_id), connection_id.String()});
  if (route_key.empty() || connection_id.IsZero() || !callback) return;
  std::lock_guard lock(mu_);
  by_key_[std::string(route_key)][connection_id.String()] = callback;
  if (!profile_id.empty()) by_profile_[std::string(profile_id)][connection_id.String()] = callback;
}

void FakeCoordinator::UnregisterRelayRouteSession(std::string_view route_key, std::string_view profile_id,
                                                  const common::uuid::UUID& connection_id) {
  Record("UnregisterRelayRouteSession", {std::string(route_key), std::string(profile_id), connection_id.String()});
  std::lock_guard lock(mu_);
  for (auto* table : {&by_key_, &by_profile_}) {
    auto it = table->find(table == &by_key_ ? route_key : profile_id);
    if (it == table->end()) continue;
    it->second.erase(connection_id.String());
    if (it->second.empty()) table->erase(it);
  }
}

void FakeCoordinator::StoreQuality(const common::uuid::UUID& connection_id, std::shared_ptr<const LinkQuality> q) {
  std::lock_guard lock(mu_);
  auto& list = session_quality_[connection_id.String()];
  // Bounded: a long test keeps the latest reports.
  if (list.size() >= 4096) list.erase(list.begin());
  list.push_back(std::move(q));
}

std::map<std::string, std::vector<std::shared_ptr<const LinkQuality>>> FakeCoordinator::SessionQuality() const {
  std::lock_guard lock(mu_);
  return session_quality_;
}

void FakeCoordinator::SetRelaySessionLegs(std::string_view profile_id, std::string_view route_tag,
                                          const common::uuid::UUID& connection_id,
                                          std::optional<std::vector<RelayLeg>> legs) {
  Record("SetRelaySessionLegs", {std::string(profile_id), std::string(route_tag), connection_id.String(),
                                 legs ? LegsText(*legs) : std::string()});
  if (profile_id.empty() || connection_id.IsZero()) return;
  std::lock_guard lock(mu_);
  if (!legs) {
    session_legs_.erase(connection_id.String());
  } else {
    session_legs_[connection_id.String()] = std::move(*legs);
  }
}

std::pair<common::network::CountFunc, common::network::CountFunc> FakeCoordinator::RelayLegCounters(
    std::string_view profile_id, std::string_view iface) {
  Record("RelayLegCounters", {std::string(profile_id), std::string(iface)});
  std::shared_ptr<std::pair<std::atomic<int64_t>, std::atomic<int64_t>>> c;
  {
    std::lock_guard lock(mu_);
    auto& slot = counters_[std::string(profile_id) + "|" + std::string(iface)];
    if (!slot) slot = std::make_shared<std::pair<std::atomic<int64_t>, std::atomic<int64_t>>>(0, 0);
    c = slot;
  }
  return {[c](int64_t n) { c->first.fetch_add(n); }, [c](int64_t n) { c->second.fetch_add(n); }};
}

void FakeCoordinator::NotifyRelayPathEvent(RelayPathEvent event) {
  Record("NotifyRelayPathEvent", {event.Kind, event.RouteTag, event.ConnUUID, event.Entry, event.Iface,
                                  event.IsTCP ? "tcp" : "udp"});
  std::lock_guard lock(mu_);
  path_events_.push_back(std::move(event));
}

void FakeCoordinator::AutoFixProfileLagOn(std::string_view profile_id, std::vector<std::string> interfaces) {
  std::string joined;
  for (size_t i = 0; i < interfaces.size(); i++) joined += (i ? "," : "") + interfaces[i];
  Record("AutoFixProfileLagOn", {std::string(profile_id), joined});
}

std::vector<RelayPathEvent> FakeCoordinator::PathEvents() const {
  std::lock_guard lock(mu_);
  return path_events_;
}

void FakeCoordinator::MarkRelayDataPlaneUnreachable(std::string_view relay_id, std::string_view address,
                                                    std::string_view transport, std::string_view reason) {
  Record("MarkRelayDataPlaneUnreachable",
         {std::string(relay_id), std::string(address), std::string(transport), std::string(reason)});
}

void FakeCoordinator::ReportFailedRelay(FailedRelayReport report) {
  Record("ReportFailedRelay", {report.RelayID, report.RelayAddr, report.Kind, report.Trigger, report.Network});
}

std::string FakeCoordinator::EffectiveProfileDefaultInterface(Ref<data::ProfileState> state) {
  Record("EffectiveProfileDefaultInterface", {Text(state)});
  auto t = Table();
  if (state && state->has_default_interface() && !state->default_interface().empty()) return state->default_interface();
  return t.default_interface;
}

std::vector<std::string> FakeCoordinator::EffectiveProfileNetworkInterfaces(Ref<data::Profile> profile,
                                                                            Ref<data::ProfileState> state) {
  Record("EffectiveProfileNetworkInterfaces", {Text(profile), Text(state)});
  auto t = Table();
  auto it = t.profile_interfaces.find(profile ? profile->id() : "");
  if (it != t.profile_interfaces.end()) return it->second;
  if (t.default_interface.empty()) return {};
  return {t.default_interface};
}

uint32_t FakeCoordinator::EffectiveTcpRoutesForInterface(Ref<data::ProfileState> state, std::string_view iface) {
  Record("EffectiveTcpRoutesForInterface", {Text(state), std::string(iface)});
  auto t = Table();
  auto it = t.tcp_routes.find(std::string(iface));
  return it == t.tcp_routes.end() ? 0 : it->second;
}

uint32_t FakeCoordinator::EffectiveUdpRoutesForInterface(Ref<data::ProfileState> state, std::string_view iface) {
  Record("EffectiveUdpRoutesForInterface", {Text(state), std::string(iface)});
  auto t = Table();
  auto it = t.udp_routes.find(std::string(iface));
  return it == t.udp_routes.end() ? 0 : it->second;
}

std::vector<RouteTransportLeg> FakeCoordinator::UnifiedRouteLegsForInterface(Ref<data::ProfileState> state,
                                                                             std::string_view iface,
                                                                             std::vector<std::string> keys) {
  Record("UnifiedRouteLegsForInterface", {Text(state), std::string(iface), Join(keys)});
  auto t = Table();
  auto it = t.unified_legs.find(std::string(iface));
  return it == t.unified_legs.end() ? std::vector<RouteTransportLeg>{} : it->second;
}

std::vector<std::string> FakeCoordinator::FilterRelayReadyInterfaces(std::vector<std::string> interfaces) {
  Record("FilterRelayReadyInterfaces", {Join(interfaces)});
  auto t = Table();
  if (!t.relay_ready) return interfaces;
  std::vector<std::string> out;
  for (auto& i : interfaces)
    for (const auto& r : *t.relay_ready)
      if (i == r) {
        out.push_back(i);
        break;
      }
  return out;
}

std::string FakeCoordinator::ProfileConnectionInterface(Ref<data::Profile> profile, Ref<data::ProfileState> state) {
  Record("ProfileConnectionInterface", {Text(profile), Text(state)});
  auto t = Table();
  auto it = t.profile_interface.find(profile ? profile->id() : "");
  if (it != t.profile_interface.end()) return it->second;
  if (state && state->has_default_interface() && !state->default_interface().empty()) return state->default_interface();
  return t.default_interface;
}

bool FakeCoordinator::RelayTransportFallbackEnabled(Ref<data::ProfileState> state) {
  Record("RelayTransportFallbackEnabled", {Text(state)});
  return Table().transport_fallback;
}

std::vector<common::control::Interface> FakeCoordinator::GetAvailableInterfaces() {
  Record("GetAvailableInterfaces", {});
  return Table().available;
}

bool FakeCoordinator::InterfaceInternetFault(std::string_view iface) {
  Record("InterfaceInternetFault", {std::string(iface)});
  return Table().internet_fault.count(std::string(iface)) > 0;
}

bool FakeCoordinator::GamingPriority() {
  Record("GamingPriority", {});
  return Table().gaming_priority;
}

void FakeCoordinator::SetGamingPriority(bool on) {
  Record("SetGamingPriority", {on ? "true" : "false"});
  Script([on](FakeTable& t) { t.gaming_priority = on; });
}

void FakeCoordinator::RecordConnectionInterface(const common::uuid::UUID& connection_id, std::string_view iface) {
  Record("RecordConnectionInterface", {connection_id.String(), std::string(iface)});
}

std::string HopText(const data::NodeRoute& route) {
  std::string out;
  for (int i = 0; i < route.hops_size(); i++) out += (i ? "->" : "") + route.hops()[i].ip();
  return out;
}

data::NodeRoute MakeNodeRoute(std::vector<std::string> hop_ips, bool udp, bool tcp) {
  data::NodeRoute r;
  for (size_t i = 0; i < hop_ips.size(); i++) {
    auto* h = r.add_hops();
    h->set_ip(std::move(hop_ips[i]));
    h->set_hop_index(static_cast<int32_t>(i));
  }
  r.set_udp_available(udp);
  r.set_tcp_available(tcp);
  return r;
}

Ref<data::RelayRoute> MakeRelayRoute(std::string tag, std::vector<data::NodeRoute> routes, std::string addr) {
  auto rr = std::make_shared<data::RelayRoute>();
  rr->set_tag(std::move(tag));
  rr->set_addr(std::move(addr));
  for (auto& r : routes) *rr->add_routes() = std::move(r);
  return rr;
}

}  // namespace velkor::adapter::testing
