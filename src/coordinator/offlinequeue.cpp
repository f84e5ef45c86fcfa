#include "coordinator/offlinequeue.h"

#include "common/exceptions/exceptions.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;
using common::logger::Level;

OfflineQueue::OfflineQueue(runtime::Clock& clock, Requests& requests, Handler& handler, Session& session,
                           std::shared_ptr<common::logger::Logger> logger, std::unique_ptr<OfflineSyncStore> store)
    : clock_(clock),
      requests_(requests),
      handler_(handler),
      session_(session),
      logger_(std::move(logger)),
      store_(std::move(store)) {}

void OfflineQueue::Log(Level level, const std::string& text) {
  if (logger_) logger_->Log(level, text);
}

// Persistable sends hold persist_mu_ from the send to the queue's update,
// and a flush holds it from its check of an entry to that entry's removal:
// a flush can then neither send an entry that a newer save has replaced or
// made moot, nor remove a newer one queued while it sent.
Error OfflineQueue::SendPersistable(data::ClientMessage type, const google::protobuf::Message& message) {
  bool persistable = store_ && IsPersistable(type);
  std::unique_lock order(persist_mu_, std::defer_lock);
  if (persistable) order.lock();
  Error err = requests_.Send(type, message);
  if (err) {
    if (!persistable) return err;
    if (store_->Enqueue(type, message)) return ex::Cause(err, "queue offline sync");
    Log(Level::kWarn, "queued offline sync for " + data::Name(type) + ": " + err.Text());
    return {};
  }
  if (persistable) {
    // A queued older message of the key must never follow this one.
    if (auto kp = OfflineSyncKeyPayload(type, message); kp.Ok()) (void)store_->Remove(kp->first);
  }
  return {};
}

void OfflineQueue::FlushOfflineSync() {
  if (!store_ || store_->Len() == 0 || !session_.CanSyncWithServer()) return;
  std::lock_guard flush(flush_mu_);
  auto list = store_->List();
  if (list.empty()) return;
  for (const auto& e : list) {
    std::lock_guard order(persist_mu_);
    if (!store_->Current(e)) continue;  // sent or replaced since the listing
    data::CMSMessage m;
    m.set_type(static_cast<data::ClientMessage>(e.Type));
    m.set_timestamp(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Wall().time_since_epoch()).count());
    m.set_payload(std::string(e.Payload.begin(), e.Payload.end()));
    auto r = handler_.SendRequest(m, runtime::Duration::zero());
    if (!r.Ok()) {
      Log(Level::kWarn, "offline sync flush failed for " + e.Key + ": " + r.Err().Text());
      continue;
    }
    if (auto removed = store_->RemoveIfCurrent(e); !removed.Ok()) {
      Log(Level::kWarn, "offline sync cleanup failed for " + e.Key + ": " + removed.Err().Text());
    }
  }
  if (size_t left = store_->Len()) {
    Log(Level::kInfo, "offline sync flush incomplete, " + std::to_string(left) + " entries remaining");
  } else {
    Log(Level::kInfo, "offline sync flush complete");
  }
}

}  // namespace velkor::coordinator
