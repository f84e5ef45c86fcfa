#include "protocol/vrn/server/route_session.h"

#include <algorithm>

#include "protocol/vrn/server/checks.h"
#include "protocol/vrn/server/legs.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::server {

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

void routeSession::addSourceAt(const Socksaddr& addr, runtime::MonoTime now) {
  if (!addr.IsValid()) return;
  std::vector<std::shared_ptr<syncWriter>> evicted;
  {
    std::lock_guard lock(mu_);
    if (!first_) first_ = addr;
    // The newest source (a session's every datagram, mostly) is renewed in place.
    if (!sources_.empty() && sources_.back().addr == addr) {
      sources_.back().seen = now;
      return;
    }
    auto it = std::find_if(sources_.begin(), sources_.end(), [&](const relaySource& s) { return s.addr == addr; });
    if (it != sources_.end()) {
      sources_.erase(it);
      sources_.push_back({addr, now});
      return;
    }
    sources_.push_back({addr, now});
    evicted = trimLegsLocked();
  }
  closeEvicted(evicted);
}

void routeSession::addTCPCarrierAt(std::shared_ptr<syncWriter> w, runtime::MonoTime now) {
  if (!w) return;
  std::vector<std::shared_ptr<syncWriter>> evicted;
  {
    std::lock_guard lock(mu_);
    std::erase_if(carriers_, [&](const relayCarrier& c) { return c.w == w; });
    carriers_.push_back({std::move(w), now});
    evicted = trimLegsLocked();
  }
  closeEvicted(evicted);
}

void routeSession::removeTCPCarrier(const syncWriter* w) {
  std::lock_guard lock(mu_);
  std::erase_if(carriers_, [&](const relayCarrier& c) { return c.w.get() == w; });
  // A later writer may reuse the address: it must not inherit these legs.
  if (legs_) legs_->forget({{}, w});
}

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
      if (!out.sources.empty() && now - it->seen > kSnapshotSourceAge) break;
      if (!legs_ || legs_->downlinkTo({it->addr, nullptr}, now)) out.sources.push_back(it->addr);
    }
    if (!carriers_.empty()) {
      std::vector<relayCarrier> kept;
      for (auto& c : carriers_) {
        legKey key{{}, c.w.get()};
        if (legs_ && legs_->expired(key, now)) {
          legs_->forget(key);
          left.push_back(std::move(c.w));
          continue;
        }
        if (!legs_ || legs_->downlinkTo(key, now)) out.carriers.push_back(c.w);
        kept.push_back(std::move(c));
      }
      carriers_ = std::move(kept);
    }
    out.routes = routes_;
    out.key = key_;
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
  record_ = dynamic_cast<relayLegRecord*>(legs_.get());
}

uint32_t routeSession::applyLegList(uint32_t generation, uint64_t carrying_leg,
                                    std::span<const wire::legListEntry> entries, runtime::MonoTime now,
                                    const legKey& key) {
  uint32_t version = 0;
  std::vector<std::shared_ptr<syncWriter>> evicted;
  {
    std::lock_guard lock(mu_);
    if (!record_) {
      auto rec = std::make_unique<relayLegRecord>();
      record_ = rec.get();
      legs_ = std::move(rec);
    }
    record_->apply(generation, carrying_leg, entries, now, key);
    version = record_->version();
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
  return snapshot.routes != 0 ? std::min<size_t>(n, 4u * snapshot.routes) : n;
}

std::vector<Socksaddr> fanOutSources(const routeSnapshot& snapshot) {
  return {snapshot.sources.begin(), snapshot.sources.begin() + fanOutCount(snapshot)};
}

std::string resolveRelayGameNetwork(uint16_t destination_port, std::string network, routeSession* session) {
  if (network.empty()) network = "tcp";
  if (session) {
    if (auto n = session->network(); !n.empty()) network = n;
  }
  if (isGamePort(destination_port)) network = "udp";
  return network;
}

}  // namespace velkor::protocol::vrn::server
