// The offline write queue in use: a title save, profile save or visit the
// link failed to deliver is queued (OfflineSyncStore) and sent again once
// the link syncs, one flush at a time, never behind a newer message of its
// key.
//
// Locks: flush_mu_ (one flush at a time) before persist_mu_, which keeps a
// persistable send and the queue's update together, before the store's.
#pragma once

#include <memory>
#include <mutex>

#include "common/logger/logger.h"
#include "coordinator/handler.h"
#include "coordinator/offlinesync.h"
#include "coordinator/request.h"
#include "coordinator/session.h"
#include "runtime/clock.h"

namespace velkor::coordinator {

class OfflineQueue {
 public:
  // store: none runs without a queue (sends are then sent or failed).
  OfflineQueue(runtime::Clock& clock, Requests& requests, Handler& handler, Session& session,
               std::shared_ptr<common::logger::Logger> logger, std::unique_ptr<OfflineSyncStore> store);

  // Sends at once; a persistable message the link failed to deliver is
  // queued instead (the failure is then no error).
  Error SendPersistable(data::ClientMessage type, const google::protobuf::Message& message);
  // Sends what is queued while the link can sync, one flush at a time.
  void FlushOfflineSync();
  OfflineSyncStore* Store() { return store_.get(); }

 private:
  void Log(common::logger::Level level, const std::string& text);

  runtime::Clock& clock_;
  Requests& requests_;
  Handler& handler_;
  Session& session_;
  std::shared_ptr<common::logger::Logger> logger_;
  std::unique_ptr<OfflineSyncStore> store_;
  std::mutex flush_mu_;    // one flush at a time; before persist_mu_
  std::mutex persist_mu_;  // persistable sends in order, one at a time; before the store's lock
};

}  // namespace velkor::coordinator
