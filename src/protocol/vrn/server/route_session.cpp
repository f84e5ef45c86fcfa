/*
 * Keeps the legs of one connection in two lists, UDP sources and TCP carriers, with a leg moving
 * to the back whenever it is renewed. Uplink packets go through admit for replay and through
 * noteLegAt, which renews a leg, makes one or leaves a candidate with proof_, and proveAt turns an
 * answered candidate into a leg. New legs pass trimLegsLocked, whose limits depend on whether a
 * leg record is in place. Replies take snapshotInto, which reads the lists and drops expired
 * carriers, and then fanOutSources. Methods ending in Locked need mu_ held and return the writers
 * their caller closes after unlocking.
 */
#include "protocol/vrn/server/route_session.h"

#include <algorithm>

#include "protocol/vrn/server/checks.h"
#include "protocol/vrn/server/legs.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::server {

// The clock is kept by reference, so it must outlive the session. Methods ending in At take the
// time from their caller and do not read it.
routeSession::routeSession(uint8_t routes, UUID user, std::string game_network, std::shared_ptr<usageCounters> usage,
                           runtime::Clock& clock, UUID key)
    : routes_(routes),
      user_(user),
      key_(key),
      game_network_(std::move(game_network)),
      usage_(std::move(usage)),
      clock_(clock) {}

packetAdmission routeSession::admit(const UUID& packet, const UUID& key, const legKey& from) {
  std::lock_guard lock(mu_);
  packetAdmission out;
  out.fresh = window_.accept(packet) == wire::replayWindow::verdict::kFresh;
  // Only a fresh packet may change the downlink key. A repeated packet that carries an earlier
  // session id leaves the key as it is.
  if (out.fresh) key_ = key;
  if (from.carrier != nullptr) {
    out.known = std::any_of(carriers_.begin(), carriers_.end(),
                            [&](const relayCarrier& c) { return c.w.get() == from.carrier; });
  } else {
    out.known = std::any_of(sources_.begin(), sources_.end(),
                            [&](const relaySource& s) { return s.addr == from.source; });
  }
  return out;
}

void routeSession::raiseFloor(wire::replayWindow::position f) {
  std::lock_guard lock(mu_);
  window_.raiseFloor(f);
}

wire::replayWindow::position routeSession::newestPacket() {
  std::lock_guard lock(mu_);
  return window_.newest();
}

UUID routeSession::key() {
  std::lock_guard lock(mu_);
  return key_;
}

std::vector<std::shared_ptr<syncWriter>> routeSession::addSourceLocked(const Socksaddr& addr, runtime::MonoTime now) {
  // Set once and kept, even after this source is evicted from sources_.
  if (!first_) first_ = addr;
  // The newest source (a session's every datagram, mostly) is renewed in place.
  if (!sources_.empty() && sources_.back().addr == addr) {
    sources_.back().seen = now;
    return {};
  }
  // A known source is moved to the back, since both the trimming and the snapshot walk rely on the
  // list running from oldest to newest. The count stays the same, so no trimming is needed.
  auto it = std::find_if(sources_.begin(), sources_.end(), [&](const relaySource& s) { return s.addr == addr; });
  if (it != sources_.end()) {
    sources_.erase(it);
    sources_.push_back({addr, now});
    return {};
  }
  sources_.push_back({addr, now});
  return trimLegsLocked();
}

std::vector<std::shared_ptr<syncWriter>> routeSession::addCarrierLocked(std::shared_ptr<syncWriter> w,
                                                                        runtime::MonoTime now) {
  // Dropping the old entry first keeps a writer from being listed twice and using up two places of
  // the limit.
  std::erase_if(carriers_, [&](const relayCarrier& c) { return c.w == w; });
  carriers_.push_back({std::move(w), now});
  return trimLegsLocked();
}

void routeSession::addSourceAt(const Socksaddr& addr, runtime::MonoTime now) {
  if (!addr.IsValid()) return;
  // Declared outside the lock's scope, so the writers stay alive past the unlock and can be closed
  // then.
  std::vector<std::shared_ptr<syncWriter>> evicted;
  {
    std::lock_guard lock(mu_);
    evicted = addSourceLocked(addr, now);
  }
  closeEvicted(evicted);
}

void routeSession::addTCPCarrierAt(std::shared_ptr<syncWriter> w, runtime::MonoTime now) {
  if (!w) return;
  std::vector<std::shared_ptr<syncWriter>> evicted;
  {
    std::lock_guard lock(mu_);
    evicted = addCarrierLocked(std::move(w), now);
  }
  closeEvicted(evicted);
}

