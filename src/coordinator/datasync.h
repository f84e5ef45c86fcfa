// The data sync of a connect (the nine steps with their retries and the
// "sync-state" events), the server route table's fetch, the update poll
// that runs the catalogue updates over HTTP while the WebSocket link is
// down, and the heartbeat loop that drops a link whose heartbeat fails.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "adapter/coordinator.h"
#include "common/logger/logger.h"
#include "coordinator/events.h"
#include "coordinator/handler.h"
#include "coordinator/request.h"
#include "coordinator/session.h"
#include "coordinator/stores.h"
#include "coordinator/taskgroup.h"
#include "coordinator/titles.h"
#include "coordinator/versions.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/signal.h"

namespace velkor::coordinator {

inline constexpr runtime::Duration kHeartbeatPeriod = std::chrono::seconds(3);
inline constexpr int kSyncTries = 5;
inline constexpr runtime::Duration kHTTPPollPeriod = std::chrono::seconds(30);

struct DataSyncHooks {
  // The account's load beside each sync, and its poll beside each update poll.
  std::function<Error()> retry_account;
  std::function<void()> poll_account;
  // The offline queue's flush after each update poll.
  std::function<void()> flush_offline_queue;
  // A routes answer: the table stored and its change applied.
  std::function<Error(const data::SMCMessage& m)> routes_data;
  // The offline snapshot of a finished sync, once wait (the account's load)
  // has returned.
  std::function<void(std::function<void()> wait)> synced;
  // The first optimisation's progress mark: on while it is on its way.
  std::function<void(bool on)> optimize_pending;
  // The start's interface probe (none without one) and the optimisation the
  // first sync starts once it and the account's load are done.
  std::function<std::shared_ptr<runtime::Signal>()> first_probe;
  std::function<void()> start_optimizing;
};

struct DataSyncOptions {
  std::shared_ptr<common::logger::Logger> logger;
  std::FILE* startup_out = nullptr;  // the "startup: " lines
  // The first sync starts the first optimisation (the network checks are on).
  bool first_optimization = false;
};

class DataSync : public adapter::ServerRouteTable {
 public:
  DataSync(const runtime::Context& ctx, runtime::Clock& clock, Handler& handler, Requests& requests,
           Catalog& catalog, Versions& versions, UserData& user_data, Session& session, EventBus& events,
           TaskGroup& tasks, DataSyncOptions options, DataSyncHooks hooks);

  // The steps in order, each tried 5 times (waits 1, 2, 4, 8 s); the user
  // data only on the first sync of the session.
  Error SyncData(bool first);
  // The server route table, fetched and stored through its data handler.
  Error UpdateRoutes() override;
  // The server route table as the server sends it, neither stored nor
  // moving the watermark.
  Result<RefList<data::Route>> GetRoutes() override;
  // The eight catalogue updates in sync order, stopping at the first
  // failure; nothing without a token and endpoints.
  Error PollBroadcastUpdates();
  // The update poll: every interval (30 s when not above 0) while the
  // session polls over HTTP. Started once.
  void StartHTTPUpdateLoop(runtime::Duration interval);
  // A heartbeat every period over a live link. Started once.
  void StartHeartbeatLoop(runtime::Duration period);

 private:
  Error RunSyncStep(const std::string& name, const std::function<Error()>& step);
  void StartFirstOptimization(std::shared_ptr<runtime::Signal> account_done);
  void Log(common::logger::Level level, const std::string& text);
  void Startup(const std::string& line);

  runtime::Context ctx_;
  runtime::Clock& clock_;
  Handler& handler_;
  Requests& requests_;
  Catalog& catalog_;
  Versions& versions_;
  UserData& user_data_;
  Session& session_;
  EventBus& events_;
  TaskGroup& tasks_;
  DataSyncOptions options_;
  DataSyncHooks hooks_;
  std::atomic<bool> poll_started_{false};
  std::atomic<bool> heartbeat_started_{false};
};

}  // namespace velkor::coordinator
