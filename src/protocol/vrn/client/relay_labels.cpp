// The labels of the relay choice: hop labels, the hops and entry of a route,
// the route store key; and which connections are DNS ones.
#include "protocol/vrn/client/client.h"
#include "data/records.h"

namespace velkor::protocol::vrn::client {

namespace {
// Gives 0 when the server version is not known, and the addresses built from it then have port 0.
uint16_t serverPort(const InboundContext* metadata) {
  if (metadata == nullptr || !metadata->ServerVersion) return 0;
  return static_cast<uint16_t>(metadata->ServerVersion->port());
}
}  // namespace

// Either sign is enough: port 53 counts whatever the protocol says, and "dns" counts on any port.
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
  // Loaded once, so the address and the path in the label come from the same route even if another
  // is stored meanwhile.
  const auto route = metadata != nullptr ? metadata->RelayRoute.load() : nullptr;
  if (!route) return "relay=none";
  const auto& rr = *route;
  std::string name = metadata->Node ? metadata->Node->name() : "";
  std::string id = metadata->Node ? metadata->Node->id() : "";
  std::string path = rr.routes_size() > 0 ? relayRouteHopLabel(&rr.routes()[0]) : "";
  return "relay=" + name + " id=" + id + " relay_ip=" + rr.addr() + " path=" + path;
}

// Leaves out the first hop, which relayEntry returns: A, B, C gives B, C. A route of one hop keeps
// it, so A is both the entry and the only hop.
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

// Without a coordinator the key looks like "n1-ipv4-udp", where a destination that is not IPv6
// counts as ipv4. No node gives an empty key.
std::string relayRouteKey(adapter::Coordinator* coordinator, const InboundContext& metadata) {
  if (!metadata.Node) return "";
  if (coordinator != nullptr)
    return coordinator->Optimization().RelayRouteStoreTag(metadata.Node->id(), metadata.Destination, metadata.Network);
  return metadata.Node->id() + "-" + (metadata.Destination.IsIPv6() ? "ipv6" : "ipv4") + "-" + metadata.Network;
}

}  // namespace velkor::protocol::vrn::client
