// Relay route refresh registration, the domestic route filter applied to
// refreshes, and the labels and log lines of the relay choice.
#include "protocol/vrn/client/client.h"
#include "data/records.h"

namespace velkor::protocol::vrn::client {

namespace {
uint16_t serverPort(const InboundContext* metadata) {
  if (metadata == nullptr || !metadata->ServerVersion) return 0;
  return static_cast<uint16_t>(metadata->ServerVersion->port());
}
}  // namespace

bool isDNSConnection(const InboundContext& metadata) {
  return metadata.Protocol == "dns" || metadata.Destination.Port == 53;
}

std::string relayRouteHopLabel(const data::NodeRoute* route) {
  if (route == nullptr) return "";
  std::string out;
  for (int i = 0; i < route->hops_size(); i++) out += (i ? "->" : "") + route->hops()[i].ip();
  return out;
}

std::string relaySelectionLabel(const InboundContext* metadata) {
  const auto route = metadata != nullptr ? metadata->RelayRoute.load() : nullptr;
  if (!route) return "relay=none";
  const auto& rr = *route;
  std::string name = metadata->Node ? metadata->Node->name() : "";
  std::string id = metadata->Node ? metadata->Node->id() : "";
  std::string path = rr.routes_size() > 0 ? relayRouteHopLabel(&rr.routes()[0]) : "";
  return "relay=" + name + " id=" + id + " relay_ip=" + rr.addr() + " path=" + path;
}

std::vector<Socksaddr> relayHops(const data::NodeRoute* route, const InboundContext* metadata) {
  std::vector<Socksaddr> out;
  if (route == nullptr || route->hops_size() == 0) return out;
  uint16_t port = serverPort(metadata);
  if (route->hops_size() == 1) {
    out.push_back(common::metadata::ParseSocksaddrHostPort(route->hops()[0].ip(), port));
    return out;
  }
  for (int i = 1; i < route->hops_size(); i++)
    out.push_back(common::metadata::ParseSocksaddrHostPort(route->hops()[i].ip(), port));
  return out;
}

Socksaddr relayEntry(const data::NodeRoute& route, const InboundContext* metadata) {
  if (route.hops_size() == 0) return {};
  return common::metadata::ParseSocksaddrHostPort(route.hops()[0].ip(), serverPort(metadata));
}

std::string relayRouteKey(adapter::Coordinator* coordinator, const InboundContext& metadata) {
  if (!metadata.Node) return "";
  if (coordinator != nullptr)
    return coordinator->Optimization().RelayRouteStoreTag(metadata.Node->id(), metadata.Destination, metadata.Network);
  return metadata.Node->id() + "-" + (metadata.Destination.IsIPv6() ? "ipv6" : "ipv4") + "-" + metadata.Network;
}

Ref<data::RelayRoute> Multipath::domesticRelayRoute(const InboundContext& metadata, Ref<data::RelayRoute> route) {
  if (!route) return nullptr;
  if (!coordinator_) return route;
  Ref<data::ProfileState> state = metadata.ProfileState;
  if (metadata.Profile) {
    if (auto current = coordinator_->Data().GetProfileState(metadata.Profile->id())) state = current;
  }
  adapter::RefList<data::NodeRoute> routes;
  for (const auto& r : route->routes()) routes.push_back(std::make_shared<data::NodeRoute>(r));
  auto allowed = coordinator_->Optimization().FilterDomesticRoutes(routes, state, metadata.Destination);
  if (allowed.size() == routes.size()) return route;
  auto out = std::make_shared<data::RelayRoute>();
  out->set_tag(route->tag());
  out->set_addr(route->addr());
  for (const auto& r : allowed)
    if (r) *out->add_routes() = *r;
  return out;
}

Unregister Multipath::registerRelayRouteRefresh(const InboundContext& metadata, RelayRouteCallback callback) {
  std::string key = relayRouteKey(coordinator_.get(), metadata);
  if (!coordinator_ || key.empty() || metadata.ConnectionID.IsZero() || !callback) return [] {};
  std::string profile = metadata.Profile ? metadata.Profile->id() : "";
  UUID id = metadata.ConnectionID;
  // The wrapped callback keeps its own copy of what the filter reads.
  auto filter_on = std::make_shared<InboundContext>();
  filter_on->Profile = metadata.Profile;
  filter_on->ProfileState = metadata.ProfileState;
  filter_on->Destination = metadata.Destination;
  std::weak_ptr<Multipath> self = weak_from_this();
  coordinator_->Selection().RegisterRelayRouteSession(key, profile, id, [self, filter_on, callback](Ref<data::RelayRoute> r) {
    auto m = self.lock();
    callback(m ? m->domesticRelayRoute(*filter_on, std::move(r)) : std::move(r));
  });
  auto coordinator = coordinator_;
  return [coordinator, key, profile, id] { coordinator->Selection().UnregisterRelayRouteSession(key, profile, id); };
}

void Multipath::logOutboundRelay(const runtime::Context& ctx, const InboundContext* metadata,
                                 const Socksaddr& destination) {
  if (!logger_) return;
  logger_->InfoContext(ctx, "outbound ", relaySelectionLabel(metadata), " dest=", destination.String());
}

void Multipath::logRelayMode(const runtime::Context& ctx, const InboundContext* metadata, std::string_view mode,
                             int tcp_paths, int udp_paths, int mtu) {
  if (!logger_) return;
  std::string line = "relay mode=" + std::string(mode) + " " + relaySelectionLabel(metadata) +
                     " destination=" + (metadata ? metadata->Destination.String() : "") +
                     " connUUID=" + (metadata ? metadata->ConnectionID.String() : UUID{}.String()) +
                     " tcp_paths=" + std::to_string(tcp_paths) + " udp_paths=" + std::to_string(udp_paths);
  if (mtu > 0) line += " vrn_mtu=" + std::to_string(mtu);
  logger_->InfoContext(ctx, line);
}

void Multipath::logRelayHopsUpdated(const runtime::Context& ctx, const InboundContext* metadata,
                                    std::string_view mode, int paths) {
  if (!logger_ || paths == 0) return;
  logger_->InfoContext(ctx, "relay hops updated mode=", std::string(mode), " ", relaySelectionLabel(metadata),
                       " destination=", metadata ? metadata->Destination.String() : "",
                       " connUUID=", metadata ? metadata->ConnectionID.String() : UUID{}.String(),
                       " paths=", std::to_string(paths));
}

}  // namespace velkor::protocol::vrn::client
