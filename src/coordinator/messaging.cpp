/*
 * Unwraps type-erased payloads into protobuf messages and passes them to the request API, either
 * waiting or one-way. Both public calls go through SendAny.
 */
#include "coordinator/messaging.h"

#include <google/protobuf/message.h>

#include "common/exceptions/exceptions.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;

Messaging::Messaging(Requests& requests, DataSync& data_sync, EventBus& events,
                     std::shared_ptr<common::logger::Logger> logger)
    : requests_(requests), data_sync_(data_sync), events_(events), logger_(std::move(logger)) {}

// any_cast matches exact types, so a shared pointer or raw pointer to a derived message is
// rejected. Callers must convert to the const base Message first; a null pointer gives the same
// error.
Error Messaging::SendAny(data::ClientMessage type, const std::any& payload, bool wait) {
  const google::protobuf::Message* m = nullptr;
  if (auto p = std::any_cast<std::shared_ptr<const google::protobuf::Message>>(&payload)) m = p->get();
  if (auto p = std::any_cast<const google::protobuf::Message*>(&payload)) m = *p;
  if (!m) return ex::New("unsupported payload for ", data::Name(type));
  return wait ? requests_.Request(type, *m) : requests_.Send(type, *m);
}

Error Messaging::Request(data::ClientMessage type, const std::any& payload) { return SendAny(type, payload, true); }

Error Messaging::Send(data::ClientMessage type, const std::any& payload) {
  Error err = SendAny(type, payload, false);
  if (err && logger_) logger_->Log(common::logger::Level::kError, err.Text());
  return err;
}

}  // namespace velkor::coordinator
