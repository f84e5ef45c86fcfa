/*
 * Picks relays by position, latency and earlier picks, and puts the reasons into words for the
 * log. Positions come from the client info or from a country database lookup, and an unknown
 * position makes the distance rules step aside rather than reject relays. keepRelaysOnTheWay thins
 * a candidate list, keepRecentRelay may swap the chosen relay for the previous one, and
 * recoverSelectionRelays answers when a location selection has nothing ready. correctUDPRelays
 * applies the candidate and cluster rules again to flows that are already running. The sources are
 * optional, so each one is tested before use and its absence has a defined fallback.
 */
#include "coordinator/relaygeo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "data/records.h"
#include "geoip/reader.h"

namespace velkor::coordinator {

using adapter::Ref;
using common::logger::Level;

namespace {

// Changes only A to Z, so the result does not depend on the locale and other bytes pass through as
// they are.
std::string GeoLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Compares ids rather than pointers, because the same relay can be held through different Ref
// objects. Empty entries never match.
bool GeoHas(const NodeList& list, const data::Node& n) {
  return std::any_of(list.begin(), list.end(), [&](const Ref<data::Node>& e) { return e && e->id() == n.id(); });
}

GeoPoint GeoNodePoint(const data::Node* n) {
  if (n == nullptr) return {};
  // Only the exact pair (0, 0) counts as no position; a node at (0, 5) is on the equator and
  // known.
  return {!(n->latitude() == 0 && n->longitude() == 0), n->latitude(), n->longitude()};
}

// Matches by prefix, so "udp4" and "udp6" both become "udp". A name with none of the three
// prefixes is returned unchanged, and a short or empty name is fine because substr from 0 does not
// throw.
std::string GeoNetworkWord(std::string_view network) {
  if (network.substr(0, 3) == "tcp") return "tcp";
  if (network.substr(0, 3) == "udp") return "udp";
  if (network.substr(0, 2) == "ip") return "ip";
  return std::string(network);
}

// A null profile and a profile without groups both give an empty list, which logSkippedNearRelays
// reads as no group restriction.
std::vector<std::string> GeoGroupIDs(const data::Profile* profile) {
  if (profile == nullptr) return {};
  return {profile->node_group_ids().begin(), profile->node_group_ids().end()};
}

// The format must hold exactly one int conversion. Text beyond 159 characters is cut off by
// snprintf, so callers append variable parts such as the network name to the result instead of
// formatting them here.
std::string GeoCount(const char* format, int a) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, a);
  return buf;
}

}  // namespace

// Compares the length of the two legs through the relay with the direct line. The fixed 800 km
// allowance applies up to a direct distance of 3200 km, and a quarter of the distance beyond that:
// 1000 km direct allows 800 km more, 4000 km direct allows 1000 km more. The known flags are not
// looked at, so callers must check them first.
bool relayOnTheWay(const GeoPoint& user, const GeoPoint& relay, const GeoPoint& destination) {
  const double direct = haversineDistance(user.lat, user.lon, destination.lat, destination.lon);
  const double via = haversineDistance(user.lat, user.lon, relay.lat, relay.lon) +
                     haversineDistance(relay.lat, relay.lon, destination.lat, destination.lon);
  return via - direct <= std::max(0.25 * direct, 800.0);  // false for NaN
}

NodeList filterRelaysOnTheWay(const NodeList& nodes, const GeoPoint& user, const GeoPoint& destination) {
  NodeList out;
  for (const auto& n : nodes) {
    if (!n) continue;
    GeoPoint at = GeoNodePoint(n.get());
    // A relay without a position cannot be judged, so it stays in rather than being lost for
    // missing data.
    if (!at.known || relayOnTheWay(user, at, destination)) out.push_back(n);
  }
  return out;
}

// Answering true also stamps the key, so call this only when the note will really be written. A
// refused call leaves the old time in place, which means a steady stream of calls still gets one
// note through per gap instead of pushing it back for ever.
bool explainRelayDue(const std::string& key, runtime::MonoTime now) {
  static std::mutex mu;
  static std::map<std::string, runtime::MonoTime> written;
  std::lock_guard lock(mu);
  auto it = written.find(key);
  // The comparison is strict, so a call exactly 60 seconds after the last note is due again.
  if (it != written.end() && now - it->second < kRelayNoteGap) return false;
  written[key] = now;
  return true;
}

