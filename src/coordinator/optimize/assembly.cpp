/*
 * Turns relay ids into buckets and each bucket into a route record or a reason to clear its key.
 * assembleBucket drives the steps: relayCandidates builds the paths, shortlistOrder ranks them,
 * and verifyShortlist checks some of them end to end. The same mutable route objects pass through
 * all three, so what a check writes into a route is seen by the final sort. When no path answers,
 * the stored routes may be used again, as far as the failure memory allows.
 */
#include "coordinator/optimize/assembly.h"

#include <algorithm>

#include "common/format/format.h"
#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/probing.h"
#include "coordinator/optimize/relaykeys.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace {

std::string bucketLabel(const RelayBucket& b) {
  return common::format::ToString("relay ", b.addr, " ", b.version == 6 ? "IPV6" : "IPV4", "-", b.transport);
}

void say(const BucketHooks& h, const std::string& line) {
  if (h.debug) h.debug(line);
}

bool hasAddressOfVersion(const data::Node& node, int version) {
  return version == 6 ? relayHasIPv6(&node) : !node.ipv4().empty();
}

}  // namespace

const runtime::ContextKey<bool> assembleCommitKey{};

bool assembleShouldCommit(const runtime::Context& ctx) {
  const bool* v = ctx.Get(assembleCommitKey);
  return v == nullptr || *v;
}

// With 10 s left the wait is 13 s. With the deadline 5 s in the past the sum is -2 s, so the 3 s
// grace applies. Without a deadline it is 48 s.
runtime::Duration assembleWaitTime(const runtime::Context& ctx, runtime::MonoTime now) {
  auto deadline = ctx.Deadline();
  if (!deadline) return kAssembleLimit + kAssembleGrace;
  return std::max(*deadline - now + kAssembleGrace, kAssembleGrace);
}

std::string RelayBucket::relayID() const { return relay ? relay->id() : std::string(); }

// For relay "r1" over IPv6 and TCP this gives "r1-ipv6-tcp".
std::string RelayBucket::key() const {
  return relayID() + (version == 6 ? "-ipv6-" : "-ipv4-") + transport;
}

std::string RelayBucket::failKey() const { return key() + "|relay"; }

// A relay with both addresses gives four buckets, one with only IPv4 gives two, and one with
// neither gives none.
std::vector<RelayBucket> relayBuckets(const std::vector<std::string>& relay_ids, const NodeMap& all) {
  std::vector<RelayBucket> out;
  for (const auto& id : relay_ids) {
    auto it = all.find(id);
    if (it == all.end() || !it->second || (it->second->flags() & data::NODE_FLAG_RELAY) == 0) continue;
    const auto& node = it->second;
    for (int version : {4, 6}) {
      std::string addr = version == 4 ? node->ipv4() : (node->has_ipv6() ? node->ipv6() : std::string());
      if (addr.empty()) continue;
      for (const char* transport : {"udp", "tcp"}) out.push_back(RelayBucket{node, version, addr, transport});
    }
  }
  return out;
}

// A route without a received packet is unanswered and never fits, whatever transports it lists.
bool entryRouteFits(const data::NodeRoute* route, int route_version, const RelayBucket& bucket) {
  if (route == nullptr || route->packet_received() == 0) return false;
  bool offers = bucket.transport == "tcp" ? route->tcp_available() : route->udp_available();
  return offers && route_version == bucket.version;
}

