// Route sessions: everything the relay end knows of one connection UUID's
// legs, so that replies can fan out to them. UDP legs are source addresses,
// TCP legs are carriers (their syncWriter). Both lists are ordered by their
// last packet or registration, oldest first, and kept within limits scaled
// by the owner's route count. A source or carrier that has not yet answered
// a challenge is no leg but a candidate of the session's sourceProof
// (proof.h), outside the lists and their limits.
//
// mu_ guards every field; writers of evicted or expired carriers are closed
// after it is released. Until the client's first leg list makes a leg
// record, every leg gets downlink and none expires.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/ioloop/loop.h"
#include "common/metadata/addr.h"
#include "common/uuid/uuid.h"
#include "protocol/vrn/server/gate.h"
#include "protocol/vrn/server/proof.h"
#include "protocol/vrn/server/usage.h"
#include "protocol/vrn/wire/leglist.h"
#include "protocol/vrn/wire/sync_writer.h"
#include "runtime/clock.h"

namespace velkor::protocol::vrn::server {

using common::metadata::Socksaddr;
using wire::syncWriter;

// What the limits and the snapshot read of the leg record (legs.h); tests
// put fakes in its place.
class relayLegs {
 public:
  virtual ~relayLegs() = default;
  // The network of the first listed leg of the key that the record holds.
  virtual std::optional<uint8_t> netOf(const legKey& key) const = 0;
  virtual bool downlinkTo(const legKey& key, runtime::MonoTime now) const = 0;
  // Every listed leg of the key has expired.
  virtual bool expired(const legKey& key, runtime::MonoTime now) const = 0;
  virtual void forget(const legKey& key) = 0;
};
class relayLegRecord;

struct relaySource {
  Socksaddr addr;
  runtime::MonoTime seen;
};
struct relayCarrier {
  std::shared_ptr<syncWriter> w;
  runtime::MonoTime seen;
};

struct routeSnapshot {
  std::vector<Socksaddr> sources;  // newest first
  std::vector<std::shared_ptr<syncWriter>> carriers;  // oldest first
  uint8_t routes = 0;
  UUID key;  // what downlinks are tagged with
  // Without any leg: the source heard last that has not answered a
  // challenge. Replies of a plainly relayed flow go to it alone, so that a
  // client that cannot answer still gets them, and a forger gets no more
  // than the one flow it pays for.
  std::optional<Socksaddr> unproven;
};

// How an uplink packet met its route session's replay window.
struct packetAdmission {
  bool fresh = false;  // never seen, above the floor
  bool known = false;  // came over a listed source or carrier
};

// A source last seen this long before the newest one taken ends the walk.
inline constexpr runtime::Duration kSnapshotSourceAge = std::chrono::seconds(15);

// Keeps the newest items within a per-internet and a total limit. net gives
// an item's internet, or nothing (one extra internet shared by all such
// items); without a leg record only the total applies.
template <class T, class NetFn>
std::pair<std::vector<T>, std::vector<T>> trimByInternet(std::vector<T> items, bool has_legs, NetFn net,
                                                         size_t per_internet, size_t total) {
  std::vector<T> kept, evicted;
  if (!has_legs) {
    if (items.size() <= total) return {std::move(items), {}};
    size_t drop = items.size() - total;
    for (size_t i = 0; i < items.size(); i++) (i < drop ? evicted : kept).push_back(std::move(items[i]));
    return {std::move(kept), std::move(evicted)};
  }
  std::vector<int> nets;
  std::map<int, size_t> count;
  for (const auto& it : items) {
    auto n = net(it);
    int k = n ? int(*n) : -1;
    nets.push_back(k);
    count[k]++;
  }
  bool over = items.size() > total;
  for (const auto& [k, c] : count) over = over || c > per_internet;
  if (!over) return {std::move(items), {}};
  size_t left = items.size();
  for (size_t i = 0; i < items.size(); i++) {
    if (count[nets[i]] > per_internet || left > total) {
      count[nets[i]]--;
      left--;
      evicted.push_back(std::move(items[i]));
    } else {
      kept.push_back(std::move(items[i]));
    }
  }
  return {std::move(kept), std::move(evicted)};
}

// The session belongs to the user whose packet made it; the key is the
// session id that tagged the owner's newest fresh packet, so downlinks follow
// a renewed session id as the client does.
class routeSession {
 public:
  routeSession(uint8_t routes, UUID user, std::string game_network, std::shared_ptr<usageCounters> usage,
               runtime::Clock& clock = runtime::SystemClock(), UUID key = {});

