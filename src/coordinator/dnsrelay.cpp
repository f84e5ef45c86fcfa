/*
 * Picks the relay that a DNS query goes through and writes it into the inbound context, with the
 * server version and route where there are any. FindBestNodeForDNS takes its candidates from
 * relayPool, which follows the matching profile or else allows any relay. It then prefers nodes
 * outside the avoided country and the client's own, and takes the nearest one, or the choice of
 * lowestLossNode when no distance can be computed.
 */
#include "coordinator/dnsrelay.h"

#include <utility>

#include "coordinator/optimize/candidates.h"
#include "coordinator/relaychoice.h"
#include "data/records.h"
#include "geoip/reader.h"

namespace velkor::coordinator {

using adapter::Ref;
using common::logger::Level;

namespace {

void Debug(const RelayChoiceSources& sources, std::string text) {
  if (sources.logger) sources.logger->Log(Level::kDebug, std::move(text));
}

}  // namespace

// DNSProfileID goes before the context's own profile. Title and profile must both be active and
// the action "route"; otherwise nothing is returned and relayPool falls back to any relay.
std::optional<DNSRelayChoice::Profile> DNSRelayChoice::lookupProfile(const adapter::InboundContext& md) {
  std::string id = !md.DNSProfileID.empty() ? md.DNSProfileID : md.Profile ? md.Profile->id() : std::string();
  if (id.empty() || !sources_.find_profile_by_rule_tag) return std::nullopt;
  auto [profile, title] = sources_.find_profile_by_rule_tag(id);
  if (!profile || !title || !title->enabled() || profile->route_action() != "route") return std::nullopt;
  auto ts = sources_.title_state ? sources_.title_state(profile->title_id()) : nullptr;
  if (!ts || !ts->active()) return std::nullopt;
  auto state = sources_.profile_state ? sources_.profile_state(profile->id()) : nullptr;
  if (!state || !state->active()) return std::nullopt;
  return Profile{profile, state};
}

DNSRelayChoice::Pool DNSRelayChoice::relayPool(adapter::InboundContext& md) {
  const std::string network = DNSNetwork(md.Network);
  if (auto p = lookupProfile(md)) {
    Pool pool{{}, p->state, "profile " + localizedProfileName(p->profile.get(), "en")};
    // Direct mode returns an empty pool on purpose: FindBestNodeForDNS then stops without choosing
    // a relay, instead of falling back to any relay.
    if (p->state->mode() == data::ROUTING_MODE_DIRECT) return pool;
    pool.nodes = chooser_.FilterNodes(md.Destination, network, p->state, p->profile);
    const bool selection = inSelectionMode(p->state.get());
    if (selection && pool.nodes.empty()) {
      pool.nodes = hooks_.recover_selection_relays
                       ? hooks_.recover_selection_relays(md.Destination, network, p->state, p->profile)
                       : chooser_.filterNodesWith(md.Destination, network, p->state, p->profile, true, true);
    }
    // Tested again because the recovery above may have filled the pool; only a pool still empty is
    // reported as an issue.
    if (selection && pool.nodes.empty()) {
      md.RelayIssue = {"no_relay_available", profileSelectionLabel(p->state.get())};
      Debug(sources_, "dns relay: " + pool.label + " has no relay ready in " + profileSelectionLog(p->state.get()));
    }
    return pool;
  }
  return {chooser_.anyRelayPool(md.Destination, network), nullptr, "any relay"};
}

// Takes the first node in pool order whose first route has no loss at all. Losses above 0 are not
// compared; if no node qualifies, the front of the pool is returned.
Ref<data::Node> DNSRelayChoice::lowestLossNode(const NodeList& pool, const adapter::InboundContext& md) {
  const std::string network = DNSNetwork(md.Network);
  for (const auto& n : pool) {
    if (!n) continue;
    auto route = chooser_.relayRouteOf(*n, md.Destination, network);
    if (route && !route->routes().empty() && route->routes(0).packet_loss() == 0) return n;
  }
  return pool.empty() ? nullptr : pool.front();
}

void DNSRelayChoice::FindBestNodeForDNS(adapter::InboundContext& md) {
  // Clears the issue left by an earlier choice on the same context.
  md.RelayIssue = {};
  Pool pool = relayPool(md);
  if (pool.nodes.empty()) return;
  auto info = sources_.client_info ? sources_.client_info() : nullptr;
  auto r = sources_.country_reader ? sources_.country_reader() : nullptr;
  ClientGeo at = clientGeo(r.get(), info.get());
  const std::string country = !at.country.empty() ? at.country : info ? info->country() : std::string();
  NodeList kept;
  for (const auto& n : pool.nodes) {
    if (!n || n->country() == kDNSAvoidedCountry) continue;
    if (!country.empty() && equalFold(n->country(), country)) continue;
    kept.push_back(n);
  }
  // The country filter is only a preference: if it would remove every node, the unfiltered pool
  // stays, which is why null nodes are checked again below.
  if (!kept.empty()) pool.nodes = std::move(kept);

  Ref<data::Node> chosen;
  if (at.found) {
    double best = 0;
    for (const auto& n : pool.nodes) {
      if (!n || !HasLocation(*n)) continue;
      double dist = haversineDistance(at.latitude, at.longitude, n->latitude(), n->longitude());
      // Testing chosen first lets the first located node win over the initial best of 0.
      if (!chosen || dist < best) {
        chosen = n;
        best = dist;
      }
    }
  }
  if (!chosen) chosen = lowestLossNode(pool.nodes, md);
  if (!chosen) return;
  md.Node = chosen;
  md.ServerVersion = sources_.server_version ? sources_.server_version() : nullptr;
  // The route is set only when a server version is there; md.Node is already set by then.
  if (md.ServerVersion) {
    const std::string network = DNSNetwork(md.Network);
    auto route = chooser_.relayRouteOf(*chosen, md.Destination, network);
    // The policy needs a profile's state, which is null for the pool of any relay.
    if (pool.state && hooks_.domestic_route_policy)
      route = hooks_.domestic_route_policy(std::move(route), pool.state.get(), md.Destination);
    md.RelayRoute = route;
  }
  Debug(sources_, "dns relay: " + pool.label + " relay=" + chosen->name() + " pool=" + std::to_string(pool.nodes.size()));
}

}  // namespace velkor::coordinator