// Returns an empty string both for an unknown key and for an expired pick. A pick aged exactly 600
// seconds still counts. Expired entries stay in the map until note overwrites them.
std::string stickyRelays::last(const std::string& key, runtime::WallTime now) {
  std::lock_guard lock(mu_);
  auto it = picks_.find(key);
  if (it == picks_.end() || now - it->second.at > kStickyFor) return {};
  return it->second.nodeID;
}

void stickyRelays::note(const std::string& key, std::string node_id, runtime::WallTime now) {
  std::lock_guard lock(mu_);
  picks_[key] = {std::move(node_id), now};
}

// clock_ is initialised from src_, not from the parameter, which has been moved from by then. This
// relies on src_ being declared before clock_ in the class. Only a reference is kept, so a clock
// passed in must outlive this object.
RelayGeo::RelayGeo(RelayGeoSources sources)
    : src_(std::move(sources)), clock_(src_.clock ? *src_.clock : runtime::SystemClock()) {}

void RelayGeo::log(Level level, std::string text) {
  if (src_.logger) src_.logger->Log(level, std::move(text));
}

GeoPoint RelayGeo::addrGeo(const common::netip::Addr& address) {
  // An unset has_router counts as a router being there; only a callback that answers false turns
  // lookups off.
  if (src_.has_router && !src_.has_router()) return {};
  auto reader = src_.country_reader ? src_.country_reader() : nullptr;
  // The qualified name is needed because this method hides the free function of the same name. The
  // shared pointer held in reader keeps the database open during the lookup.
  auto at = coordinator::addrGeo(reader.get(), address);
  return {at.known, at.latitude, at.longitude};
}

// Coordinates reported by the client win over the position of its IP. The IP is looked up only
// when both coordinates are zero, and an IP that does not parse leaves the position unknown.
GeoPoint RelayGeo::userGeo() {
  auto info = src_.client_info ? src_.client_info() : nullptr;
  if (!info) return {};
  if (info->latitude() != 0 || info->longitude() != 0) return {true, info->latitude(), info->longitude()};
  auto ip = common::netip::ParseAddr(info->ip());
  return ip.Ok() ? addrGeo(*ip) : GeoPoint{};
}

GeoPoint RelayGeo::destinationGeo(const Socksaddr& destination) {
  // A destination given as a domain name has no position here, since nothing is resolved.
  return destination.IsIP() ? addrGeo(destination.Addr) : GeoPoint{};
}

ChainHeading RelayGeo::chainHeading() {
  ChainHeading h;
  GeoPoint user = userGeo();
  h.user_known = user.known;
  h.user_lat = user.lat;
  h.user_lon = user.lon;
  if (src_.policy) {
    auto [home, known] = src_.policy->clientDomesticGeo();
    // home_country keeps its default when the policy does not know the country, so an unknown home
    // is not mistaken for a real one.
    if (known) h.home_country = home;
  }
  return h;
}

// Returns the list unchanged when either end has no position. The result is empty only if the
// input was empty, so a caller that had a relay to use still has one afterwards.
NodeList RelayGeo::keepRelaysOnTheWay(NodeList candidates, const Socksaddr& destination) {
  if (candidates.empty()) return candidates;
  GeoPoint user = userGeo();
  if (!user.known) return candidates;
  GeoPoint dest = destinationGeo(destination);
  if (!dest.known) return candidates;
  NodeList kept = filterRelaysOnTheWay(candidates, user, dest);
  // A detour is better than no relay, so when the rule would drop the whole list it is given up
  // and a line is logged.
  if (kept.empty()) {
    log(Level::kInfo, "find-node: no relay is on the way to " + destination.String() +
                          "; relaying through the nearest one anyway");
    return candidates;
  }
  if (kept.size() < candidates.size()) {
    log(Level::kDebug, "find-node: on-the-way relays=" + std::to_string(kept.size()) + "/" +
                           std::to_string(candidates.size()) + " dest=" + destination.String());
  }
  return kept;
}

std::optional<int32_t> RelayGeo::stickyLatency(const data::Node& node, const Socksaddr& destination,
                                               const std::string& network, const Ref<data::ProfileState>& state) {
  if (!src_.chooser) return std::nullopt;
  auto route = src_.chooser->GetRelayRoute(node.id(), destination, network);
  // The domestic policy runs before the best path is taken, so the latency compared for stickiness
  // is that of a path this profile may use, not of one the policy removes.
  if (src_.policy) route = src_.policy->applyDomesticRoutePolicy(route, state, destination);
  auto best = bestPathOf(route.get());
  if (!best) return std::nullopt;
  return best->latency;
}

