/*
 * Keeps the latest round trip per interface, node, IP version and transport in one map with flat
 * text keys, and answers which interface reaches a node fastest. Storing and looking up build the
 * key through the same function, so different spellings of a version or transport meet in one
 * entry. Live probe results come in by way of the path's first address, which is matched to a node
 * before its time is stored. A shared mutex guards the map: readers share it, while storing and
 * clearing take it alone.
 */
#include "coordinator/optimize/entryrtt.h"

#include <mutex>

#include "common/netip/addr.h"
#include "coordinator/optimize/optimize.h"
#include "coordinator/optimize/relaykeys.h"
#include "coordinator/optimize/text.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace netip = common::netip;

// Interface and node keep their case, while version and transport are folded: " eth0 ", "fra-1",
// "ipv5", " TCP " gives eth0|fra-1|ipv4|tcp.
std::optional<std::string> ifaceEntryRTTKey(std::string_view iface, std::string_view node_id, std::string_view version,
                                            std::string_view transport) {
  iface = trimSpace(iface);
  node_id = trimSpace(node_id);
  if (iface.empty() || node_id.empty()) return std::nullopt;
  std::string v = lowerASCII(trimSpace(version));
  if (v != "ipv6") v = "ipv4";
  std::string t = lowerASCII(trimSpace(transport));
  if (t != "tcp" && t != "udp" && t != "icmp") t = "udp";
  std::string key;
  key.append(iface).append("|").append(node_id).append("|").append(v).append("|").append(t);
  return key;
}

std::pair<std::string, std::string> nodeIDAndVersionForIP(std::string_view address, const NodeMap& nodes) {
  auto parsed = netip::ParseAddr(trimSpace(address));
  if (!parsed.Ok()) return {"", ""};
  netip::Addr a = *parsed;
  bool v4 = a.Is4() || a.Is4In6();
  if (v4) a = a.Unmap();
  std::string version = v4 ? "ipv4" : "ipv6";
  for (const auto& [id, node] : nodes) {
    if (!node) continue;
    if (v4) {
      auto n = netip::ParseAddr(node->ipv4());
      if (n.Ok() && n->Unmap() == a) return {node->id(), version};
    } else if (node->has_ipv6()) {
      auto n = netip::ParseAddr(node->ipv6());
      if (n.Ok() && *n == a) return {node->id(), version};
    }
  }
  return {"", version};
}

void IfaceEntryRTT::Store(std::string_view iface, std::string_view node_id, std::string_view version,
                          std::string_view transport, float ms) {
  // Written this way round, the test turns away not-a-number along with 0 and negative times.
  // Lookup can therefore use 0 for no entry.
  if (!(ms > 0)) return;
  auto key = ifaceEntryRTTKey(iface, node_id, version, transport);
  if (!key) return;
  std::unique_lock lock(mu_);
  entries_[*key] = ms;
}

float IfaceEntryRTT::Lookup(std::string_view iface, std::string_view node_id, std::string_view version,
                            std::string_view transport) {
  auto key = ifaceEntryRTTKey(iface, node_id, version, transport);
  if (!key) return 0;
  std::shared_lock lock(mu_);
  auto it = entries_.find(*key);
  return it == entries_.end() ? 0 : it->second;
}

void IfaceEntryRTT::Clear() {
  std::unique_lock lock(mu_);
  entries_ = {};
}

std::map<std::string, float> IfaceEntryRTT::Snapshot() {
  std::shared_lock lock(mu_);
  return entries_;
}

