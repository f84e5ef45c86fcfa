// A ServerMessages that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/server_messages.h"

namespace velkor::adapter::testing {

class NoopServerMessages : public ServerMessages {
 public:
  Error Request(data::ClientMessage, const std::any&) override { return {}; }
  Error Send(data::ClientMessage, const std::any&) override { return {}; }
  Error SyncData(bool) override { return {}; }
  void Listen(ListenerFunc) override {}
};

}  // namespace velkor::adapter::testing