// Keeps a profile on its previous relay unless the new one is clearly faster, so that small swings
// in latency do not move it back and forth. The relay finally returned is the one recorded, which
// also restarts its 600 seconds: a relay in steady use does not expire. Without a chosen relay or
// a profile id nothing is read or recorded.
Ref<data::Node> RelayGeo::keepRecentRelay(const std::string& profile_id, const Socksaddr& destination,
                                          const std::string& network, const NodeList& candidates,
                                          Ref<data::Node> chosen, const Ref<data::ProfileState>& state) {
  if (!chosen || profile_id.empty()) return chosen;
  const std::string key = profile_id + "|" + network;
  const std::string picked_id = recent_.last(key, clock_.Wall());
  if (!picked_id.empty() && picked_id != chosen->id() && src_.chooser) {
    // The earlier pick must still be among the current candidates and inside the cluster near this
    // destination. The key holds no destination, so a pick made for one server could otherwise be
    // carried over to a server far from it.
    auto cluster = src_.chooser->destinationRelayCluster(candidates, destination);
    Ref<data::Node> picked;
    for (const auto& n : cluster.near)
      if (n && n->id() == picked_id) picked = n;
    if (picked) {
      auto was = stickyLatency(*picked, destination, network, state);
      auto now = stickyLatency(*chosen, destination, network, state);
      bool stay = false;
      // A previous relay without a measurement gives way. If only the new one lacks a measurement,
      // the previous one stays, whatever its latency.
      if (was) {
        if (!now) {
          stay = true;
        } else {
          // The margin is a fifth of the new latency but at least 20 ms. At 60 ms a fifth is 12,
          // so the old relay stays up to 80 ms; at 200 ms a fifth is 40, so it stays at 240 and
          // loses at 241.
          const auto fifth = static_cast<int32_t>(static_cast<float>(*now) * 0.2f);
          stay = *was <= *now + std::max<int32_t>(20, fifth);
        }
      }
      if (stay) {
        // stay is set only when was holds a value, so it can be read here, while now may be empty
        // and is then logged as 0.
        log(Level::kDebug, "find-node: staying on relay=" + picked->name() + " (" + std::to_string(*was) + "ms) over " +
                               chosen->name() + " (" + (now ? std::to_string(*now) : std::string("0")) +
                               "ms) dest=" + destination.String());
        chosen = picked;
      }
    }
  }
  recent_.note(key, chosen->id(), clock_.Wall());
  return chosen;
}

// Collects the catalogue nodes inside the location selection that the profile may use, whether or
// not they have a measured route. The order is the order in which they are tried: selection rank
// first, then distance to the destination, or id when the destination has no position.
NodeList RelayGeo::selectionRelays(const Socksaddr& destination, const Ref<data::ProfileState>& state,
                                   const Ref<data::Profile>& profile) {
  NodeList out;
  std::vector<std::string> refusals;
  const auto groups = GeoGroupIDs(profile.get());
  for (const auto& n : src_.nodes ? src_.nodes() : NodeList{}) {
    if (!n || !nodeMatchesProfileSelection(n.get(), state.get())) continue;
    std::string why = src_.chooser ? src_.chooser->Groups().relayNodeRejection(n.get(), profile.get(), groups, true) : "";
    if (why.empty()) {
      out.push_back(n);
    } else {
      refusals.push_back(n->name() + ": " + why);
    }
  }
  // Logged only if every matching node was refused. A selection that matches no node at all stays
  // silent here.
  if (out.empty() && !refusals.empty()) {
    std::string list;
    for (const auto& r : refusals) list += (list.empty() ? "" : ", ") + r;
    log(Level::kError, "find-node: " + profileSelectionLog(state.get()) + " has no relay this profile may use (" +
                           list + ")");
  }
  GeoPoint dest = destinationGeo(destination);
  std::vector<std::pair<Ref<data::Node>, std::pair<int, double>>> keyed;
  for (auto& n : out) {
    int rank = state && src_.preview_selection_rank ? src_.preview_selection_rank(*n, *state) : 0;
    double dist = dest.known ? haversineDistance(n->latitude(), n->longitude(), dest.lat, dest.lon) : 0;
    keyed.push_back({n, {rank, dist}});
  }
  // Rank and distance are computed once per node beforehand, so the comparison works on fixed
  // values. The sort is stable, so nodes with equal rank and distance keep their catalogue order.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.second.first != b.second.first) return a.second.first < b.second.first;
    if (dest.known) return a.second.second < b.second.second;
    return a.first->id() < b.first->id();
  });
  out.clear();
  for (auto& [n, k] : keyed) out.push_back(std::move(n));
  return out;
}

