// The server's route table.
#pragma once

#include "adapter/coordinator/refs.h"
#include "common/exceptions/error.h"
#include "data/fwd.h"

namespace velkor::adapter {

class ServerRouteTable {
 public:
  virtual ~ServerRouteTable() = default;
  // Fetched and stored.
  virtual Error UpdateRoutes() = 0;
  // As the server sends it, not stored.
  virtual Result<RefList<data::Route>> GetRoutes() = 0;
};

}  // namespace velkor::adapter
