/*
 * Stands in for the relay selector on both sides: the code under test asks for nodes and registers
 * sessions, and the test publishes routes and reads back what was stored. Node choices come from
 * the book's table, with NextRelay consuming scripted answers one by one. Callbacks, legs, path
 * events and counters live in this object under mu_, and callbacks run after that lock is
 * released. Calls are recorded before their arguments are checked, so even an ignored registration
 * appears in the book.
 */
#include "adapter/fake_relay_selector.h"

#include "common/exceptions/exceptions.h"
#include "data/records.h"

namespace velkor::adapter::testing {

namespace {

// Renders a leg as interface, network and path key, with a suffix for backups: "eth0", "tcp" and
// "p1" with Backup set become "eth0/tcp/p1/backup".
std::string LegsText(const std::vector<RelayLeg>& legs) {
  std::vector<std::string> v;
  for (const auto& l : legs) v.push_back(l.Iface + "/" + l.Network + "/" + l.PathKey + (l.Backup ? "/backup" : ""));
  return ArgText(v);
}

}  // namespace

size_t FakeRelaySelector::Publish(const CallbackTable& by, std::string_view key, const Ref<data::RelayRoute>& route) {
  // The callbacks are copied under the lock and run without it, so a callback may register or
  // unregister sessions here without deadlocking on mu_. The price is that a session removed after
  // the copy can still be called once. None of the copies is empty, because registration refuses
  // empty callbacks.
  std::vector<RelayRouteCallback> cbs;
  {
    std::lock_guard lock(mu_);
    auto it = by.find(key);
    if (it != by.end())
      for (const auto& [_, cb] : it->second) cbs.push_back(cb);
  }
  for (const auto& cb : cbs) cb(route);
  return cbs.size();
}

size_t FakeRelaySelector::PublishRoute(std::string_view route_key, Ref<data::RelayRoute> route) {
  return Publish(by_key_, route_key, route);
}

size_t FakeRelaySelector::PublishProfile(std::string_view profile_id) {
  return Publish(by_profile_, profile_id, nullptr);
}

size_t FakeRelaySelector::Registrations() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // Counts by route key only, so a session that also gave a profile id counts once, while one
  // connection registered under two route keys counts twice.
  for (const auto& [_, m] : by_key_) n += m.size();
  return n;
}

std::map<std::string, std::vector<RelayLeg>> FakeRelaySelector::SessionLegs() const {
  std::lock_guard lock(mu_);
  return session_legs_;
}

std::vector<RelayPathEvent> FakeRelaySelector::PathEvents() const {
  std::lock_guard lock(mu_);
  return path_events_;
}

std::shared_ptr<FakeRelaySelector::Counters> FakeRelaySelector::CountersOf(std::string_view profile_id,
                                                                           std::string_view iface) const {
  std::lock_guard lock(mu_);
  // Looks up without creating, so reading a count for a pair that never asked for counters leaves
  // the map unchanged and yields 0 in the callers.
  auto it = counters_.find(std::string(profile_id) + "|" + std::string(iface));
  return it == counters_.end() ? nullptr : it->second;
}

int64_t FakeRelaySelector::CountedUp(std::string_view profile_id, std::string_view iface) const {
  auto c = CountersOf(profile_id, iface);
  return c ? c->first.load() : 0;
}

int64_t FakeRelaySelector::CountedDown(std::string_view profile_id, std::string_view iface) const {
  auto c = CountersOf(profile_id, iface);
  return c ? c->second.load() : 0;
}

void FakeRelaySelector::FindBestNode(InboundContext& metadata) {
  book_->Record("FindBestNode", {metadata.Destination.String()});
}

void FakeRelaySelector::FindBestNodeForDNS(InboundContext& metadata) {
  book_->Record("FindBestNodeForDNS", {metadata.Destination.String()});
  auto t = book_->Table();
  // Cleared even when the table has no DNS node. In that case the node, server version and relay
  // route in the metadata stay as they were.
  metadata.RelayIssue = {};
  if (t.dns_node) {
    metadata.Node = t.dns_node;
    if (t.server_version) metadata.ServerVersion = t.server_version;
    if (t.dns_relay_route) metadata.RelayRoute = t.dns_relay_route;
  }
}

bool FakeRelaySelector::NextRelay(InboundContext& metadata) {
  book_->Record("NextRelay", {metadata.Node ? metadata.Node->id() : "<nil>"});
  // Returns before the script is touched, so a call without a node uses up no scripted answer.
  if (!metadata.Node) return false;
  bool answer = false;
  Ref<data::RelayRoute> route;
  // Takes the answer and its route in one Script call. An empty next_relay means false, and a
  // route is consumed only on true. With answers {true, false} and routes {R1}, the first call
  // returns true and sets R1; the second returns false and clears node and route.
  book_->Script([&](FakeTable& t) {
    if (!t.next_relay.empty()) {
      answer = t.next_relay.front();
      t.next_relay.erase(t.next_relay.begin());
    }
    if (answer && !t.next_relay_routes.empty()) {
      route = t.next_relay_routes.front();
      t.next_relay_routes.erase(t.next_relay_routes.begin());
    }
  });
  metadata.RelayIssue = {};
  if (answer) {
    // A true answer without a scripted route keeps the route already in the metadata.
    if (route) metadata.RelayRoute = route;
  } else {
    metadata.Node = nullptr;
    metadata.RelayRoute = nullptr;
  }
  return answer;
}