// Walks the checks from the outside in and returns the first that fails: refusal by the chooser,
// nothing stored, nothing usable, nothing left after the domestic policy, nothing plain, nothing
// that carries the network. Each count is taken from the last stage that still had routes, so "2
// stored, none usable" shows where they were lost. The text is for the log; an empty result means
// there is no chooser.
std::string RelayGeo::selectionRelayUnready(const data::Node& relay, const std::string& network,
                                            const Ref<data::ProfileState>& state, const Ref<data::Profile>& profile,
                                            const Socksaddr& destination) {
  if (!src_.chooser) return {};
  std::string why = src_.chooser->Groups().relayNodeRejection(&relay, profile.get(), GeoGroupIDs(profile.get()), true);
  if (!why.empty()) return why;
  const std::string key = src_.store_key ? src_.store_key(relay.id(), destination, network) : std::string();
  auto stored = src_.stored_route ? src_.stored_route(key) : nullptr;
  if (!stored || stored->routes().empty()) return "no routes stored for " + key;
  auto usable = src_.chooser->GetRelayRoute(relay.id(), destination, network);
  if (!usable) return GeoCount("%d stored, none usable (all lost or unmeasured)", stored->routes_size());
  auto domestic = src_.policy ? src_.policy->domesticRoutePolicy(usable, state, destination) : usable;
  if (!domestic || domestic->routes().empty())
    return GeoCount("%d usable, all first through a server in your country", usable->routes_size());
  auto plain = src_.policy ? src_.policy->plainRelayRoute(domestic, state) : domestic;
  if (plain && !plain->routes().empty()) {
    // Every stage passed, so the relay can carry the traffic at this moment. That can happen when
    // a measurement arrives between the caller's filtering and this explanation.
    if (relayRouteCarries(plain.get(), network))
      return !state || nodeMatchesProfileSelection(&relay, state.get()) ? "ready now" : "outside the selection";
    return GeoCount("%d routes, none carries ", plain->routes_size()) + network;
  }
  return GeoCount("%d usable, none plain (direct or one server) for this profile", domestic->routes_size());
}

std::string RelayGeo::selectionRelaysUnready(const NodeList& relays, const std::string& network,
                                             const Ref<data::ProfileState>& state, const Ref<data::Profile>& profile,
                                             const Socksaddr& destination) {
  std::string out;
  for (const auto& n : relays) {
    if (!n) continue;
    if (!out.empty()) out += "; ";
    out += n->name() + ": " + selectionRelayUnready(*n, network, state, profile, destination);
  }
  return out;
}

// Keeps the profile inside its chosen location. Relays of the selection that the wider filter
// accepts are returned at once; otherwise up to three are measured again and the whole selection
// is returned for the caller to try in order. An empty result means the selection has no relay
// this profile may use.
NodeList RelayGeo::recoverSelectionRelays(const Socksaddr& destination, const std::string& network,
                                          const Ref<data::ProfileState>& state, const Ref<data::Profile>& profile) {
  NodeList selection = selectionRelays(destination, state, profile);
  if (selection.empty()) return selection;
  const std::string sel = profileSelectionLog(state.get());
  if (src_.chooser) {
    NodeList ready = src_.chooser->filterNodesWith(destination, network, state, profile, true, true);
    if (!ready.empty()) {
      log(Level::kInfo, "find-node: relays in " + sel + " are not ready; staying in the selection (" +
                            std::to_string(ready.size()) + ")");
      return ready;
    }
  }
  // The refresh takes the head of the sorted list, so the relays that will be tried first are also
  // measured first.
  const size_t n = std::min(kRecoveryRefreshes, selection.size());
  for (size_t i = 0; i < n; i++) {
    if (!src_.recover_relay) break;
    // The callback and the id are copied into the task, because it may run after this call has
    // returned and the selection list is gone.
    auto task = [fn = src_.recover_relay, id = selection[i]->id()] { fn(id, kRecoveryRefreshLimit); };
    if (src_.spawn) {
      src_.spawn(std::move(task));
    } else {
      task();
    }
  }
  // The key leaves out the destination itself and keeps only its address family, so many
  // connections from one selection share a single limited warning.
  const std::string key = "unready|" + sel + "|" + network + "|" + std::string(familyLetter(destination));
  std::string line = "find-node: no relay in " + sel + " is ready for " + network + "; measuring " +
                     std::to_string(n) + " in the background, trying them in order (" +
                     selectionRelaysUnready(selection, network, state, profile, destination) + ")";
  if (src_.warn_limited) {
    src_.warn_limited(key, std::move(line));
  } else {
    log(Level::kWarn, std::move(line));
  }
  return selection;
}

