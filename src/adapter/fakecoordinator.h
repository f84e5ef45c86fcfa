// The recording coordinator of unit tests of the tunnel (its namespace tests
// run the real one): a RoleCoordinator over the recording fakes of the roles
// the tunnel uses (relay selection, optimisation, interface planning, the
// server link and data, connection statistics) and of the optional
// contracts, all answering from one book's table and recording their calls
// in it; every other role does nothing. A test that needs a role answered
// otherwise gives its own fake of that role in the parts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/coordinator_testing.h"
#include "adapter/fake_book.h"
#include "adapter/fake_connection_stats.h"
#include "adapter/fake_interface_planner.h"
#include "adapter/fake_optimizer.h"
#include "adapter/fake_optional_contracts.h"
#include "adapter/fake_relay_selector.h"
#include "adapter/fake_server_data.h"
#include "adapter/fake_server_link.h"

namespace velkor::adapter::testing {

// The fakes a FakeCoordinator is made of; each one left null is made over
// the book (itself made when null).
struct FakeCoordinatorParts {
  std::shared_ptr<FakeBook> book;
  std::shared_ptr<FakeRelaySelector> selection;
  std::shared_ptr<FakeOptimizer> optimization;
  std::shared_ptr<FakeInterfacePlanner> planning;
  std::shared_ptr<FakeServerLink> server_link;
  std::shared_ptr<FakeServerData> data;
  std::shared_ptr<FakeConnectionStats> stats;
  std::shared_ptr<FakeOptionalContracts> optional;
};

class FakeCoordinator : public RoleCoordinator {
 public:
  explicit FakeCoordinator(FakeCoordinatorParts parts = {});

  // The optional contracts the test has left on.
  OptionalContracts Optional() override { return optional->Contracts(); }

  // The book's table and record.
  void Script(const std::function<void(FakeTable&)>& change) { book->Script(change); }
  FakeTable Table() const { return book->Table(); }
  std::vector<FakeCall> Calls() const { return book->Calls(); }
  std::vector<FakeCall> Calls(std::string_view name) const { return book->Calls(name); }
  size_t Count(std::string_view name) const { return book->Count(name); }
  std::vector<FakeCall> Take() { return book->Take(); }

  const std::shared_ptr<FakeBook> book;
  const std::shared_ptr<FakeRelaySelector> selection;
  const std::shared_ptr<FakeOptimizer> optimization;
  const std::shared_ptr<FakeInterfacePlanner> planning;
  const std::shared_ptr<FakeOptionalContracts> optional;

 private:
  FakeCoordinator(const FakeCoordinatorParts& complete, int);
  static FakeCoordinatorParts Complete(FakeCoordinatorParts parts);
};

}  // namespace velkor::adapter::testing
