// One relay's routes per IP version and transport (a bucket): the
// candidate paths from the client's entry measurements and the server
// legs, their order (score, suspect servers last, distinct first hops),
// the end-to-end check of at most two batches of three server paths, and
// what the bucket ends with: new routes, the routes that worked before
// (for two unanswered runs), or a cleared key. Everything outside the
// bucket is reached through functions, so the coordinator and tests supply
// their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coordinator/optimize/candidates.h"
#include "coordinator/optimize/serverlegs.h"
#include "data/fwd.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

inline constexpr int kMaxVerifiedPaths = 6;
inline constexpr int kVerifyBatch = 3;
inline constexpr int kBucketSlots = 8;

inline constexpr runtime::Duration kAssembleLimit = std::chrono::seconds(45);
inline constexpr runtime::Duration kAssembleGrace = std::chrono::seconds(3);

// Whether a run stores what it assembles: the bool carried under this key,
// true when none (or a value of another type) is carried.
extern const runtime::ContextKey<bool> assembleCommitKey;
bool assembleShouldCommit(const runtime::Context& ctx);
// How long the assembly waits for its buckets: the time left to the run
// context's deadline plus the grace, at least the grace; the limit plus the
// grace without a deadline.
runtime::Duration assembleWaitTime(const runtime::Context& ctx, runtime::MonoTime now);

struct RelayBucket {
  std::shared_ptr<const data::Node> relay;
  int version = 4;
  std::string addr;
  std::string transport;  // "udp" or "tcp"

  std::string relayID() const;
  std::string key() const;      // relay id + "-ipv4-udp" and so on
  std::string failKey() const;  // key + "|relay"
};

// Per relay id in order (unknown ids and non-relays skipped): IPv4 then
// IPv6 (when the relay has that address), each "udp" then "tcp".
std::vector<RelayBucket> relayBuckets(const std::vector<std::string>& relay_ids, const NodeMap& all);

// An entry measurement for a node id and the request's `ip`, with the IP
// version of its first hop.
using EntryRouteLookup = std::function<std::pair<PathRef, int>(std::string_view id, int ip)>;
// Answered, offers the bucket's transport, measured over its version.
bool entryRouteFits(const data::NodeRoute* route, int route_version, const RelayBucket& bucket);

using CandidatePtr = std::shared_ptr<data::NodeRoute>;
using CandidateList = std::vector<CandidatePtr>;

struct CandidateSources {
  const RouteIndex* index = nullptr;
  const NodeMap* entries = nullptr;
  const NodeMap* edges = nullptr;
  const NodeMap* all = nullptr;
  ChainHeading heading;
  EntryRouteLookup lookup;
  int ip = 0;  // the request's `ip`
};
// The direct path first, then the server paths; one candidate per path key.
CandidateList relayCandidates(const RelayBucket& bucket, const CandidateSources& src);

// banned: the dead-entry memory bans the server at this hop address.
using HopBanned = std::function<bool(std::string_view addr)>;
// Order kept; multi-hop routes through a banned server other than the
// last hop move to the end.
CandidateList suspectServersLast(const CandidateList& routes, const HopBanned& banned);
// By score, suspects last, distinct first hops first.
CandidateList shortlistOrder(CandidateList candidates, const HopBanned& banned);

struct VerifyOutcome {
  bool answered = false;
  std::set<std::string> failed;  // path keys
  int verified = 0;              // routes handed to the verifier
};
// Results for a batch, one per route in order; null for a missing one.
using ChainVerifier = std::function<std::vector<PathRef>(const CandidateList& batch)>;
// A usable direct path answers without any check; else up to two batches
// of three server paths, the second only when the first gave no answer,
// none once budget_left() says no. Answers are written into the routes.
VerifyOutcome verifyShortlist(const CandidateList& shortlist, const std::function<bool()>& budget_left,
                              const ChainVerifier& verify);

struct BucketHooks {
  HopBanned banned;
  std::function<bool()> budget_left;
  ChainVerifier verify;
  // Stored usable routes of the key; nullopt when nothing is stored.
  std::function<std::optional<std::map<std::string, PathRef>>(const std::string& key)> previous;
  chainFailures* fails = nullptr;
  // Makes sure the best domestic route is in the list (may be empty).
  std::function<PathList(PathList)> pin_domestic;
  std::function<void(const std::string&)> debug;
};

struct BucketOutcome {
  std::shared_ptr<data::RelayRoute> record;  // null: the key is to be cleared
  std::string clear_reason;                  // "no candidate paths", "chain verify failed", "no usable routes"
  bool kept = false;                         // the stored routes stay (copies)
  int candidates = 0;
  VerifyOutcome verify;
};
BucketOutcome assembleBucket(const RelayBucket& bucket, const CandidateSources& src, const BucketHooks& hooks);

// How a node probe leaves its store key: a route is stored; no route
// deletes the key only when the probes ran to their answer or time-out,
// not when the run's context ended first.
enum class NodeKeyAction { Store, Delete, Keep };
NodeKeyAction nodeProbeKeyAction(bool has_route, bool cut_short);

}  // namespace velkor::coordinator