// Returns a better relay for a running flow, or null to leave it alone. Null covers a missing or
// inactive state, direct mode, a relay pinned by the user's node mode, too few candidates and a
// current relay that is already near the destination.
Ref<data::Node> RelayGeo::properRelayFor(const Ref<data::Node>& current, const Socksaddr& destination,
                                         const Ref<data::ProfileState>& state, const std::string& network,
                                         const Ref<data::Profile>& profile) {
  if (!state || !state->active() || !current || !src_.chooser) return nullptr;
  const int mode = state->mode();
  if (mode == data::ROUTING_MODE_DIRECT) return nullptr;
  if (mode == data::ROUTING_MODE_NODE && state->has_node_id() && !state->node_id().empty()) return nullptr;
  NodeList candidates = src_.chooser->FilterNodes(destination, network, state, profile);
  // In the three location modes the selection decides where relays may be, so the detour rule is
  // not applied on top of it.
  if (mode != data::ROUTING_MODE_REGIONAL && mode != data::ROUTING_MODE_COUNTRY && mode != data::ROUTING_MODE_CITY)
    candidates = keepRelaysOnTheWay(std::move(candidates), destination);
  if (candidates.size() <= 1) return nullptr;
  auto cluster = src_.chooser->destinationRelayCluster(candidates, destination).near;
  // Being in the near cluster is enough to stay, even if another relay there is faster. Correction
  // is about distance, and moving for latency alone would break flows for little gain.
  if (GeoHas(cluster, *current)) return nullptr;
  auto best = src_.chooser->pickBestLatencyRelayNode(cluster, network, state.get(), destination);
  if (!best || best->id() == current->id()) return nullptr;
  return best;
}

void RelayGeo::correctUDPRelays() {
  if (!src_.each_flow) return;
  std::vector<std::function<void()>> closing;
  src_.each_flow([&](const TrackedFlow& f) {
    if (GeoNetworkWord(f.network) != "udp" || !f.node || !f.destination.IsIP()) return;
    // WireGuard traffic is left alone, whether it is recognised by the inbound or by an outbound
    // name starting with "wg-"; rfind with position 0 is a prefix test.
    if (f.inbound_type == "wireguard" || f.inbound == "wireguard" || f.outbound.rfind("wg-", 0) == 0) return;
    auto better = properRelayFor(f.node, f.destination, f.state, "udp", f.profile);
    if (!better) return;
    log(Level::kInfo, "relay-correct: udp " + f.destination.String() + " moves from " + f.node->name() + " to " +
                          better->name() + " (nearer the game server)");
    if (f.close) closing.push_back(f.close);
  });
  // Closing waits until the walk is over, because a close may remove its flow from the collection
  // that each_flow is still going through. The flow is not rerouted here, only ended.
  for (auto& close : closing) close();
}

// An empty string stands for every kind of failure: a domain name, no router, no reader, a failed
// lookup or no entry. Callers take it as nothing to explain.
std::string RelayGeo::destinationCountry(const Socksaddr& destination) {
  if (!destination.IsIP()) return {};
  if (src_.has_router && !src_.has_router()) return {};
  auto reader = src_.country_reader ? src_.country_reader() : nullptr;
  if (!reader) return {};
  auto geo = reader->Lookup(destination.Addr);
  if (!geo.Ok() || !*geo) return {};
  return (*geo)->Country;
}