  // The packet id through the replay window; a fresh one's key becomes the
  // downlink key.
  packetAdmission admit(const UUID& packet, const UUID& key, const legKey& from);
  // Ids at or below f are stale (the memory of an earlier session of this UUID).
  void raiseFloor(wire::replayWindow::position f);
  wire::replayWindow::position newestPacket();
  UUID key();

  // A packet over key (a carrier's with its writer): a leg is renewed; a
  // carrier's fresh frame makes it one (only the key's holder can make one,
  // and TCP shows its end receives); anything else is a candidate until it
  // answers a challenge. True when a challenge over key is due now.
  bool noteLegAt(const legKey& key, const std::shared_ptr<syncWriter>& carrier, bool fresh, runtime::MonoTime now);
  bool noteLeg(const legKey& key, const std::shared_ptr<syncWriter>& carrier, bool fresh) {
    return noteLegAt(key, carrier, fresh, clock_.Now());
  }
  // The sources to challenge again as the pipe sends data that no leg gets
  // (sourceProof::retriesDue).
  std::vector<legKey> retriesDueAt(runtime::MonoTime now);
  std::vector<legKey> retriesDue() { return retriesDueAt(clock_.Now()); }
  // The challenge over key carries token.
  void issued(const legKey& key, const ProofToken& token);
  // The last challenge over key was the pipe's ping.
  bool pingedLast(const legKey& key);
  // An answer: the candidate its challenge went to becomes a leg. Whether one did.
  bool proveAt(const ProofToken& token, runtime::MonoTime now);
  bool prove(const ProofToken& token) { return proveAt(token, clock_.Now()); }
  // Some challenge is out that a pipe acknowledgement answers.
  bool awaitsPing();
  // Candidates never challenged with a ping (sourceProof::unpinged).
  std::vector<std::pair<legKey, std::shared_ptr<syncWriter>>> unpinged();
  // Whether a UDP source, leg or not yet, is known.
  bool hasSource();
  // One more leg list of this session may be handled now.
  bool takeLegList(runtime::MonoTime now);

  // A source known to receive, made a leg at once.
  void addSource(const Socksaddr& addr) { addSourceAt(addr, clock_.Now()); }
  void addSourceAt(const Socksaddr& addr, runtime::MonoTime now);
  void addTCPCarrier(std::shared_ptr<syncWriter> w) { addTCPCarrierAt(std::move(w), clock_.Now()); }
  void addTCPCarrierAt(std::shared_ptr<syncWriter> w, runtime::MonoTime now);
  void removeTCPCarrier(const syncWriter* w);
  routeSnapshot snapshot() { return snapshotAt(clock_.Now()); }
  routeSnapshot snapshotAt(runtime::MonoTime now);
  // The same into out, whose lists keep their room: a downlink per datagram
  // allocates nothing.
  void snapshotInto(routeSnapshot& out, runtime::MonoTime now);
  void snapshotInto(routeSnapshot& out) { snapshotInto(out, clock_.Now()); }
  std::optional<Socksaddr> firstSource();
  // "udp" sticks; "tcp" never replaces a stored value.
  void setGameNetwork(const std::string& network);
  std::string network();
  // Puts a leg record in place (tests pass fakes).
  void setLegs(std::unique_ptr<relayLegs> legs);
  // The client's leg list, received over key: makes the record on the first
  // one, applies it and the limits; the record's generation afterwards.
  uint32_t applyLegList(uint32_t generation, uint64_t carrying_leg, std::span<const wire::legListEntry> entries,
                        runtime::MonoTime now, const legKey& key);
  // Data over key: its listed legs carry data.
  void noteLegData(const legKey& key);
  // Every listed leg of key is an idle standby.
  bool legIsStandby(const legKey& key);

