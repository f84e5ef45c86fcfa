// A small world for the relay health tests: a relay route store, tracked
// connections, recorded events, patches and reports, on a fake clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger/logger_testing.h"
#include "coordinator/deadentries/deadentries.h"
#include "coordinator/optimize/testing.h"
#include "coordinator/relays/health.h"
#include "data/records.h"
#include "data/stats.pb.h"
#include "runtime/clock.h"

namespace velkor::coordinator::testing {

// Paths are copied in their given order, so a test can put one path into several records. An empty
// tag or address is stored as it is.
inline std::shared_ptr<const data::RelayRoute> MakeRelayRoute(std::string tag, std::string addr,
                                                              const std::vector<data::NodeRoute>& paths) {
  auto r = std::make_shared<data::RelayRoute>();
  r->set_tag(std::move(tag));
  r->set_addr(std::move(addr));
  for (const auto& p : paths) *r->add_routes() = p;
  return r;
}

// The hooks capture a pointer to this object, so it must outlive whatever is built on them and the
// tasks those start.
struct World {
  // Declared before the context that is made with it, so it is destroyed after it.
  runtime::FakeClock clock;
  std::shared_ptr<common::logger::testing::RecordingLogger> log =
      std::make_shared<common::logger::testing::RecordingLogger>();
  runtime::Context ctx;
  runtime::CancelFunc cancel;

  deadentries::DeadEntries dead;
  // Guards the store, the connections, the interfaces and the recorded lists, which tasks reach
  // through the hooks. The flags, answer, creds and version are read without it, so set them while
  // no task is running.
  std::mutex mu;
  RelayRoutePatch store;
  std::vector<RelayConnView> conns;
  std::vector<adapter::RelayPathEvent> events;
  std::vector<RelayRoutePatch> patches;
  std::vector<data::RelayFailureReport> sent;
  std::vector<std::string> problems;
  std::vector<std::string> ifaces{"eth0"};
  bool stats_on = true, can_sync = true;
  std::function<ReportOutcome(const data::RelayFailureReport&)> answer = [](const data::RelayFailureReport&) {
    return ReportOutcome{{}, true, ""};
  };
  std::shared_ptr<data::CredentialsPayload> creds = std::make_shared<data::CredentialsPayload>();
  std::shared_ptr<data::ServerVersion> version = std::make_shared<data::ServerVersion>();

  World() {
    auto [c, x] = runtime::WithCancel(runtime::Background());
    // The context carries the same fake clock as the hooks, so time moves in both only when a test
    // advances it.
    ctx = runtime::WithClock(c, clock);
    cancel = x;
    version->set_id(7);
    version->set_port(7443);
  }
  // Ends the context but waits for no task; call Settle first when tasks may still be using this
  // object.
  ~World() { cancel(); }

  // Hooks for nodes, bans and republishing stay unset, so with these alone a server is known by a
  // single address and a ban only logs. A test that needs them sets them on the returned value.
  RelayHealthHooks Hooks() {
    RelayHealthHooks h;
    h.ctx = ctx;
    h.clock = &clock;
    h.logger = log;
    h.relay_route = [this](std::string_view key) -> RelayRoutePtr {
      std::lock_guard lock(mu);
      auto it = store.find(std::string(key));
      return it == store.end() ? nullptr : it->second;
    };
    h.relay_routes = [this] {
      std::lock_guard lock(mu);
      return store;
    };
    h.credentials = [this] { return creds; };
    h.server_version = [this] { return version; };
    h.available_interfaces = [this](bool) {
      std::lock_guard lock(mu);
      return ifaces;
    };
    h.each_connection = [this](const std::function<void(const RelayConnView&)>& visit) {
      // Visiting a copy keeps mu free, so the visitor may call other hooks that lock it; the mutex
      // is not recursive.
      std::vector<RelayConnView> copy;
      {
        std::lock_guard lock(mu);
        copy = conns;
      }
      for (const auto& c : copy) visit(c);
    };
    h.notify_path_event = [this](adapter::RelayPathEvent e) {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    };
    h.publish_relay_route_patch = [this](const RelayRoutePatch& p) {
      std::lock_guard lock(mu);
      patches.push_back(p);
      // Merges key by key: keys outside the patch keep their record, and a null value is stored
      // rather than erased, which relay_route then returns just as for an unknown key.
      for (const auto& [k, v] : p) store[k] = v;
    };
    h.report_relay_problem = [this](std::string_view relay, std::string_view trigger) {
      std::lock_guard lock(mu);
      problems.push_back(std::string(relay) + "|" + std::string(trigger));
    };
    h.statistics_enabled = [this] { return stats_on; };
    h.can_sync = [this] { return can_sync; };
    h.send_report = [this](const data::RelayFailureReport& r) {
      // Runs before the lock is taken, so a test's answer may block or lock mu itself. The report
      // is recorded only once answer has returned, so Sent does not show one still waiting.
      ReportOutcome out = answer(r);
      std::lock_guard lock(mu);
      sent.push_back(r);
      return out;
    };
    h.note_alive = [this](std::string_view a) { dead.noteAlive(a, clock.Now()); };
    h.alive_within = [this](const std::vector<std::string>& addrs, runtime::Duration window) {
      return dead.aliveWithin(addrs, window, clock.Now());
    };
    h.device_hash = [] { return std::string("dev-1"); };
    h.app_version = "1.2.3";
    return h;
  }

  std::vector<adapter::RelayPathEvent> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::vector<data::RelayFailureReport> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  // Waits (bounded) until the object's tasks have ended.
  template <class T>
  bool Settle(const T& obj) {
    // False means the wait ran out, so callers should assert the result. Only running tasks count,
    // not timers still pending on the clock.
    return Eventually([&] { return obj.RunningTasks() == 0; });
  }
};

}  // namespace velkor::coordinator::testing