Error FakeRelaySelector::RejectConnection(InboundContext& metadata) {
  book_->Record("RejectConnection", {metadata.Destination.String()});
  auto err = book_->Table().reject;
  // A test that sets no reject error still gets a non-null one, so the caller sees a refusal
  // either way.
  return err ? err : common::exceptions::New("rejected by Velkor: no server can carry this connection");
}

void FakeRelaySelector::RegisterRelayRouteSession(std::string_view route_key, std::string_view profile_id,
                                                  const common::uuid::UUID& connection_id,
                                                  RelayRouteCallback callback) {
  book_->Record("RegisterRelayRouteSession", {std::string(route_key), std::string(profile_id), connection_id.String()});
  if (route_key.empty() || connection_id.IsZero() || !callback) return;
  std::lock_guard lock(mu_);
  // Registering the same connection under the same key again replaces its callback. The profile
  // table gets a second copy, which is what lets PublishProfile reach the session without knowing
  // its route key.
  by_key_[std::string(route_key)][connection_id.String()] = callback;
  if (!profile_id.empty()) by_profile_[std::string(profile_id)][connection_id.String()] = callback;
}

void FakeRelaySelector::UnregisterRelayRouteSession(std::string_view route_key, std::string_view profile_id,
                                                    const common::uuid::UUID& connection_id) {
  book_->Record("UnregisterRelayRouteSession",
                {std::string(route_key), std::string(profile_id), connection_id.String()});
  std::lock_guard lock(mu_);
  for (auto* table : {&by_key_, &by_profile_}) {
    // Each table is searched by its own key, so the caller must pass the route key and profile id
    // used at registration; an entry under another key stays.
    auto it = table->find(table == &by_key_ ? route_key : profile_id);
    if (it == table->end()) continue;
    it->second.erase(connection_id.String());
    // Drops a key once its last session is gone, so no empty inner maps pile up.
    if (it->second.empty()) table->erase(it);
  }
}

void FakeRelaySelector::SetRelaySessionLegs(std::string_view profile_id, std::string_view route_tag,
                                            const common::uuid::UUID& connection_id,
                                            std::optional<std::vector<RelayLeg>> legs) {
  book_->Record("SetRelaySessionLegs", {std::string(profile_id), std::string(route_tag), connection_id.String(),
                                        legs ? LegsText(*legs) : std::string()});
  if (profile_id.empty() || connection_id.IsZero()) return;
  std::lock_guard lock(mu_);
  // No list and an empty list differ: the first removes the connection's entry, the second stores
  // an entry with zero legs.
  if (!legs) {
    session_legs_.erase(connection_id.String());
  } else {
    session_legs_[connection_id.String()] = std::move(*legs);
  }
}

std::pair<common::network::CountFunc, common::network::CountFunc> FakeRelaySelector::RelayLegCounters(
    std::string_view profile_id, std::string_view iface) {
  book_->Record("RelayLegCounters", {std::string(profile_id), std::string(iface)});
  std::shared_ptr<Counters> c;
  {
    std::lock_guard lock(mu_);
    auto& slot = counters_[std::string(profile_id) + "|" + std::string(iface)];
    // Later requests for the same profile and interface get the same counters, so bytes from
    // several sessions add up in one total.
    if (!slot) slot = std::make_shared<Counters>(0, 0);
    c = slot;
  }
  // The first function counts up and the second down, matching CountedUp and CountedDown. Each
  // holds a shared pointer to the counters, so it stays valid after the selector is gone, and the
  // atomics let it count without taking mu_.
  return {[c](int64_t n) { c->first.fetch_add(n); }, [c](int64_t n) { c->second.fetch_add(n); }};
}

void FakeRelaySelector::NotifyRelayPathEvent(RelayPathEvent event) {
  book_->Record("NotifyRelayPathEvent", {event.Kind, event.RouteTag, event.ConnUUID, event.Entry, event.Iface,
                                         event.IsTCP ? "tcp" : "udp"});
  std::lock_guard lock(mu_);
  // Moved only after the fields were copied into the record above.
  path_events_.push_back(std::move(event));
}

void FakeRelaySelector::MarkRelayDataPlaneUnreachable(std::string_view relay_id, std::string_view address,
                                                      std::string_view transport, std::string_view reason) {
  book_->Record("MarkRelayDataPlaneUnreachable",
                {std::string(relay_id), std::string(address), std::string(transport), std::string(reason)});
}

void FakeRelaySelector::ReportFailedRelay(FailedRelayReport report) {
  book_->Record("ReportFailedRelay", {report.RelayID, report.RelayAddr, report.Kind, report.Trigger, report.Network});
}

}  // namespace velkor::adapter::testing
