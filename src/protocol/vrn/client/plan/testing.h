// Test fixtures of the planning package: a coordinator that answers from
// fields the test sets and records the calls the planning code makes, and
// small builders of routes and metadata.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "adapter/coordinator.h"
#include "data/coordinator.h"
#include "protocol/vrn/client/plan/plan.h"

namespace velkor::protocol::vrn::client::plan::testing {

inline data::NodeRoute Route(std::vector<std::string> hops, bool udp = true) {
  data::NodeRoute r;
  for (auto& h : hops) r.add_hops()->set_ip(h);
  r.set_udp_available(udp);
  r.set_tcp_available(true);
  return r;
}

inline RouteRef Ref(std::vector<std::string> hops, bool udp = true) {
  return std::make_shared<const data::NodeRoute>(Route(std::move(hops), udp));
}

inline std::shared_ptr<const data::RelayRoute> Relay(std::string tag, std::string addr,
                                                     std::vector<std::vector<std::string>> routes) {
  auto rr = std::make_shared<data::RelayRoute>();
  rr->set_tag(std::move(tag));
  rr->set_addr(std::move(addr));
  for (auto& h : routes) rr->mutable_routes()->Add(Route(h));
  return rr;
}

inline std::vector<std::string> Keys(const RouteList& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(nodeRoutePathKey(r));
  return out;
}

class FakeCoordinator : public adapter::NoopCoordinator,
                        public adapter::PathScorer,
                        public adapter::PathDemoter,
                        public adapter::PathMover,
                        public adapter::DeadEntryFilter,
                        public adapter::EntryRechecker,
                        public adapter::LegShortageReporter,
                        public adapter::DeadEntryReporter,
                        public adapter::PreferredTransportProvider {
 public:
  adapter::RelayRouteMap relayRoutes;
  bool allowLocal = true;
  uint32_t tcpRoutes = 0, udpRoutes = 0;
  bool fallback = false;
  std::vector<common::control::Interface> available;
  std::map<std::string, adapter::PathScore> scores;  // by path key
  std::set<std::string> demoted;                     // iface|net|route key
  std::map<std::string, std::string> moveTargets;    // iface|net|route key -> target
  std::set<std::string> deadEntries;                 // first hops left out on every interface
  std::string preferred;

  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu

  void Record(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  adapter::RelayRouteMap GetRelayRoutes() override { return relayRoutes; }
  adapter::RefList<data::NodeRoute> FilterDomesticRoutes(adapter::RefList<data::NodeRoute> r,
                                                         adapter::Ref<data::ProfileState>,
                                                         const Socksaddr&) override {
    return r;
  }
  adapter::RefList<data::NodeRoute> DomesticRoutesOn(std::string_view, adapter::RefList<data::NodeRoute> r,
                                                     adapter::Ref<data::ProfileState>, const Socksaddr&) override {
    return r;
  }
  adapter::RefList<data::NodeRoute> RankRoutesForInterface(std::string_view,
                                                           adapter::RefList<data::NodeRoute> r) override {
    return r;
  }
  bool AllowLocalRoutes(adapter::Ref<data::ProfileState>) override { return allowLocal; }
  uint32_t EffectiveTcpRoutesForInterface(adapter::Ref<data::ProfileState>, std::string_view) override {
    return tcpRoutes;
  }
  uint32_t EffectiveUdpRoutesForInterface(adapter::Ref<data::ProfileState>, std::string_view) override {
    return udpRoutes;
  }
  bool RelayTransportFallbackEnabled(adapter::Ref<data::ProfileState>) override { return fallback; }
  std::vector<common::control::Interface> GetAvailableInterfaces() override { return available; }
  std::string RelayRouteStoreTag(std::string_view id, const Socksaddr&, std::string_view net) override {
    return "store:" + std::string(id) + ":" + std::string(net);
  }
  void MarkRelayDataPlaneUnreachable(std::string_view id, std::string_view dest, std::string_view net,
                                     std::string_view reason) override {
    Record("unreachable " + std::string(id) + " " + std::string(dest) + " " + std::string(net) + " " +
           std::string(reason));
  }

  std::optional<adapter::PathScore> PathScoreOn(std::string_view, std::string_view key, std::string_view) override {
    auto it = scores.find(std::string(key));
    if (it == scores.end()) return std::nullopt;
    return it->second;
  }
  bool PathDemoted(std::string_view iface, std::string_view key, std::string_view net) override {
    return demoted.count(std::string(iface) + "|" + std::string(net) + "|" + std::string(key)) > 0;
  }
  std::optional<std::string> PathMoveTarget(std::string_view iface, std::string_view key,
                                            std::string_view net) override {
    auto it = moveTargets.find(std::string(iface) + "|" + std::string(net) + "|" + std::string(key));
    if (it == moveTargets.end()) return std::nullopt;
    return it->second;
  }
  adapter::RefList<data::NodeRoute> RoutesUsableOn(std::string_view, std::string_view,
                                                   adapter::RefList<data::NodeRoute> r) override {
    std::erase_if(r, [&](const RouteRef& x) { return x->hops().size() >= 2 && deadEntries.count(x->hops()[0].ip()); });
    return r;
  }
  void RecheckEntry(const common::netip::Addr& a) override { Record("recheck " + a.String()); }
  void LegsRunningOut(std::string_view tag, std::string_view why) override {
    Record("short " + std::string(tag) + " " + std::string(why));
  }
  void ReportDeadEntry(std::string_view tag, std::string_view entry, std::string_view witness) override {
    Record("dead " + std::string(tag) + " " + std::string(entry) + " " + std::string(witness));
  }
  std::string PreferredTransportNetwork(adapter::Ref<data::ProfileState>) override { return preferred; }
};

}  // namespace velkor::protocol::vrn::client::plan::testing

namespace velkor::protocol::vrn::client::plan::testing {

// Keeps every line; safe for concurrent use.
class LineLogger final : public common::logger::ContextLogger {
 public:
  void Log(common::logger::Level, std::string message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(message));
  }
  void LogContext(const runtime::Context&, common::logger::Level level, std::string message) override {
    Log(level, std::move(message));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view part) {
    for (const auto& l : Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace velkor::protocol::vrn::client::plan::testing

namespace velkor::protocol::vrn::client::plan::testing {

inline relayPlanner::Options Planner(std::shared_ptr<adapter::Coordinator> coordinator,
                                     std::shared_ptr<entryMemory> failed = nullptr) {
  relayPlanner::Options o;
  o.coordinator = std::move(coordinator);
  o.failed = std::move(failed);
  return o;
}

inline relayPathSpec SpecAt(std::string entry, bool tcp, std::string iface, int slot = 0, bool backup = false) {
  relayPathSpec s;
  s.entry = common::metadata::ParseSocksaddr(entry);
  s.isTCP = tcp;
  s.iface = std::move(iface);
  s.slot = slot;
  s.backup = backup;
  return s;
}

// A live leg as if dialed from the spec (no connection).
inline relayPath LegOf(const relayPathSpec& s, uint64_t id) {
  relayPath l;
  l.hops = s.hops;
  l.entry = s.entry;
  l.iface = s.iface;
  l.isTCP = s.isTCP;
  l.slot = s.slot;
  l.backup = s.backup;
  l.id = id;
  return l;
}

}  // namespace velkor::protocol::vrn::client::plan::testing
