// The catalogue and user sections of the offline cache: what a save writes
// (each store's records with its watermark, the server's last routes
// answer, the user's states and client info) and how a load replays each
// section into its store.
#pragma once

#include <functional>

#include "common/exceptions/error.h"
#include "coordinator/handler.h"
#include "coordinator/offlinecache.h"
#include "data/fwd.h"
#include "runtime/clock.h"

namespace velkor::coordinator {

class Catalog;
class UserData;

class OfflineStores {
 public:
  struct Routes {
    // The last routes answer as received; the handler of a routes answer.
    std::function<Answer()> last_answer;
    std::function<Error(const data::SMCMessage& m)> handle;
  };

  OfflineStores(runtime::Clock& clock, Catalog& catalog, UserData& user_data, Routes routes)
      : clock_(clock), catalog_(catalog), user_data_(user_data), routes_(std::move(routes)) {}

  void Fill(OfflineCacheRecord& record);
  Error Replay(const data::SMCMessage& m);
  // The catalogue kinds whose watermarks a load forgets, so the next sync
  // asks for everything.
  void ForgetWatermarks();

 private:
  runtime::Clock& clock_;
  Catalog& catalog_;
  UserData& user_data_;
  Routes routes_;
};

}  // namespace velkor::coordinator
