/*
 * Carries probe results into the stored relay routes and on to the publishing hook. Patches from
 * live probes are stored at once; their publication is either immediate or collected per relay as
 * a set of keys, which a timer's task later reloads and sends. Paths probed on demand take another
 * way: they are verified one after another, folded into copies of the stored routes and published
 * without the per-relay limit.
 */
#include "coordinator/optimize/probepublish.h"

#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/relaykeys.h"
#include "runtime/counted.h"
#include "data/records.h"

namespace velkor::coordinator {

// clock_ is taken from the member hooks_, as the parameter has been moved from by then, so hooks_
// must stay declared before clock_.
ProbePublisher::ProbePublisher(PublishHooks hooks, EntryProber* prober)
    : hooks_(std::move(hooks)), prober_(prober), clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()) {}

void ProbePublisher::Publish(const RelayRoutePatch& patch) {
  if (hooks_.publish_relay_route_patch) hooks_.publish_relay_route_patch(patch);
}

// With a publication at 0 s, patches at 0.2 s and 0.6 s lead to one more at 1 s that holds the
// keys of both.
void ProbePublisher::publishProbePatch(const std::string& relay, const RelayRoutePatch& patch) {
  if (patch.empty()) return;
  for (const auto& [key, record] : patch) {
    RelayRoutePtr kept = hooks_.allowed_relay_route ? hooks_.allowed_relay_route(relay, record) : record;
    if (hooks_.store) hooks_.store(key, kept);
  }
  runtime::MonoTime at{};
  {
    std::lock_guard lock(mu_);
    auto pend = pending_.find(relay);
    if (pend != pending_.end()) {
      // An entry in pending_ means a timer is already armed, so only the keys are added.
      for (const auto& [key, record] : patch) pend->second.insert(key);
      return;
    }
    auto now = clock_.Now();
    auto last = last_.find(relay);
    if (last == last_.end() || now - last->second >= kProbePublishEvery) {
      last_[relay] = now;
    } else {
      auto& keys = pending_[relay];
      for (const auto& [key, record] : patch) keys.insert(key);
      at = last->second + kProbePublishEvery;
    }
  }
  // The default time marks that no delay was chosen.
  if (at == runtime::MonoTime{}) {
    Publish(patch);
    return;
  }
  std::weak_ptr<ProbePublisher> weak = weak_from_this();
  clock_.Schedule(at, [weak, relay] {
    auto self = weak.lock();
    if (!self) return;
    // The clock fires after the coordinator's close as well: no task once
    // its context ended, or one would publish into (and may be the last
    // holder of) a coordinator whose close has waited for its tasks.
    const bool started = runtime::SpawnCountedUnlessEnded(self->hooks_.ctx, self->tasks_, self, "probe-publish", [self, relay] {
      std::shared_ptr<void> owner = self->hooks_.hold_owner ? self->hooks_.hold_owner() : nullptr;
      // Without a hold_owner hook the flush goes ahead; with one, it needs the owner to be still
      // there.
      if (owner || !self->hooks_.hold_owner) self->flushProbePatch(relay);
    }, nullptr);
    if (!started) {
      std::lock_guard lock(self->mu_);
      self->pending_.erase(relay);  // the records are stored; the next patch publishes again
    }
  });
}

// Only keys were collected, so a record patched several times goes out once, as it stands in the
// store now.
void ProbePublisher::flushProbePatch(const std::string& relay) {
  std::set<std::string> keys;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(relay);
    if (it != pending_.end()) {
      keys = std::move(it->second);
      pending_.erase(it);
    }
    // Set under the same lock that takes the keys: a patch arriving during the loads below finds
    // no pending entry and a fresh time, and arms its own timer.
    last_[relay] = clock_.Now();
  }
  RelayRoutePatch patch;
  for (const auto& key : keys) {
    auto record = hooks_.load ? hooks_.load(key) : nullptr;
    if (record) patch[key] = std::move(record);
  }
  Publish(patch);
}