CandidateList relayCandidates(const RelayBucket& bucket, const CandidateSources& src) {
  CandidateList out;
  if (!bucket.relay || !src.lookup) return out;
  std::set<std::string> keys;
  auto add = [&](CandidatePtr r) {
    if (!r) return;
    std::string key = nodeRoutePathKey(r.get());
    // The first route with a key wins, and the direct path is added first. Routes with an empty
    // key cannot be compared, so all of them are kept.
    if (!key.empty() && !keys.insert(key).second) return;
    out.push_back(std::move(r));
  };
  auto [direct, direct_v] = src.lookup(bucket.relayID(), src.ip);
  if (entryRouteFits(direct.get(), direct_v, bucket))
    add(buildDirectRelayRoute(bucket.relay.get(), bucket.addr, direct.get(), bucket.transport));
  // Server paths need all four maps; without them the direct path, if there is one, is the whole
  // result.
  if (!src.index || !src.entries || !src.edges || !src.all) return out;

  for (const auto& path : enumerateRelayServerPaths(bucket.relayID(), 2, bucket.transport, *src.index, *src.entries,
                                                    *src.edges, *src.all, src.heading)) {
    // The entry node is looked up among the entries first and in the full node map second; a path
    // whose entry is in neither is skipped.
    std::shared_ptr<const data::Node> entry;
    if (auto it = src.entries->find(path.entryID); it != src.entries->end()) entry = it->second;
    if (!entry)
      if (auto it = src.all->find(path.entryID); it != src.all->end()) entry = it->second;
    if (!entry) continue;
    auto [route, v] = src.lookup(path.entryID, src.ip);
    // The client's measurement and the entry's own address must both match the bucket's IP
    // version, or the path is left out.
    if (!entryRouteFits(route.get(), v, bucket) || !hasAddressOfVersion(*entry, bucket.version)) continue;
    add(buildMultiHopRelayRoute(*src.all, entry.get(), route.get(), bucket.version, bucket.relay.get(), bucket.addr,
                                path.legs, bucket.transport));
  }
  return out;
}

CandidateList suspectServersLast(const CandidateList& routes, const HopBanned& banned) {
  if (!banned) return routes;
  CandidateList clean, suspect;
  for (const auto& r : routes) {
    bool bad = false;
    // The last hop is not tested, so of three hops only the first two count, and a one-hop route
    // is never suspect.
    if (r && r->hops_size() > 1)
      for (int i = 0; i + 1 < r->hops_size() && !bad; ++i) bad = banned(r->hops(i).ip());
    (bad ? suspect : clean).push_back(r);
  }
  clean.insert(clean.end(), suspect.begin(), suspect.end());
  return clean;
}

// Each step reorders the result of the one before: score first, then suspects to the end with
// score order kept inside both groups, then the spread over first hops. The limit passed to that
// last step is the full count.
CandidateList shortlistOrder(CandidateList candidates, const HopBanned& banned) {
  PathList sorted(candidates.begin(), candidates.end());
  sortRoutesByScore(sorted);
  // Back to the mutable records: verification writes into them.
  CandidateList order;
  // Dropping const is allowed because the objects were created as mutable candidates.
  for (const auto& p : sorted) order.push_back(std::const_pointer_cast<data::NodeRoute>(p));
  order = suspectServersLast(order, banned);
  PathList diverse =
      diversifyRoutesByFirstHop(PathList(order.begin(), order.end()), static_cast<int>(order.size()));
  CandidateList out;
  for (const auto& p : diverse) out.push_back(std::const_pointer_cast<data::NodeRoute>(p));
  return out;
}

// With eight server paths and no answer, two batches of three are checked and the last two paths
// are never sent. An answer in the first batch stops at three.
VerifyOutcome verifyShortlist(const CandidateList& shortlist, const std::function<bool()>& budget_left,
                              const ChainVerifier& verify) {
  VerifyOutcome out;
  CandidateList list;
  for (const auto& r : shortlist) {
    if (!usablePath(r.get())) continue;
    // A usable one-hop route counts as the answer, so the loop below does not run.
    if (r->hops_size() == 1) out.answered = true;
    else list.push_back(r);
  }
  size_t taken = 0;
  while (!out.answered && taken < list.size() && taken < size_t(kMaxVerifiedPaths) && verify) {
    // The budget is asked before every batch, the first included.
    if (budget_left && !budget_left()) break;
    CandidateList batch;
    while (batch.size() < size_t(kVerifyBatch) && taken < list.size() && taken < size_t(kMaxVerifiedPaths))
      batch.push_back(list[taken++]);
    out.verified += static_cast<int>(batch.size());
    auto results = verify(batch);
    for (size_t i = 0; i < batch.size(); ++i) {
      // The verifier may return fewer results than routes. A missing or null result is neither an
      // answer nor a failure, so that route stays eligible.
      const data::NodeRoute* res = i < results.size() ? results[i].get() : nullptr;
      if (res == nullptr) continue;
      if (res->packet_received() > 0 && res->avg_latency() > 0) {
        applyChainProbeMetrics(batch[i].get(), res);
        out.answered = true;
      } else {
        out.failed.insert(nodeRoutePathKey(batch[i].get()));
      }
    }
  }
  return out;
}