// An empty result means a usable route exists. The block after a failed check is tested before the
// carry check, so a relay with good routes is still reported as blocked while the block lasts.
std::string RelayGeo::relayRouteRejection(const data::Node& node, const Socksaddr& destination,
                                          const Ref<data::ProfileState>& state, const std::string& network) {
  Ref<data::RelayRoute> route = src_.chooser ? src_.chooser->GetRelayRoute(node.id(), destination, network) : nullptr;
  if (src_.policy) route = src_.policy->applyDomesticRoutePolicy(route, state, destination);
  if (!route || route->routes().empty()) return "no measured route";
  const std::string word = GeoLower(network);
  RelayRouteKey key(node.id(), familyWord(destination) == "ipv6", word);
  if (src_.relay_route_unavailable && src_.relay_route_unavailable(key.View()))
    return "blocked for a while after a failed check";
  if (relayRouteCarries(route.get(), word)) return {};
  return "no route carries " + word;
}

void RelayGeo::logSkippedNearRelays(const NodeList& candidates, const Ref<data::Node>& chosen,
                                    const std::string& network, const Ref<data::ProfileState>& state,
                                    const Ref<data::Profile>& profile, const Socksaddr& destination) {
  if (!chosen) return;
  const std::string country = destinationCountry(destination);
  if (country.empty() || chosen->country() == country || !src_.chooser) return;
  const auto groups = GeoGroupIDs(profile.get());
  for (const auto& n : src_.nodes ? src_.nodes() : NodeList{}) {
    // Candidates are left out because they did take part in the choice; this log is about relays
    // that never reached it. Countries are compared exactly, including case.
    if (!n || n->country() != country || GeoHas(candidates, *n)) continue;
    if ((static_cast<uint32_t>(n->flags()) & data::NODE_FLAG_RELAY) == 0) continue;
    if (!profileFlagsAllowNode(n.get(), profile.get())) continue;
    // Without groups each node passes; with groups one match is enough.
    if (!groups.empty() && std::none_of(groups.begin(), groups.end(), [&](const std::string& g) {
          return src_.chooser->Groups().matchesNodeGroup(n.get(), g);
        })) {
      continue;
    }
    std::string reason = src_.chooser->Groups().relayNodeRejection(n.get(), profile.get(), groups, false);
    if (reason.empty()) reason = relayRouteRejection(*n, destination, state, network);
    // Reached by elimination: the chooser accepts the relay and its route works, so the detour
    // rule is what remains to explain its absence.
    if (reason.empty()) reason = "not on the way";
    log(Level::kInfo, "find-node: " + n->name() + " is in the game server's country (" + country +
                          ") but was skipped: " + reason + "; using " + chosen->name() + " for " +
                          destination.String());
  }
}

void RelayGeo::explainRelayChoice(const Ref<data::Node>& chosen, const NodeList& candidates,
                                  const std::string& network, const Ref<data::ProfileState>& state,
                                  const Ref<data::Profile>& profile, const Socksaddr& destination, bool selection) {
  if (!chosen) return;
  const std::string country = destinationCountry(destination);
  if (country.empty() || chosen->country() == country || !src_.chooser) return;
  const auto groups = GeoGroupIDs(profile.get());
  for (const auto& n : src_.nodes ? src_.nodes() : NodeList{}) {
    if (!n || n->country() != country || n->id() == chosen->id()) continue;
    // This check comes after the cheap filters because it uses up the slot for the minute. The key
    // holds neither destination nor network, so a note about one server also silences the same
    // relay for others until the gap has passed.
    if (!explainRelayDue(n->id() + "|" + country, clock_.Now())) continue;
    // The reasons run from the most basic to the most specific, and the first one found is kept.
    // Only a relay that was allowed, inside the selection, routable and among the candidates gets
    // as far as having lost on ping or score.
    std::string reason = src_.chooser->Groups().relayNodeRejection(n.get(), profile.get(), groups, false);
    if (reason.empty() && selection && !nodeMatchesProfileSelection(n.get(), state.get()))
      reason = "outside the profile's location selection (" + profileSelectionLog(state.get()) + ")";
    if (reason.empty()) reason = relayRouteRejection(*n, destination, state, network);
    if (reason.empty() && !GeoHas(candidates, *n)) reason = "not on the way from the user to the game server";
    if (reason.empty()) reason = "lost to " + chosen->name() + " on ping/score";
    log(Level::kInfo, "find-node: " + n->name() + " (" + country + ") not used for " + destination.String() + " " +
                          network + ": " + reason + "; using " + chosen->name());
  }
}

}  // namespace velkor::coordinator
