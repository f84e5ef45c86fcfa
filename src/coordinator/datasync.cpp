/*
 * Loads the coordinator's data when a connect syncs and keeps it current afterwards. SyncData runs
 * its steps in order through RunSyncStep while the account loads in a task beside them; a shared
 * signal marks the end of that load for the snapshot hook and the first optimisation. The update
 * poll and the heartbeat are separate tasks that tick until the context is done. The tasks capture
 * this, so the object must stay alive until they have finished.
 */
#include "coordinator/datasync.h"

#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "runtime/chan.h"
#include "runtime/timer.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;
using common::logger::Level;
using runtime::Context;
using runtime::Duration;

namespace {

std::string JoinLines(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

}  // namespace

DataSync::DataSync(const Context& ctx, runtime::Clock& clock, Handler& handler, Requests& requests, Catalog& catalog,
                   Versions& versions, UserData& user_data, Session& session, EventBus& events, TaskGroup& tasks,
                   DataSyncOptions options, DataSyncHooks hooks)
    : ctx_(ctx),
      clock_(clock),
      handler_(handler),
      requests_(requests),
      catalog_(catalog),
      versions_(versions),
      user_data_(user_data),
      session_(session),
      events_(events),
      tasks_(tasks),
      options_(std::move(options)),
      hooks_(std::move(hooks)) {}

void DataSync::Log(Level level, const std::string& text) {
  if (options_.logger) options_.logger->Log(level, text);
}

// Flushed per line so that a start which hangs or dies later still leaves its timings behind; a
// null stream turns the lines off.
void DataSync::Startup(const std::string& line) {
  if (!options_.startup_out) return;
  std::fputs(line.c_str(), options_.startup_out);
  std::fflush(options_.startup_out);
}

Error DataSync::PollBroadcastUpdates() {
  // Having nobody to ask yet counts as success, so an early tick logs no failure.
  if (session_.Token().empty() || session_.Endpoints().empty()) return {};
  // Its outcome is the account store's business.
  hooks_.poll_account();
  const std::function<Error()> steps[] = {
      [this] { return versions_.UpdateServerVersions(); },
      [this] { return catalog_.UpdateRegions(); },
      [this] { return catalog_.UpdateGeoipOverrides(); },
      [this] { return catalog_.UpdateTitles(); },
      [this] { return catalog_.UpdateProfiles(); },
      [this] { return catalog_.UpdateNodeGroups(); },
      [this] { return UpdateRoutes(); },
      [this] { return catalog_.UpdateNodes(); },
  };
  for (const auto& step : steps) {
    if (Error err = step()) return err;
  }
  return {};
}

void DataSync::StartHTTPUpdateLoop(Duration interval) {
  if (interval <= Duration::zero()) interval = kHTTPPollPeriod;
  // The exchange makes check and mark one step, so two concurrent callers cannot both spawn the
  // loop; a later call is ignored even when its interval differs.
  if (poll_started_.exchange(true)) return;
  (void)tasks_.Spawn("coordinator-poll", [this, interval] {
    auto ticker = runtime::Ticker::New(clock_, interval);
    for (;;) {
      std::optional<runtime::MonoTime> tick;
      runtime::RecvCase ticked(ticker->C(), tick);
      runtime::SignalCase done(ctx_.Done());
      if (runtime::Select({&done, &ticked}) == 0) break;
      if (!session_.ShouldHTTPPoll()) continue;
      // A failed poll is only logged: the queue is still flushed and the next tick starts again at
      // the first update.
      if (Error err = PollBroadcastUpdates()) Log(Level::kDebug, ex::Cause(err, "HTTP broadcast update poll").Text());
      hooks_.flush_offline_queue();
    }
    ticker->Stop();
  });
}

// Runs step until it succeeds, uses up its tries or the context ends. If tries 1 and 2 fail and 3
// succeeds, it emits two retrying states with Try 1 and 2, and the logged time includes the sleeps
// between them. Success itself emits nothing; SyncData reports the end of the whole sync.
Error DataSync::RunSyncStep(const std::string& name, const std::function<Error()>& step) {
  auto began = clock_.Now();
  for (int attempt = 1;; ++attempt) {
    Error err = step();
    if (!err) {
      Log(Level::kDebug, "sync: " + name + " in " + std::to_string(WholeMillis(clock_.Now() - began)) + "ms");
      if (attempt > 1) Log(Level::kInfo, "sync: " + name + " loaded on try " + std::to_string(attempt));
      return {};
    }
    adapter::SyncState state;
    state.Step = name;
    state.Error = err.Text();
    if (attempt >= kSyncTries) {
      state.Failed = true;
      events_.Emit("sync-state", state);
      return err;
    }
    Log(Level::kWarn, "sync: " + name + " failed (try " + std::to_string(attempt) + " of " +
                          std::to_string(kSyncTries) + "), retrying: " + err.Text());
    state.Try = attempt;
    state.Retrying = true;
    events_.Emit("sync-state", state);
    // The shift doubles the wait: 1 << 0 is 1 s after try 1 and 1 << 3 is 8 s after try 4, 15 s in
    // all. A context that ends during the sleep returns its own error in place of the step's.
    if (!runtime::SleepUnlessDone(clock_, ctx_, std::chrono::seconds(1LL << (attempt - 1)))) return ctx_.Err();
  }
}

Error DataSync::UpdateRoutes() {
  auto payload = catalog_.Marks().UpdatePayloadFor(data::UPDATE_TYPE_ROUTES, {});
  auto r = requests_.Fetch(data::UPDATE_ROUTES_DATA, payload.get());
  if (!r.Ok()) return ex::Cause(r.Err(), "update routes");
  if (!*r) return ex::Cause(ex::New("no answer"), "update routes");
  if (!(*r)->success()) return ex::Cause(HandleError(r->get()), "update routes");
  // A table that does not decode keeps the old one; the sync goes on.
  if (Error err = hooks_.routes_data(**r)) Log(Level::kDebug, ex::Cause(err, "update routes").Text());
  return {};
}

// Sends the same request as UpdateRoutes but decodes the answer here and never calls the
// routes_data hook. Each route is copied into its own shared object, so the list outlives the
// decoded payload.
Result<RefList<data::Route>> DataSync::GetRoutes() {
  auto payload = catalog_.Marks().UpdatePayloadFor(data::UPDATE_TYPE_ROUTES, {});
  auto r = requests_.Fetch(data::UPDATE_ROUTES_DATA, payload.get());
  if (!r.Ok()) return r.Err();
  if (!*r) return ex::New("no answer");
  if (!(*r)->success()) return HandleError(r->get());
  data::RoutesPayload decoded;
  if (!data::DecodePayload(**r, &decoded)) return ex::New("unmarshal routes");
  RefList<data::Route> routes;
  routes.reserve(decoded.routes_size());
  for (const auto& route : decoded.routes()) routes.push_back(std::make_shared<const data::Route>(route));
  return routes;
}

Error DataSync::SyncData(bool first) {
  Log(Level::kInfo, "syncing data");
  auto began = clock_.Now();
  // Shared because the account task, the snapshot's wait and the first optimisation can each
  // outlive this call.
  auto account_done = std::make_shared<runtime::Signal>();
  (void)tasks_.Spawn("coordinator-account", [this, account_done] {
    auto t0 = clock_.Now();
    if (Error err = hooks_.retry_account()) Log(Level::kDebug, ex::Cause(err, "sync: account").Text());
    Startup("startup: sync account " + std::to_string(WholeMillis(clock_.Now() - t0)) + "ms\n");
    // Fired on failure too, since the waiters need the attempt to be over, not to have worked.
    account_done->Fire();
  });
  struct Step {
    std::string name;
    std::function<Error()> run;
  };
  std::vector<Step> steps = {
      {"server versions", [this] { return versions_.UpdateServerVersions(); }},
      {"regions", [this] { return catalog_.UpdateRegions(); }},
      {"geoip overrides", [this] { return catalog_.UpdateGeoipOverrides(); }},
      {"titles", [this] { return catalog_.UpdateTitles(); }},
      {"profiles", [this] { return catalog_.UpdateProfiles(); }},
      {"node groups", [this] { return catalog_.UpdateNodeGroups(); }},
      {"routes",
       [this] { return UpdateRoutes(); }},
      {"nodes", [this] { return catalog_.UpdateNodes(); }},
  };
  if (first) {
    steps.push_back({"userdata", [this] { return user_data_.UpdateUserData(); }});
  }
  const bool optimize = first && options_.first_optimization;
  // Marked before the steps run and taken back if one fails; on success the mark stays on for the
  // task started at the end.
  if (optimize) hooks_.optimize_pending(true);
  std::vector<std::string> lines;
  for (const auto& step : steps) {
    auto t0 = clock_.Now();
    // One step failing for good ends the sync: later steps are not run, no Done state is emitted
    // and the synced hook is not called.
    if (Error err = RunSyncStep(step.name, step.run)) {
      if (optimize) hooks_.optimize_pending(false);
      return ex::Cause(err, "load " + step.name);
    }
    lines.push_back(step.name + " " + std::to_string(WholeMillis(clock_.Now() - t0)) + "ms");
  }
  Startup("startup: sync " + std::to_string(WholeMillis(clock_.Now() - began)) + "ms: " + JoinLines(lines, ", ") + "\n");
  adapter::SyncState done;
  done.Done = true;
  events_.Emit("sync-state", done);
  // The snapshot after a sync carries that sync's account record.
  hooks_.synced([this, account_done] {
    // Either signal ends the wait, so a shutdown cannot leave the snapshot hanging on the account.
    runtime::SignalCase loaded(*account_done);
    runtime::SignalCase done(ctx_.Done());
    runtime::Select({&loaded, &done});
  });
  if (optimize) StartFirstOptimization(account_done);
  return {};
}

void DataSync::StartFirstOptimization(std::shared_ptr<runtime::Signal> account_done) {
  (void)tasks_.Spawn("coordinator-first-optimize", [this, account_done] {
    auto wait = [this](runtime::Signal& s) {
      runtime::SignalCase fired(s);
      runtime::SignalCase done(ctx_.Done());
      return runtime::Select({&done, &fired}) == 1;
    };
    if (!wait(*account_done)) return;
    // Asked for only after the account wait; a null signal means there is no probe to wait for.
    std::shared_ptr<runtime::Signal> probed = hooks_.first_probe();
    if (probed && !wait(*probed)) return;
    // The server data has just been synced.
    hooks_.start_optimizing();
  });
}

void DataSync::StartHeartbeatLoop(Duration period) {
  if (heartbeat_started_.exchange(true)) return;
  (void)tasks_.Spawn("coordinator-heartbeat", [this, period] {
    auto ticker = runtime::Ticker::New(clock_, period);
    for (;;) {
      std::optional<runtime::MonoTime> tick;
      runtime::RecvCase ticked(ticker->C(), tick);
      runtime::SignalCase done(ctx_.Done());
      if (runtime::Select({&done, &ticked}) == 0) break;
      if (handler_.IsConnected()) {
        if (Error err = handler_.SendHeartbeat()) {
          Log(Level::kError, ex::Cause(err, "heartbeat failed").Text());
          // The loop carries on after the drop and sends again once IsConnected holds.
          handler_.DropConnection();
        }
      } else if (handler_.Status().value == 2) {
        Log(Level::kWarn, "service is reconnecting");
      }
    }
    ticker->Stop();
  });
}

}  // namespace velkor::coordinator