BucketOutcome assembleBucket(const RelayBucket& bucket, const CandidateSources& src, const BucketHooks& hooks) {
  BucketOutcome out;
  CandidateList candidates = relayCandidates(bucket, src);
  out.candidates = static_cast<int>(candidates.size());
  if (candidates.empty()) {
    out.clear_reason = "no candidate paths";
    return out;
  }
  CandidateList shortlist = shortlistOrder(std::move(candidates), hooks.banned);
  out.verify = verifyShortlist(shortlist, hooks.budget_left, hooks.verify);

  PathList final_list;
  if (out.verify.answered) {
    if (hooks.fails) hooks.fails->pass(bucket.failKey());
    for (const auto& r : shortlist) {
      // Only paths that failed their check are dropped; unchecked ones stay. If one of the first
      // three of eight paths answers and two fail, up to six remain.
      if (!r || r->hops_size() == 0 || !usablePath(r.get())) continue;
      if (out.verify.failed.count(nodeRoutePathKey(r.get()))) continue;
      final_list.push_back(r);
    }
  } else {
    auto previous = hooks.previous ? hooks.previous(bucket.key()) : std::nullopt;
    // The failure is counted only when routes are stored for the key, because the earlier
    // conditions short-circuit.
    if (previous && !previous->empty() && hooks.fails && hooks.fails->fail(bucket.failKey())) {
      say(hooks, bucketLabel(bucket) + ": no path answered; kept its routes, they worked before");
      out.kept = true;
      for (const auto& [key, r] : *previous) {
        if (!r || r->hops_size() == 0 || !usablePath(r.get())) continue;
        // Copies keep the stored records apart from the list built here.
        final_list.push_back(std::make_shared<data::NodeRoute>(*r));
      }
    }
  }
  if (final_list.empty()) {
    say(hooks, common::format::ToString(bucketLabel(bucket), ": no chain-verified routes (candidates=", out.candidates,
                                        " shortlist=", shortlist.size(), " failed=", out.verify.failed.size(), ")"));
    // kept was set before the stored routes were filtered, and all of them may have been unusable,
    // so it is taken back.
    out.kept = false;
    out.clear_reason = "chain verify failed";
    return out;
  }
  PathList usable;
  for (const auto& r : final_list)
    if (usablePath(r.get())) usable.push_back(r);
  if (usable.empty()) {
    out.kept = false;
    out.clear_reason = "no usable routes";
    return out;
  }
  // The shortlist order is out of date by now, since checks have written new metrics into the
  // routes, and kept routes come in map key order.
  sortRoutesByScore(usable);
  // Pinning runs after the sort, so its changes to the list are not sorted away.
  if (hooks.pin_domestic) usable = hooks.pin_domestic(std::move(usable));
  say(hooks, common::format::ToString(bucketLabel(bucket), ": ", usable.size(), " routes"));

  out.record = std::make_shared<data::RelayRoute>();
  out.record->set_tag(bucket.relayID());
  out.record->set_addr(bucket.addr);
  for (const auto& r : usable)
    if (r) *out.record->add_routes() = *r;
  return out;
}

// A found route is stored even when the run was cut short. Without one, a cut-short run proves
// nothing about the node, so the old key stays.
NodeKeyAction nodeProbeKeyAction(bool has_route, bool cut_short) {
  if (has_route) return NodeKeyAction::Store;
  return cut_short ? NodeKeyAction::Keep : NodeKeyAction::Delete;
}

}  // namespace velkor::coordinator
