/*
 * Decides whether the paths to a relay still carry traffic, and queues reports about relays that
 * failed. A path check is scheduled only when no connection uses the relay and the key's interval
 * has passed; it then probes multi-hop paths in a background task and keeps everything, publishes
 * a shorter UDP route, or marks the relay unavailable. A mark is withheld while connections are
 * still receiving, and otherwise leads to a path event and a diagnosis. Failure reports take a
 * separate way: deduplicated, queued, then sent one at a time by a single sender. Work outside the
 * class goes through hooks_, and time is read from clock_.
 */
#include "coordinator/relays/health.h"

#include <algorithm>

#include "common/metadata/addr.h"
#include "common/uuid/uuid.h"
#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/text.h"
#include "runtime/counted.h"
#include "data/records.h"
#include "data/stats.pb.h"
#include "json/badoption/duration.h"
#include "runtime/timer.h"

namespace velkor::coordinator {

using common::logger::Level;

std::string compactDuration(runtime::Duration d) { return json::badoption::DurationString(d.count()); }

namespace {

int64_t UnixMs(runtime::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// "ipv6" only for a destination with an IPv6 address.
std::string_view FamilyOf(const common::metadata::Socksaddr& destination) {
  // An IPv4-mapped IPv6 address is unmapped first and counts as "ipv4"; so does a destination that
  // is not an IP at all, such as a domain name.
  return destination.IsIP() && destination.Addr.Unmap().Is6() ? "ipv6" : "ipv4";
}

}  // namespace

RelayCheckHook relayCheckHook = [](const runtime::Context& ctx, const RelayCheckDial& dial,
                                   const data::NodeRoute* path, uint16_t port, bool tcp, CredentialsPtr creds) {
  return protocol::vrn::client::checkRelayHook(ctx, dial, path, port, tcp, std::move(creds));
};

ChainVerifyHook chainVerifyHook = [](RelayHealth& health, const runtime::Context& ctx, std::string_view iface,
                                     const data::NodeRoute* path, std::string_view transport) {
  // Without a verify_chain hook nothing can be proven, so the result is false, the same as for a
  // probe that returns no route or received no packets.
  if (!health.Hooks().verify_chain) return false;
  RoutePtr r = health.Hooks().verify_chain(ctx, path, transport, 2, iface);
  return r && r->packet_received() > 0;
};

// Members initialise in the order the class declares them, not the order listed here. hooks_ must
// come before clock_, and clock_ before marks_, because each reads the one before. The parameter
// is moved from at once, so later initialisers read hooks_.
RelayHealth::RelayHealth(RelayHealthHooks hooks)
    : hooks_(std::move(hooks)),
      clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()),
      marks_(std::make_shared<RelayMarks>(clock_)),
      servers_(std::make_shared<DeadServers>(hooks_)),
      sessions_(hooks_.update_route) {}

void RelayHealth::Log(Level level, const std::string& text) {
  if (hooks_.logger) hooks_.logger->Log(level, text);
}

// shared_from_this() needs an object already owned by a shared_ptr, so this cannot be called from
// the constructor. The tasks capture a bare this, which is why an owning pointer is handed over
// along with them.
bool RelayHealth::Spawn(const char* name, std::function<void()> fn) {
  // The hooks reach into the coordinator: no new work once its context ended.
  Error err;
  const bool started = runtime::SpawnCountedUnlessEnded(hooks_.ctx, tasks_, shared_from_this(), name, std::move(fn), &err);
  if (err) Log(Level::kDebug, std::string(name) + ": " + err.Text());
  return started;
}

bool RelayHealth::Wait(runtime::Duration d) { return runtime::SleepUnlessDone(clock_, hooks_.ctx, d); }

// ---- Unavailable marks ----

// ---- Live chain verification ----

std::set<std::string> RelayHealth::liveRelayPathKeys(const std::string& relay_id) {
  // A set, so a path shared by several connections counts once. Paths whose key is empty are left
  // out.
  std::set<std::string> keys;
  if (relay_id.empty() || !hooks_.each_connection) return keys;
  hooks_.each_connection([&](const RelayConnView& c) {
    if (c.node_id != relay_id || !c.relay_route) return;
    for (const auto& path : c.relay_route->routes()) {
      std::string k = nodeRoutePathKey(&path);
      if (!k.empty()) keys.insert(std::move(k));
    }
  });
  return keys;
}

// Receiving means now: a connection that got bytes once and nothing since
// (the session that just gave up on a dead relay among them) does not vouch
// for the relay.
int RelayHealth::relayConnectionsReceiving(const std::string& relay_id) {
  if (relay_id.empty() || !hooks_.each_connection) return 0;
  const runtime::MonoTime now = clock_.Now();
  int n = 0;
  hooks_.each_connection([&](const RelayConnView& c) {
    // A default last_download means no time was recorded; without that test, a clock still close
    // to its zero point would make it look recent. An age of exactly kReceivingWindow no longer
    // counts.
    if (c.node_id == relay_id && !c.closed && c.download > 0 && c.last_download != runtime::MonoTime{} &&
        now - c.last_download < kReceivingWindow) {
      n++;
    }
  });
  return n;
}

// The check and the new stamp happen under one lock, so two callers with the same key cannot both
// get true.
bool RelayHealth::tryBeginLiveChainVerify(const std::string& key) {
  runtime::MonoTime now = clock_.Now();
  std::lock_guard lock(live_verify_mu_);
  auto it = live_verify_last_.find(key);
  // A refusal leaves the old stamp alone, so the interval runs from the last accepted check and
  // frequent callers cannot postpone the next one.
  if (it != live_verify_last_.end() && now - it->second < kLiveVerifyEvery) return false;
  live_verify_last_[key] = now;
  return true;
}

void RelayHealth::scheduleLiveRelayChainVerify(const std::string& relay_id,
                                               const common::metadata::Socksaddr& destination,
                                               std::string_view network, RelayRoutePtr route) {
  std::string net = lowerASCII(network);
  if (relay_id.empty() || !route || route->routes().empty() || (net != "udp" && net != "tcp")) return;
  // One path in use by a connection is enough to skip the check.
  if (!liveRelayPathKeys(relay_id).empty()) return;
  // Relay "r1", an IPv6 destination and network "UDP" give "r1-ipv6-udp".
  // MarkRelayDataPlaneUnreachable builds its key the same way and the route patch is published
  // under it, so the formats must stay equal.
  std::string key = relay_id + "-" + std::string(FamilyOf(destination)) + "-" + net;
  // Has to be the last gate: it stamps the key, and an earlier call would use up the interval on
  // requests that are then dropped.
  if (!tryBeginLiveChainVerify(key)) return;
  std::vector<std::shared_ptr<const data::NodeRoute>> paths;
  paths.reserve(route->routes().size());
  // Each path is copied so the background task owns its data and does not depend on the route
  // object.
  for (const auto& p : route->routes()) paths.push_back(std::make_shared<const data::NodeRoute>(p));
  Spawn("relay-live-verify", [this, key, relay_id, addr = route->addr(), net, destination, paths] {
    runLiveRelayChainVerify(key, relay_id, addr, net, destination, paths);
  });
}

void RelayHealth::runLiveRelayChainVerify(const std::string& key, const std::string& relay_id,
                                          const std::string& addr, const std::string& network,
                                          const common::metadata::Socksaddr& destination,
                                          const std::vector<std::shared_ptr<const data::NodeRoute>>& paths) {
  auto [ctx, cancel] = runtime::WithTimeout(runtime::WithClock(hooks_.ctx, clock_), kLiveVerifyBudget, &clock_);
  std::vector<std::shared_ptr<const data::NodeRoute>> kept;
  int failures = 0;
  for (size_t i = 0; i < paths.size(); i++) {
    // Paths not reached in time are kept, since they were not shown to be broken. With 5 usable
    // paths and the budget gone at i = 3, paths 3 and 4 are kept and the log says 2 of 5
    // unchecked.
    if (!probeBudgetLeft(ctx)) {
      int unchecked = 0;
      for (size_t j = i; j < paths.size(); j++) {
        if (paths[j] && paths[j]->hops_size() > 0) {
          kept.push_back(paths[j]);
          unchecked++;
        }
      }
      Log(Level::kDebug, "live chain verify: relay=" + addr + " " + network + " budget ran out, " +
                             std::to_string(unchecked) + " of " + std::to_string(paths.size()) + " paths unchecked");
      break;
    }
    const auto& path = paths[i];
    if (!path || path->hops_size() == 0) continue;
    // A single-hop path is kept without a probe and is not a failure, so a route containing one
    // can never end with kept empty.
    if (path->hops_size() == 1) {
      kept.push_back(path);
      continue;
    }
    RoutePtr probe = hooks_.verify_chain ? hooks_.verify_chain(ctx, path.get(), network, 1, "") : nullptr;
    if (probe && probe->packet_received() > 0) {
      // The paths are shared as const, so the measured values go into a copy.
      auto copy = std::make_shared<data::NodeRoute>(*path);
      applyChainProbeMetrics(copy.get(), probe.get());
      kept.push_back(std::move(copy));
      continue;
    }
    Log(Level::kDebug,
        "live chain verify failed relay=" + addr + " " + network + " path=" + nodeRoutePathKey(path.get()));
    failures++;
  }
  cancel();
  // Read again after the probes, because connections may have started using the relay while they
  // ran. One live path outweighs the failures.
  size_t live = liveRelayPathKeys(relay_id).size();
  auto keepingAll = [&] {
    if (failures == 0) return;
    Log(Level::kDebug, "live chain verify: relay=" + addr + " " + network + " keeping all " +
                           std::to_string(paths.size()) + " paths (" + std::to_string(failures) +
                           " probe fails ignored; live=" + (live >= 1 ? "true" : "false") + ")");
  };
  if (failures == 0 || live >= 1) return keepingAll();
  // Reached only with at least one failure, so an empty list means that no path passed, was
  // unchecked or had a single hop.
  if (kept.empty()) {
    Log(Level::kWarn, "live chain verify: no working path to relay=" + addr + " " + network + " — marking unavailable");
    MarkRelayDataPlaneUnreachable(relay_id, destination, network, "chain-verify-unavailable");
    return;
  }
  // Only UDP routes are trimmed; for TCP, partial failures are logged and the route stays whole.
  if (network == "tcp") return keepingAll();
  auto trimmed = std::make_shared<data::RelayRoute>();
  trimmed->set_tag(relay_id);
  trimmed->set_addr(addr);
  for (const auto& p : kept) *trimmed->add_routes() = *p;
  if (hooks_.publish_relay_route_patch) hooks_.publish_relay_route_patch(RelayRoutePatch{{key, trimmed}});
  // With 4 paths and one failed probe this reads "kept 3/4 paths". The event below carries this
  // text in its Destination field.
  std::string kept_text = "kept " + std::to_string(kept.size()) + "/" + std::to_string(paths.size()) + " paths";
  Log(Level::kDebug, "live chain verify: relay=" + addr + " " + network + " " + kept_text);
  if (hooks_.notify_path_event) {
    adapter::RelayPathEvent e;
    e.Kind = "chain-verify-trim";
    e.RouteTag = relay_id;
    e.Entry = addr;
    e.Destination = kept_text;
    hooks_.notify_path_event(std::move(e));
  }
}

void RelayHealth::MarkRelayDataPlaneUnreachable(const std::string& relay_id,
                                                const common::metadata::Socksaddr& destination,
                                                std::string_view network, const std::string& reason) {
  std::string net = lowerASCII(network);
  if (relay_id.empty() || (net != "udp" && net != "tcp")) return;
  std::string key = relay_id + "-" + std::string(FamilyOf(destination)) + "-" + net;
  // A relay already marked is left as it is: the mark is not extended, and the event and diagnosis
  // are not repeated.
  if (marks_->isRelayRouteUnavailable(key)) return;
  if (int n = relayConnectionsReceiving(relay_id); n > 0) {
    Log(Level::kDebug, "relay data-plane check failed relay=" + relay_id + " " + net + " reason=" + reason +
                           " — not marking, " + std::to_string(n) + " connection(s) receiving on it");
    return;
  }
  // The stored route only supplies the address for the log and the event; if there is none the
  // address is empty and marking goes ahead.
  RelayRoutePtr stored = hooks_.relay_route ? hooks_.relay_route(key) : nullptr;
  std::string addr = stored ? stored->addr() : "";
  std::string why = reason.empty() ? "data-plane-unreachable" : reason;
  Log(Level::kWarn, "relay data-plane unreachable relay=" + relay_id + " " + net + " addr=" + addr + " reason=" +
                        why + " — marking unavailable for " + compactDuration(kDataPlaneUnavailable));
  marks_->markRelayRouteUnavailable(key, kDataPlaneUnavailable);
  if (hooks_.notify_path_event) {
    adapter::RelayPathEvent e;
    e.Kind = why;
    e.RouteTag = relay_id;
    e.Entry = addr;
    e.Destination = destination.String();
    e.IsTCP = net == "tcp";
    hooks_.notify_path_event(std::move(e));
  }
  scheduleRelayDiagnosis(relay_id, why);
}

// ---- Failure reports ----

bool RelayFailureQueue::add(const std::string& key, ReportPtr report, runtime::WallTime now) {
  std::lock_guard lock(mu_);
  // Expired keys are cleared on every add, which keeps the map from growing forever. A key aged
  // exactly kFailureDedupe is already expired.
  for (auto it = reported_.begin(); it != reported_.end();) {
    if (now - it->second >= kFailureDedupe) {
      it = reported_.erase(it);
    } else {
      ++it;
    }
  }
  if (reported_.count(key)) return false;
  // The stamp belongs to the key, not to the queued report: it stays after the report is sent or
  // dropped, so a repeat is still refused until it expires.
  reported_[key] = now;
  pending_.push_back(std::move(report));
  while (pending_.size() > kFailureQueueMax) pending_.pop_front();
  return true;
}

// Returns the front report without removing it; done() does that. A report whose send failed
// therefore stays queued for a later run. Null means nothing is left to send.
RelayFailureQueue::ReportPtr RelayFailureQueue::next(runtime::WallTime now) {
  std::lock_guard lock(mu_);
  // Only the front is tested for age, which relies on reports joining the queue in time order.
  int64_t oldest = UnixMs(now - kFailureMaxAge);
  while (!pending_.empty() && pending_.front()->at() < oldest) pending_.pop_front();
  return pending_.empty() ? nullptr : pending_.front();
}

void RelayFailureQueue::done(const ReportPtr& report) {
  std::lock_guard lock(mu_);
  // The lock is not held during a send, so add() may have pushed this report out of a full queue
  // meanwhile. Comparing with the front avoids removing a different, unsent one.
  if (!pending_.empty() && pending_.front() == report) pending_.pop_front();
}

size_t RelayFailureQueue::size() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void RelayHealth::ReportFailedRelay(const adapter::FailedRelayReport& in) {
  ::data::RelayFailureKind kind;
  if (in.Kind == "service-down") {
    kind = ::data::RELAY_FAILURE_SERVICE_DOWN;
  } else if (in.Kind == "unreachable") {
    kind = ::data::RELAY_FAILURE_UNREACHABLE;
  } else {
    return;
  }
  if (in.RelayID.empty() || !hooks_.statistics_enabled || !hooks_.statistics_enabled()) return;
  runtime::WallTime now = clock_.Wall();
  auto r = std::make_shared<::data::RelayFailureReport>();
  // The id is set once, when the report is created, so a repeated send carries the same id. The
  // sent time, by contrast, is set anew on each attempt.
  r->set_report_id(common::uuid::NewV4().String());
  r->set_device_hash(hooks_.device_hash ? hooks_.device_hash() : "");
  r->set_app_version(hooks_.app_version.empty() ? "unknown" : hooks_.app_version);
  r->set_client_version(hooks_.client_version.empty() ? "unknown" : hooks_.client_version);
  r->set_os("windows");
  r->set_at(UnixMs(now));
  r->set_relay_id(in.RelayID);
  r->set_relay_addr(in.RelayAddr);
  if (auto v = hooks_.server_version ? hooks_.server_version() : nullptr) {
    r->set_server_version_id(v->id());
    r->set_server_version_port(v->port());
  }
  r->set_kind(kind);
  r->set_trigger(in.Trigger);
  r->set_network(in.Network);
  r->set_echo_answered(in.EchoAnswered);
  // Negative counts become 0; a plain cast would turn -1 into 4294967295.
  r->set_paths_checked(static_cast<uint32_t>(std::max<int64_t>(0, in.PathsChecked)));
  r->set_edge_paths_checked(static_cast<uint32_t>(std::max<int64_t>(0, in.EdgePathsChecked)));
  // Echo result, address and path counts are not part of the key, so reports differing only in
  // those are duplicates. A duplicate also starts no send.
  std::string key = in.RelayID + "|" + in.Kind + "|" + in.Trigger + "|" + in.Network;
  if (!failures_.add(key, std::move(r), now)) return;
  Spawn("relay-failure-send", [this] { sendRelayFailures(); });
}

void RelayHealth::sendRelayFailures() {
  // Asked again here because the setting may have changed since the report was queued. Returning
  // leaves the queue untouched.
  if (!hooks_.statistics_enabled || !hooks_.statistics_enabled()) return;
  if (!hooks_.can_sync || !hooks_.can_sync() || !hooks_.send_report) return;
  bool idle = false;
  // Only one sender runs at a time, otherwise two could take the same front report and send it
  // twice.
  if (!failures_.sending.compare_exchange_strong(idle, true)) return;
  struct Release {
    std::atomic<bool>& flag;
    // Clears the flag on every way out, exceptions included; a flag left set would block all later
    // sends.
    ~Release() { flag.store(false); }
  } release{failures_.sending};
  for (;;) {
    auto report = failures_.next(clock_.Wall());
    if (!report) return;
    report->set_sent_at(UnixMs(clock_.Wall()));
    ReportOutcome out = hooks_.send_report(*report);
    // A transport error ends the run with the report still at the front.
    if (out.err) {
      Log(Level::kDebug, "relay failure report: send: " + out.err.Text());
      return;
    }
    // A rejection is an answer, so the report is logged and then removed like an accepted one;
    // keeping it would hold up those behind it.
    if (!out.success) {
      Log(Level::kDebug, "relay failure report: server rejected " + report->report_id() + ": " + out.error_text);
    }
    failures_.done(report);
  }
}

}  // namespace velkor::coordinator