  // The data loop the connection runs on, set once when it is made: what
  // reaches the connection on another thread is handed to it there, so its
  // packets meet the replay window in the order that loop takes them.
  void setLoop(common::ioloop::Loop* loop) { loop_ = loop; }
  common::ioloop::Loop* loop() const { return loop_; }
  // The session left the intake's cache: what remembers it past the cache
  // lets it go.
  void leaveCache() { leftCache_.store(true, std::memory_order_release); }
  bool leftCache() const { return leftCache_.load(std::memory_order_acquire); }
  // The cache's entry lives at least until second until (of the cache's
  // clock), as the cache renewed it; a hint, no later than the truth.
  void cachedUntil(int64_t until) { cachedUntil_.store(until, std::memory_order_relaxed); }
  // Still in the cache at second now, for sure.
  bool cachedAt(int64_t now) const {
    return !leftCache() && now < cachedUntil_.load(std::memory_order_relaxed);
  }
  const UUID& userID() const { return user_; }
  const std::shared_ptr<usageCounters>& usage() const { return usage_; }
  // Where the counts of the session's shared pointer are, when its maker
  // noted them (null else): a hint to fetch ahead, never read through.
  void noteCounts(const void* at) { counts_ = at; }
  const void* counts() const { return counts_; }
  std::vector<Socksaddr> sourcesForTest();
  size_t carriersForTest();

 private:
  // Under mu_; returns the carriers to close.
  std::vector<std::shared_ptr<syncWriter>> trimLegsLocked();
  // Under mu_: the source or carrier becomes (or stays) a leg, its seen time now.
  std::vector<std::shared_ptr<syncWriter>> addSourceLocked(const Socksaddr& addr, runtime::MonoTime now);
  std::vector<std::shared_ptr<syncWriter>> addCarrierLocked(std::shared_ptr<syncWriter> w, runtime::MonoTime now);

  std::mutex mu_;
  const uint8_t routes_;
  std::vector<relaySource> sources_;
  std::optional<Socksaddr> first_;
  std::vector<relayCarrier> carriers_;
  sourceProof proof_;
  rateGate leg_lists_{kLegListsSessionBurst, kLegListsSessionPerSecond};
  std::unique_ptr<relayLegs> legs_;
  relayLegRecord* record_ = nullptr;  // legs_ when it is a real record
  const UUID user_;
  UUID key_;
  wire::replayWindow window_;
  std::string game_network_;
  const std::shared_ptr<usageCounters> usage_;
  runtime::Clock& clock_;
  common::ioloop::Loop* loop_ = nullptr;  // set before the session is shared
  std::atomic<bool> leftCache_{false};
  std::atomic<int64_t> cachedUntil_{0};
  const void* counts_ = nullptr;  // set before the session is shared
};

// Closes every evicted carrier with "tcp carrier evicted: too many carriers".
void closeEvicted(const std::vector<std::shared_ptr<syncWriter>>& writers);

// The sources a reply goes to: at most 4 × route count, all of them for a
// route count of 0.
std::vector<Socksaddr> fanOutSources(const routeSnapshot& snapshot);
// How many of the snapshot's sources (the newest) fanOutSources gives.
size_t fanOutCount(const routeSnapshot& snapshot);

// "tcp" when empty, the session's network when it has one, and "udp" for
// game ports 27000 to 27999 whatever came before.
std::string resolveRelayGameNetwork(uint16_t destination_port, std::string network, routeSession* session);

}  // namespace velkor::protocol::vrn::server
