// The plain modes' legs: their descriptions for the coordinator's charts,
// their byte counting, and the report that repeats every 5 s while any
// plain connection is open.
#include "common/bufio/counter.h"
#include "data/records.h"
#include "protocol/vrn/client/client.h"

namespace velkor::protocol::vrn::client {

namespace {
constexpr runtime::Duration kPlainReportEvery = std::chrono::seconds(5);

// The port is left out, so path keys tell hosts apart but not ports.
std::string hostText(const Socksaddr& a) { return a.IsIP() ? a.Addr.String() : a.Fqdn; }
}  // namespace

adapter::RelayLeg plainRelayLeg(std::string_view iface, std::string_view network, std::span<const Socksaddr> hops,
                                const Socksaddr& entry) {
  adapter::RelayLeg leg;
  leg.Iface = std::string(iface);
  leg.Network = std::string(network);
  std::string key = hostText(entry);
  // A route whose only hop is the entry itself is written once. With entry a: no hops or [a] gives
  // "a", while [b, c] gives "a->b->c".
  if (!(hops.size() == 1 && hostText(hops[0]) == key)) {
    for (const auto& h : hops) key += "->" + hostText(h);
  }
  leg.PathKey = key;
  return leg;
}

plainLegReports::plainLegReports(std::shared_ptr<adapter::Coordinator> coordinator, runtime::Clock& clock)
    : coordinator_(std::move(coordinator)), clock_(clock) {}

// A timer_ of 0 means that none is armed.
plainLegReports::~plainLegReports() {
  std::lock_guard lock(mu_);
  if (timer_ != 0) clock_.Cancel(timer_);
}

std::shared_ptr<network::ExtendedConn> plainLegReports::count(std::shared_ptr<network::ExtendedConn> conn,
                                                              const InboundContext* metadata, std::string_view iface) {
  // Without a coordinator or profile there is nothing to count against, and the connection comes
  // back unwrapped.
  if (!coordinator_ || metadata == nullptr || !metadata->Profile) return conn;
  auto [up, down] = coordinator_->Selection().RelayLegCounters(metadata->Profile->id(), iface);
  std::vector<network::CountFunc> reads, writes;
  // Reads are download and writes are upload; a counter that is missing is left out.
  if (down) reads.push_back(down);
  if (up) writes.push_back(up);
  return common::bufio::NewCounterConn(std::move(conn), std::move(reads), std::move(writes));
}

void plainLegReports::report(const InboundContext* metadata, std::vector<adapter::RelayLeg> legs) {
  if (!coordinator_ || metadata == nullptr || !metadata->Profile || !metadata->RelayRoute ||
      metadata->ConnectionID.IsZero())
    return;
  std::lock_guard lock(mu_);
  plainRelaySession s{metadata->Profile->id(), metadata->RelayRoute->tag(), std::move(legs)};
  // Sent before s is moved into open_. A second report for the same connection replaces its legs.
  coordinator_->Selection().SetRelaySessionLegs(s.profileID, s.routeTag, metadata->ConnectionID, s.legs);
  open_[metadata->ConnectionID] = std::move(s);
  // running_ keeps a single timer chain going, however many connections are open.
  if (!running_) {
    running_ = true;
    arm();
  }
}

// Call with mu_ held. The timer fires once and refresh() arms the next; the weak pointer keeps a
// pending timer from holding this object alive.
void plainLegReports::arm() {
  std::weak_ptr<plainLegReports> self = weak_from_this();
  timer_ = clock_.Schedule(clock_.Now() + kPlainReportEvery, [self] {
    if (auto m = self.lock()) m->refresh();
  });
}

void plainLegReports::refresh() {
  std::lock_guard lock(mu_);
  // With nothing open the chain ends here, and the next report() starts a new one.
  if (open_.empty()) {
    running_ = false;
    timer_ = 0;
    return;
  }
  for (const auto& [id, s] : open_) coordinator_->Selection().SetRelaySessionLegs(s.profileID, s.routeTag, id, s.legs);
  arm();
}

void plainLegReports::clear(const InboundContext* metadata) {
  if (!coordinator_ || metadata == nullptr || metadata->ConnectionID.IsZero()) return;
  std::lock_guard lock(mu_);
  auto it = open_.find(metadata->ConnectionID);
  if (it == open_.end()) return;
  // Copied because erasing the entry frees the string.
  std::string profile = it->second.profileID;
  open_.erase(it);
  // An empty tag with no legs withdraws the report. mu_ is still held, so refresh() cannot send
  // the old legs again after this.
  coordinator_->Selection().SetRelaySessionLegs(profile, "", metadata->ConnectionID, {});
}

size_t plainLegReports::sessions() {
  std::lock_guard lock(mu_);
  return open_.size();
}

}  // namespace velkor::protocol::vrn::client
