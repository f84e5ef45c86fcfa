// A recording optimizer for unit tests of the tunnel: relay routes, their
// ranking and filters and the re-plan generations from the book's table;
// every call recorded in the book.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapter/coordinator/optimizer_testing.h"
#include "adapter/fake_book.h"

namespace velkor::adapter::testing {

// Answers the overridden optimizer calls from a FakeBook, with NoopOptimizer behind the rest. It
// keeps no state beyond the book pointer, so two optimizers on one book draw on the same table and
// record into the same place.
class FakeOptimizer : public NoopOptimizer {
 public:
  // The book must not be null, since the methods use it without a check. An optimizer built
  // without an argument gets a new book of its own.
  explicit FakeOptimizer(std::shared_ptr<FakeBook> book = std::make_shared<FakeBook>()) : book_(std::move(book)) {}

  Ref<data::RelayRoute> GetRelayRoute(std::string_view relay_id, const Socksaddr& destination,
                                      std::string_view transport) override;
  RelayRouteMap GetRelayRoutes() override;
  // Returns the same text under which GetRelayRoute searches the table, so a test can build the
  // table's keys with it, at the cost of one recorded call.
  std::string RelayRouteStoreTag(std::string_view relay_id, const Socksaddr& destination,
                                 std::string_view transport) override;
  RefList<data::NodeRoute> RankRoutesForInterface(std::string_view iface, RefList<data::NodeRoute> routes) override;
  RefList<data::NodeRoute> DomesticRoutesOn(std::string_view iface, RefList<data::NodeRoute> routes,
                                            Ref<data::ProfileState> state, const Socksaddr& destination) override;
  RefList<data::NodeRoute> FilterDomesticRoutes(RefList<data::NodeRoute> routes, Ref<data::ProfileState> state,
                                                const Socksaddr& destination) override;
  bool AllowLocalRoutes(Ref<data::ProfileState> state) override;
  void AutoFixProfileLagOn(std::string_view profile_id, std::vector<std::string> interfaces) override;
  uint64_t ProfileReplanGeneration(std::string_view profile_id) override;
  uint64_t ProfileReplanGenerationOn(std::string_view profile_id, std::string_view iface) override;

 private:
  const std::shared_ptr<FakeBook> book_;
};

}  // namespace velkor::adapter::testing