bool routeSession::noteLegAt(const legKey& key, const std::shared_ptr<syncWriter>& carrier, bool fresh,
                             runtime::MonoTime now) {
  if (!carrier && !key.source.IsValid()) return false;
  std::vector<std::shared_ptr<syncWriter>> evicted;
  bool due = false;
  {
    std::lock_guard lock(mu_);
    if (carrier) {
      const bool listed =
          std::any_of(carriers_.begin(), carriers_.end(), [&](const relayCarrier& c) { return c.w == carrier; });
      // A listed carrier is renewed by any frame, an unlisted one is taken only on a fresh frame.
      // The candidate is forgotten first, so that a carrier is not a leg and a candidate at once.
      if (listed || fresh) {
        proof_.forget(key);
        evicted = addCarrierLocked(carrier, now);
      } else {
        due = proof_.heard(key, carrier, now, fresh);
      }
    } else {
      // The first fresh source is noted even while it is still a candidate, so firstSource can
      // name an address that is not in sources_.
      if (!first_ && fresh) first_ = key.source;
      const bool listed =
          std::any_of(sources_.begin(), sources_.end(), [&](const relaySource& s) { return s.addr == key.source; });
      // Unlike a carrier, an unlisted source does not become a leg by a fresh packet: a UDP source
      // address alone does not show that its end receives. It waits in proof_ until proveAt gets
      // the answer.
      if (listed) {
        evicted = addSourceLocked(key.source, now);
      } else {
        due = proof_.heard(key, nullptr, now, fresh);
      }
    }
  }
  closeEvicted(evicted);
  return due;
}

std::vector<legKey> routeSession::retriesDueAt(runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  return proof_.retriesDue(now, kSnapshotSourceAge);
}

void routeSession::issued(const legKey& key, const ProofToken& token) {
  std::lock_guard lock(mu_);
  proof_.issued(key, token);
}

bool routeSession::pingedLast(const legKey& key) {
  std::lock_guard lock(mu_);
  return proof_.pingedLast(key);
}

bool routeSession::proveAt(const ProofToken& token, runtime::MonoTime now) {
  std::vector<std::shared_ptr<syncWriter>> evicted;
  {
    std::lock_guard lock(mu_);
    auto c = proof_.answered(token);
    if (!c) return false;
    if (c->writer) {
      // A carrier whose reader ended meanwhile is no leg to add.
      if (c->writer->err()) return true;
      evicted = addCarrierLocked(std::move(c->writer), now);
    } else {
      evicted = addSourceLocked(c->key.source, now);
    }
  }
  closeEvicted(evicted);
  return true;
}

bool routeSession::awaitsPing() {
  std::lock_guard lock(mu_);
  return proof_.awaitsPing();
}

std::vector<std::pair<legKey, std::shared_ptr<syncWriter>>> routeSession::unpinged() {
  std::lock_guard lock(mu_);
  return proof_.unpinged();
}

bool routeSession::hasSource() {
  std::lock_guard lock(mu_);
  // Candidates count too, so true does not mean that a snapshot will hold a source.
  return !sources_.empty() || proof_.hasSource();
}

bool routeSession::takeLegList(runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  return leg_lists_.take(now);
}

void routeSession::removeTCPCarrier(const syncWriter* w) {
  std::lock_guard lock(mu_);
  std::erase_if(carriers_, [&](const relayCarrier& c) { return c.w.get() == w; });
  proof_.forget({{}, w});
  // A later writer may reuse the address: it must not inherit these legs.
  if (legs_) legs_->forget({{}, w});
}

// The limits hold for sources and carriers separately. With a route count of 1 each list keeps 4
// items without a record, and with one 15 in all and 3 per internet; a count of 0 is taken as 4,
// which gives 16, or 30 and 6. Evicted sources are simply dropped, as only carriers have something
// to close.
std::vector<std::shared_ptr<syncWriter>> routeSession::trimLegsLocked() {
  size_t r = routes_ == 0 ? 4 : routes_;
  size_t per_internet = r + 2;
  size_t total = legs_ ? 5 * r + 10 : 4 * r;
  const relayLegs* legs = legs_.get();
  auto [src_kept, src_evicted] = trimByInternet(
      std::move(sources_), legs != nullptr, [&](const relaySource& s) { return legs->netOf({s.addr, nullptr}); },
      per_internet, total);
  sources_ = std::move(src_kept);
  auto [car_kept, car_evicted] = trimByInternet(
      std::move(carriers_), legs != nullptr, [&](const relayCarrier& c) { return legs->netOf({{}, c.w.get()}); },
      per_internet, total);
  carriers_ = std::move(car_kept);
  std::vector<std::shared_ptr<syncWriter>> out;
  for (auto& c : car_evicted) out.push_back(std::move(c.w));
  return out;
}

routeSnapshot routeSession::snapshotAt(runtime::MonoTime now) {
  routeSnapshot out;
  snapshotInto(out, now);
  return out;
}

