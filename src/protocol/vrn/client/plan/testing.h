// Test fixtures of the planning package: a coordinator that answers from
// fields the test sets and records the calls the planning code makes, and
// small builders of routes and metadata.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "adapter/coordinator.h"
#include "adapter/fakecoordinator.h"
#include "data/fwd.h"
#include "protocol/vrn/client/plan/plan.h"

namespace velkor::protocol::vrn::client::plan::testing {

// A route through the given hop IPs (no hop indexes), always TCP-capable.
RouteRef Ref(std::vector<std::string> hops, bool udp = true);

// A relay route with one UDP-capable route per hop list.
std::shared_ptr<const data::RelayRoute> Relay(std::string tag, std::string addr,
                                              std::vector<std::vector<std::string>> routes);

inline std::vector<std::string> Keys(const RouteList& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(nodeRoutePathKey(r));
  return out;
}

// The transport the test prefers ("" for none).
class FakePreferredTransport final : public adapter::PreferredTransportProvider {
 public:
  std::string network;
  std::string PreferredTransportNetwork(adapter::Ref<data::ProfileState>) override { return network; }
};

// The shared recording coordinator, also offering the preferred transport.
class FakeCoordinator : public adapter::testing::FakeCoordinator {
 public:
  const std::shared_ptr<FakePreferredTransport> preferred = std::make_shared<FakePreferredTransport>();
  adapter::OptionalContracts Optional() override {
    auto o = adapter::testing::FakeCoordinator::Optional();
    o.preferred_transport = preferred.get();
    return o;
  }
};

// "name arg1 arg2 ..." of every recorded call with that name.
inline std::vector<std::string> CallsOf(const adapter::testing::FakeBook& f, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& c : f.Calls(name)) {
    std::string line = c.name;
    for (const auto& a : c.args) line += " " + a;
    out.push_back(line);
  }
  return out;
}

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

// A live leg as if dialed for the planned path (no connection).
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
