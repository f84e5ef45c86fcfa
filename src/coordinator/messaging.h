// The server messages role: requests and one-way messages through the
// request API, the data sync, and the listeners of the event bus.
#pragma once

#include <any>
#include <memory>

#include "adapter/coordinator/server_messages.h"
#include "common/logger/logger.h"
#include "coordinator/datasync.h"
#include "coordinator/events.h"
#include "coordinator/request.h"

namespace velkor::coordinator {

class Messaging : public adapter::ServerMessages {
 public:
  Messaging(Requests& requests, DataSync& data_sync, EventBus& events, std::shared_ptr<common::logger::Logger> logger);

  Error Request(data::ClientMessage type, const std::any& payload) override;
  // A failure is logged as well.
  Error Send(data::ClientMessage type, const std::any& payload) override;
  Error SyncData(bool first) override { return data_sync_.SyncData(first); }
  void Listen(adapter::ListenerFunc listener) override { events_.Listen(std::move(listener)); }

 private:
  Error SendAny(data::ClientMessage type, const std::any& payload, bool wait);

  Requests& requests_;
  DataSync& data_sync_;
  EventBus& events_;
  std::shared_ptr<common::logger::Logger> logger_;
};

}  // namespace velkor::coordinator
