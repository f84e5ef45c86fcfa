// A recording relay selector for unit tests of the tunnel: it answers from
// the book's table, records every call in the book, and keeps the sessions'
// registrations, legs, path events and byte counts for the test to read.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "adapter/coordinator/relay_selector_testing.h"
#include "adapter/fake_book.h"

namespace velkor::adapter::testing {

class FakeRelaySelector : public NoopRelaySelector {
 public:
  explicit FakeRelaySelector(std::shared_ptr<FakeBook> book = std::make_shared<FakeBook>())
      : book_(std::move(book)) {}

  // The book its answers come from and its calls go to.
  const std::shared_ptr<FakeBook>& Book() const { return book_; }

  // Calls every callback registered under the route key with the route, as
  // the coordinator does when the key's routes change; returns how many.
  size_t PublishRoute(std::string_view route_key, Ref<data::RelayRoute> route);
  // Calls every callback registered under the profile id with no route.
  size_t PublishProfile(std::string_view profile_id);
  size_t Registrations() const;
  // Legs stored by SetRelaySessionLegs, by connection UUID text; a
  // withdrawal (no list) removes the entry.
  std::map<std::string, std::vector<RelayLeg>> SessionLegs() const;
  // Every relay path event NotifyRelayPathEvent was given, in order.
  std::vector<RelayPathEvent> PathEvents() const;
  // Bytes counted through RelayLegCounters, by "profile|iface".
  int64_t CountedUp(std::string_view profile_id, std::string_view iface) const;
  int64_t CountedDown(std::string_view profile_id, std::string_view iface) const;

  void FindBestNode(InboundContext& metadata) override;
  void FindBestNodeForDNS(InboundContext& metadata) override;
  bool NextRelay(InboundContext& metadata) override;
  Error RejectConnection(InboundContext& metadata) override;
  void RegisterRelayRouteSession(std::string_view route_key, std::string_view profile_id,
                                 const common::uuid::UUID& connection_id, RelayRouteCallback callback) override;
  void UnregisterRelayRouteSession(std::string_view route_key, std::string_view profile_id,
                                   const common::uuid::UUID& connection_id) override;
  void SetRelaySessionLegs(std::string_view profile_id, std::string_view route_tag,
                           const common::uuid::UUID& connection_id,
                           std::optional<std::vector<RelayLeg>> legs) override;
  std::pair<common::network::CountFunc, common::network::CountFunc> RelayLegCounters(std::string_view profile_id,
                                                                                     std::string_view iface) override;
  void NotifyRelayPathEvent(RelayPathEvent event) override;
  void MarkRelayDataPlaneUnreachable(std::string_view relay_id, std::string_view address, std::string_view transport,
                                     std::string_view reason) override;
  void ReportFailedRelay(FailedRelayReport report) override;

 private:
  using Counters = std::pair<std::atomic<int64_t>, std::atomic<int64_t>>;
  // Route key or profile id -> connection UUID -> callback.
  using CallbackTable = std::map<std::string, std::map<std::string, RelayRouteCallback>, std::less<>>;
  std::shared_ptr<Counters> CountersOf(std::string_view profile_id, std::string_view iface) const;
  // Calls the callbacks under the key, outside the lock.
  size_t Publish(const CallbackTable& by, std::string_view key, const Ref<data::RelayRoute>& route);

  const std::shared_ptr<FakeBook> book_;
  mutable std::mutex mu_;
  CallbackTable by_key_, by_profile_;
  std::map<std::string, std::vector<RelayLeg>> session_legs_;
  std::vector<RelayPathEvent> path_events_;
  mutable std::map<std::string, std::shared_ptr<Counters>, std::less<>> counters_;
};

}  // namespace velkor::adapter::testing
