// A ServerRouteTable that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/route_table.h"

namespace velkor::adapter::testing {

class NoopServerRouteTable : public ServerRouteTable {
 public:
  Error UpdateRoutes() override { return {}; }
  Result<RefList<data::Route>> GetRoutes() override { return RefList<data::Route>{}; }
};

}  // namespace velkor::adapter::testing