// The version must already be "ipv4" or "ipv6" as in the keys, and the node id must match exactly;
// only the transport is lowered here.
std::string IfaceEntryRTT::FastestIfaceTo(std::string_view node_id, std::string_view version,
                                          std::string_view transport) {
  std::string want = lowerASCII(transport);
  struct Winner {
    std::string_view iface;
    float ms = 0;
    bool set = false;
    void Offer(std::string_view name, float v) {
      // The name has to be compared on a tie, as the walk goes by whole keys: "eth01|" comes
      // before "eth0|", because '1' sorts below '|'.
      if (!set || v < ms || (v == ms && name < iface)) {
        iface = name;
        ms = v;
        set = true;
      }
    }
  };
  Winner any, same;
  // The winners are views into the map's keys, so the lock is held until the result has been
  // copied into a string.
  std::shared_lock lock(mu_);
  for (const auto& [key, ms] : entries_) {
    std::string_view k = key;
    std::string_view parts[4];
    size_t n = 0;
    bool bad = false;
    while (true) {
      auto at = k.find('|');
      // Text is left after four parts, so a name held a '|' and the parts can't be told apart; the
      // key is skipped.
      if (n == 4) {
        bad = true;
        break;
      }
      parts[n++] = k.substr(0, at);
      if (at == std::string_view::npos) break;
      k.remove_prefix(at + 1);
    }
    if (bad || n != 4 || !(ms > 0) || parts[1] != node_id || parts[2] != version) continue;
    any.Offer(parts[0], ms);
    if (parts[3] == want) same.Offer(parts[0], ms);
  }
  if (same.set) return std::string(same.iface);
  if (any.set) return std::string(any.iface);
  return {};
}

std::string estimateIface(IfaceEntryRTT& cache, const data::NodeRoute* route, std::string_view transport,
                          const NodeMap& nodes) {
  if (route == nullptr || route->hops_size() == 0) return {};
  auto [id, version] = nodeIDAndVersionForIP(route->hops(0).ip(), nodes);
  if (id.empty()) return {};
  return cache.FastestIfaceTo(id, version, transport);
}

void ingestProbeSlotsIntoIfaceEntryRTT(IfaceEntryRTT& cache, std::string_view relay_key,
                                       const std::vector<ProbedRouteSlot>& slots, const IngestHooks& hooks) {
  std::string relay = stripNodeRouteVersionSuffix(trimSpace(relay_key));
  NodeMap nodes = hooks.nodes ? hooks.nodes() : NodeMap{};
  bool changed = false;
  for (const auto& s : slots) {
    // Not-a-number fails both comparisons, so such a slot is skipped like a lost one.
    if (s.Iface.empty() || !(s.Latency > 0) || !(s.PacketLoss < 100)) continue;
    std::string transport = s.Network.empty() ? "udp" : lowerASCII(s.Network);
    std::string entry = firstHopFromPathKey(s.PathKey);
    auto [node, version] = nodeIDAndVersionForIP(entry, nodes);
    if (version.empty()) version = "ipv4";
    // With more than one hop the time covers the whole path and says nothing about the entry node
    // alone.
    if (!node.empty() && s.PathKey.find("->") == std::string::npos) {
      float old = cache.Lookup(s.Iface, node, version, transport);
      cache.Store(s.Iface, node, version, transport, s.Latency);
      if (hooks.mark_node_measured) hooks.mark_node_measured(node, version);
      if (hooks.edge_ping) {
        hooks.edge_ping(s.Iface, node, version, transport, s.Latency,
                        hooks.clock ? hooks.clock->Wall() : runtime::SystemClock().Wall());
      }
      if (old != s.Latency) changed = true;
    }
    // The version is that of the path's first address, not the suffix cut from the relay key. On a
    // direct path entry and relay can be the same node; the second store then sees no difference,
    // but changed stays set from the first.
    if (!relay.empty()) {
      float old = cache.Lookup(s.Iface, relay, version, transport);
      cache.Store(s.Iface, relay, version, transport, s.Latency);
      if (old != s.Latency) changed = true;
    }
  }
  // At most one snapshot goes out per call, however many slots changed, and none when the values
  // repeat.
  if (!changed || !hooks.emit) return;
  auto snap = cache.Snapshot();
  if (!snap.empty()) hooks.emit("iface-entry-rtt", std::move(snap));
}

}  // namespace velkor::coordinator