// Results keep the order of paths but may be fewer: null entries are skipped, and paths not
// reached within the limit are missing.
std::vector<std::shared_ptr<const data::NodeRoute>> ProbePublisher::ProbeNodeRoutes(
    const std::vector<std::shared_ptr<const data::NodeRoute>>& paths, std::string_view iface) {
  std::vector<std::shared_ptr<const data::NodeRoute>> out;
  if (paths.empty()) return out;
  // The probes' budget reads the limit on the same clock.
  auto [ctx, cancel] = runtime::WithTimeout(runtime::WithClock(hooks_.ctx, clock_), kProbeNodeRoutesLimit, &clock_);
  std::map<std::string, std::shared_ptr<const data::NodeRoute>> probed;
  for (const auto& path : paths) {
    if (!path) continue;
    if (ctx.Err()) break;  // the rest is left out
    auto copy = std::make_shared<data::NodeRoute>(*path);
    // TCP is used only for a path marked as TCP alone; with both or neither mark it is UDP.
    const char* transport = copy->tcp_available() && !copy->udp_available() ? "tcp" : "udp";
    auto result = prober_ ? prober_->verifyRelayChainOnInterface(ctx, copy.get(), transport, 1, iface) : nullptr;
    if (result && result->packet_received() > 0) {
      applyChainProbeMetrics(copy.get(), result.get());
      std::string key = nodeRoutePathKey(copy.get());
      if (!key.empty()) probed[key] = copy;
    }
    // A path that gave no reply is returned too, with the figures it came with.
    out.push_back(copy);
  }
  cancel();
  if (!probed.empty()) applyProbedNodeRoutesToCache(probed, iface);
  return out;
}

// Matches by path key, so one probed path can update several stored routes, and each of them under
// its own relay.
void ProbePublisher::applyProbedNodeRoutesToCache(
    const std::map<std::string, std::shared_ptr<const data::NodeRoute>>& probed, std::string_view iface) {
  if (probed.empty() || !hooks_.relay_routes) return;
  std::map<std::string, RelayRoutePatch> groups;
  for (const auto& [key, record] : hooks_.relay_routes()) {
    if (!record || record->routes_size() == 0) continue;
    // Stored records are shared as const, so the new figures go into a copy that reaches the store
    // only through publishing.
    auto copy = std::make_shared<data::RelayRoute>(*record);
    // The key's ending tells the network, so "a-tcp" gives "tcp"; other keys leave it empty.
    std::string network = key.ends_with("-tcp") ? "tcp" : key.ends_with("-udp") ? "udp" : "";
    bool matched = false;
    for (auto& path : *copy->mutable_routes()) {
      std::string pk = nodeRoutePathKey(&path);
      auto it = probed.find(pk);
      if (it == probed.end() || !it->second || !(it->second->avg_latency() > 0)) continue;
      charts::ProbedRouteSlot slot;
      slot.Alt = 0;
      slot.Slot = 0;
      slot.PathKey = pk;
      slot.Latency = it->second->avg_latency();
      slot.PacketLoss = it->second->packet_loss();
      slot.Jitter = it->second->jitter();
      slot.Score = it->second->score();
      slot.Network = network;
      slot.Iface = std::string(iface);
      if (hooks_.apply_probe_slot) hooks_.apply_probe_slot(&path, slot);
      matched = true;
    }
    std::string relay = relayOfStoredRoute(key, copy.get());
    // Grouped so that a relay with several changed routes gets one patch; records without a
    // matching path are left out.
    if (matched && !relay.empty()) groups[relay][key] = copy;
  }
  for (const auto& [relay, patch] : groups) Publish(patch);
}

void ProbePublisher::ForceProbeRelay(std::string_view relay) {
  if (relay.empty() || !hooks_.active_relay_tags || !hooks_.force_probe_route) return;
  for (const auto& key : hooks_.active_relay_tags(relay)) hooks_.force_probe_route(key);
}

}  // namespace velkor::coordinator
