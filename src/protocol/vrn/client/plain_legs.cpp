// The plain modes' legs: their descriptions for the coordinator's charts,
// their byte counting, and the report that repeats every 5 s while any
// plain connection is open.
#include "common/bufio/counter.h"
#include "data/records.h"
#include "protocol/vrn/client/client.h"

namespace velkor::protocol::vrn::client {

namespace {
constexpr runtime::Duration kPlainReportEvery = std::chrono::seconds(5);

std::string hostText(const Socksaddr& a) { return a.IsIP() ? a.Addr.String() : a.Fqdn; }
}  // namespace

adapter::RelayLeg plainRelayLeg(std::string_view iface, std::string_view network, std::span<const Socksaddr> hops,
                                const Socksaddr& entry) {
  adapter::RelayLeg leg;
  leg.Iface = std::string(iface);
  leg.Network = std::string(network);
  std::string key = hostText(entry);
  if (!(hops.size() == 1 && hostText(hops[0]) == key)) {
    for (const auto& h : hops) key += "->" + hostText(h);
  }
  leg.PathKey = key;
  return leg;
}

std::shared_ptr<network::ExtendedConn> Multipath::countPlainRelayLeg(std::shared_ptr<network::ExtendedConn> conn,
                                                                     const InboundContext* metadata,
                                                                     std::string_view iface) {
  if (!coordinator_ || metadata == nullptr || !metadata->Profile) return conn;
  auto [up, down] = coordinator_->Selection().RelayLegCounters(metadata->Profile->id(), iface);
  std::vector<network::CountFunc> reads, writes;
  if (down) reads.push_back(down);
  if (up) writes.push_back(up);
  return common::bufio::NewCounterConn(std::move(conn), std::move(reads), std::move(writes));
}

void Multipath::reportPlainRelayLegs(const InboundContext* metadata, std::vector<adapter::RelayLeg> legs) {
  if (!coordinator_ || metadata == nullptr || !metadata->Profile || !metadata->RelayRoute ||
      metadata->ConnectionID.IsZero())
    return;
  std::lock_guard lock(plainMu_);
  plainRelaySession s{metadata->Profile->id(), metadata->RelayRoute->tag(), std::move(legs)};
  coordinator_->Selection().SetRelaySessionLegs(s.profileID, s.routeTag, metadata->ConnectionID, s.legs);
  plainOpen_[metadata->ConnectionID] = std::move(s);
  if (!plainRunning_) {
    plainRunning_ = true;
    armPlainRefresh();
  }
}

void Multipath::armPlainRefresh() {
  std::weak_ptr<Multipath> self = weak_from_this();
  plainTimer_ = clock_.Schedule(clock_.Now() + kPlainReportEvery, [self] {
    if (auto m = self.lock()) m->refreshPlainRelayLegs();
  });
}

void Multipath::refreshPlainRelayLegs() {
  std::lock_guard lock(plainMu_);
  if (plainOpen_.empty()) {
    plainRunning_ = false;
    plainTimer_ = 0;
    return;
  }
  for (const auto& [id, s] : plainOpen_) coordinator_->Selection().SetRelaySessionLegs(s.profileID, s.routeTag, id, s.legs);
  armPlainRefresh();
}

void Multipath::clearPlainRelayLegs(const InboundContext* metadata) {
  if (!coordinator_ || metadata == nullptr || metadata->ConnectionID.IsZero()) return;
  std::lock_guard lock(plainMu_);
  auto it = plainOpen_.find(metadata->ConnectionID);
  if (it == plainOpen_.end()) return;
  std::string profile = it->second.profileID;
  plainOpen_.erase(it);
  coordinator_->Selection().SetRelaySessionLegs(profile, "", metadata->ConnectionID, {});
}

size_t Multipath::plainLegSessions() {
  std::lock_guard lock(plainMu_);
  return plainOpen_.size();
}

}  // namespace velkor::protocol::vrn::client
