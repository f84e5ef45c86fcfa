// What goes to and comes from the coordination server beside the link
// itself: requests and one-way messages, the data sync, and every event the
// coordinator emits.
#pragma once

#include <any>
#include <functional>
#include <string_view>

#include "common/exceptions/error.h"
#include "data/fwd.h"

namespace velkor::adapter {

// Receives every event the coordinator emits: its name and value.
using ListenerFunc = std::function<void(std::string_view event, const std::any& value)>;

class ServerMessages {
 public:
  virtual ~ServerMessages() = default;
  // payload: a std::shared_ptr<const google::protobuf::Message> (or of a
  // record type) or a const google::protobuf::Message*.
  virtual Error Request(data::ClientMessage type, const std::any& payload) = 0;
  virtual Error Send(data::ClientMessage type, const std::any& payload) = 0;
  virtual Error SyncData(bool optimize_follows) = 0;
  virtual void Listen(ListenerFunc listener) = 0;
};

}  // namespace velkor::adapter