void routeSession::snapshotInto(routeSnapshot& out, runtime::MonoTime now) {
  out.sources.clear();
  out.carriers.clear();
  std::vector<std::shared_ptr<syncWriter>> left;
  {
    std::lock_guard lock(mu_);
    for (auto it = sources_.rbegin(); it != sources_.rend(); ++it) {
      // Age counts from now, and the first source taken is exempt, so a lone quiet source still
      // gets replies. The list is ordered by time, so the sources behind a too old one are older
      // still and the walk can stop. They stay in sources_ and come back into snapshots once
      // renewed.
      if (!out.sources.empty() && now - it->seen > kSnapshotSourceAge) break;
      if (!legs_ || legs_->downlinkTo({it->addr, nullptr}, now)) out.sources.push_back(it->addr);
    }
    if (!carriers_.empty()) {
      std::vector<relayCarrier> kept;
      for (auto& c : carriers_) {
        legKey key{{}, c.w.get()};
        // An expired carrier leaves the list here, during a snapshot, not by a timer. The record
        // forgets its address, which a later writer could get, and left holds the writer until it
        // is closed after the unlock.
        if (legs_ && legs_->expired(key, now)) {
          legs_->forget(key);
          left.push_back(std::move(c.w));
          continue;
        }
        // A carrier that may not get downlink now is left out of the snapshot but stays listed.
        // The copy into out must come before c is moved into kept.
        if (!legs_ || legs_->downlinkTo(key, now)) out.carriers.push_back(c.w);
        kept.push_back(std::move(c));
      }
      carriers_ = std::move(kept);
    }
    out.routes = routes_;
    out.key = key_;
    if (out.sources.empty() && out.carriers.empty()) out.unproven = proof_.newestSource(now, kSnapshotSourceAge);
  }
  for (auto& w : left) w->close(wire::ErrTCPCarrierLeft());
}

std::optional<Socksaddr> routeSession::firstSource() {
  std::lock_guard lock(mu_);
  if (first_ && first_->IsValid()) return first_;
  return std::nullopt;
}

void routeSession::setGameNetwork(const std::string& network) {
  std::lock_guard lock(mu_);
  if (game_network_.empty() || (network == "udp" && game_network_ != "udp")) game_network_ = network;
}

std::string routeSession::network() {
  std::lock_guard lock(mu_);
  return game_network_;
}

void routeSession::setLegs(std::unique_ptr<relayLegs> legs) {
  std::lock_guard lock(mu_);
  legs_ = std::move(legs);
  // record_ points into what legs_ owns, so both must change together. It is null for a fake, and
  // then noteLegData does nothing and legIsStandby gives false.
  record_ = dynamic_cast<relayLegRecord*>(legs_.get());
}

uint32_t routeSession::applyLegList(uint32_t generation, uint64_t carrying_leg,
                                    std::span<const wire::legListEntry> entries, runtime::MonoTime now,
                                    const legKey& key) {
  uint32_t version = 0;
  std::vector<std::shared_ptr<syncWriter>> evicted;
  {
    std::lock_guard lock(mu_);
    // Without a real record a new one takes the place of whatever legs_ held. The raw pointer is
    // taken before the move empties rec.
    if (!record_) {
      auto rec = std::make_unique<relayLegRecord>();
      record_ = rec.get();
      legs_ = std::move(rec);
    }
    record_->apply(generation, carrying_leg, entries, now, key);
    version = record_->version();
    // Trimming follows apply because the list decides which internet a leg counts for. The first
    // list can evict legs that were within the limits before: with a route count of 1, four
    // sources on one internet fit the total of 4 but exceed the 3 per internet, so the oldest
    // goes.
    evicted = trimLegsLocked();
  }
  closeEvicted(evicted);
  return version;
}

void routeSession::noteLegData(const legKey& key) {
  std::lock_guard lock(mu_);
  if (record_) record_->noteData(key);
}

bool routeSession::legIsStandby(const legKey& key) {
  std::lock_guard lock(mu_);
  return record_ && record_->standbyOnly(key);
}

std::vector<Socksaddr> routeSession::sourcesForTest() {
  std::lock_guard lock(mu_);
  std::vector<Socksaddr> out;
  for (const auto& s : sources_) out.push_back(s.addr);
  return out;
}

size_t routeSession::carriersForTest() {
  std::lock_guard lock(mu_);
  return carriers_.size();
}

void closeEvicted(const std::vector<std::shared_ptr<syncWriter>>& writers) {
  for (const auto& w : writers) w->close(wire::ErrTCPCarrierEvicted());
}

size_t fanOutCount(const routeSnapshot& snapshot) {
  const size_t n = snapshot.sources.size();
  // With a nonzero route count the cap matters only once a leg record lets the list grow past 4
  // per route: for 2 routes and 10 sources, 8 get the reply.
  return snapshot.routes != 0 ? std::min<size_t>(n, 4u * snapshot.routes) : n;
}

std::vector<Socksaddr> fanOutSources(const routeSnapshot& snapshot) {
  return {snapshot.sources.begin(), snapshot.sources.begin() + fanOutCount(snapshot)};
}

// Later steps override earlier ones: port 443 with "udp" and a session holding "tcp" gives "tcp",
// while port 27500 gives "udp" in any case. The session may be null.
std::string resolveRelayGameNetwork(uint16_t destination_port, std::string network, routeSession* session) {
  if (network.empty()) network = "tcp";
  if (session) {
    if (auto n = session->network(); !n.empty()) network = n;
  }
  if (isGamePort(destination_port)) network = "udp";
  return network;
}

}  // namespace velkor::protocol::vrn::server
