// Connecting: the WebSocket race over the endpoints in rotation (a first
// batch of four, then one at a time), the session check and the data sync
// on the winner, the HTTP sync as the fallback of mode "auto" and the only
// link of mode "http".
#include <condition_variable>

#include "common/exceptions/exceptions.h"
#include "coordinator/session.h"
#include "data/records.h"
#include "runtime/task.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;
using common::logger::Level;
using runtime::Context;
using runtime::Duration;


// The function is copied under the lock and called after it, so code that runs on cancellation can
// take mu_ itself. The attempt's fields stay set; clearing them is left to EndAttempt or
// CancelConnect.
void Session::CancelConnectAttempt() {
  runtime::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = connect_cancel_;
  }
  if (cancel) cancel();
}

void Session::EndAttempt(uint64_t id, const runtime::CancelFunc& cancel) {
  cancel();
  {
    std::lock_guard lock(mu_);
    // Only the current attempt may clear the fields. If attempt 3 ends after attempt 4 has begun,
    // the id is 4 and the newer context stays in place.
    if (connect_id_ == id) {
      connect_ctx_.reset();
      connect_cancel_ = nullptr;
      connect_id_ = 0;
    }
  }
  // Makes up for a flush that was put off while connecting. The exchange takes the request, so it
  // is run once even if a flush task looks at the same moment.
  if (!IsConnecting() && flush_pending_.exchange(false)) {
    (void)tasks_.Spawn("coordinator-offline-flush", [this] { FlushOfflineQueue(); });
  }
}

// An ended attempt: unless a newer one has taken over, the link is cleared
// and reconnection stays off.
Error Session::Canceled(uint64_t id, const runtime::Context& attempt) {
  bool newer;
  {
    std::lock_guard lock(mu_);
    // An id of 0 means no attempt is registered, as after CancelConnect, and does not count as a
    // newer one; the link is then still cleared here.
    newer = connect_id_ != id && connect_id_ != 0;
  }
  if (!newer) {
    handler_.SetConnection(nullptr);
    handler_.SetReconnectEnabled(false);
  }
  return ex::Cause(attempt.Err(), "connection canceled");
}

// Needs mu_ held. The context derives from the session's, so ending the session ends the attempt
// too. Registering it replaces the previous attempt, whose EndAttempt then finds a different id
// and leaves these fields alone.
uint64_t Session::NewAttemptLocked(runtime::Context& attempt, runtime::CancelFunc& cancel) {
  std::tie(attempt, cancel) = runtime::WithCancel(ctx_);
  const uint64_t id = ++next_connect_id_;
  connect_ctx_ = attempt;
  connect_cancel_ = cancel;
  connect_id_ = id;
  http_ready_ = false;
  http_demoted_ = false;
  handler_.SetStatus(ConnectionStatus{2});
  return id;
}

// False means the context ended before the wait was over, which callers treat as a canceled
// attempt.
bool Session::Pause(const runtime::Context& ctx, runtime::Duration d) { return runtime::SleepUnlessDone(clock_, ctx, d); }

// Goes round the list from start and moves blocked endpoints to the end without dropping them, so
// they still get a try. For n = 4, start = 2 and 3 blocked, the walk is 2, 3, 0, 1 and the result
// is 2, 0, 1, 3.
std::vector<size_t> WebSocketEndpointOrder(size_t n, size_t start, const std::set<size_t>& blocked) {
  std::vector<size_t> order, later;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    (blocked.count(i) ? later : order).push_back(i);
  }
  order.insert(order.end(), later.begin(), later.end());
  return order;
}

// Dials all given endpoints at once and returns the first connection made. Connections that arrive
// later are closed here, so the caller owns only the one it gets. A single endpoint is dialed on
// the calling thread.
Result<RaceOutcome> RaceWebSocketConnect(const Context& ctx, const WebSocketDialFunc& dial,
                                         const std::vector<std::string>& endpoints,
                                         const std::vector<size_t>& indexes, const Headers& headers,
                                         Duration timeout) {
  if (indexes.empty()) return ex::New("no endpoints to race");
  if (indexes.size() == 1) {
    auto r = dial(ctx, endpoints[indexes[0]], headers, timeout);
    if (!r.Ok()) return r.Err();
    // A dial can succeed and still bring no connection; that counts as a failure.
    if (!*r) return ex::New("websocket parallel race failed");
    return RaceOutcome{indexes[0], *r};
  }
  struct Race {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
    std::optional<RaceOutcome> winner;
    Error err;
  };
  // Shared with the tasks, because the last one still has to unlock the mutex after it has
  // reported that it is done, when the caller may already be returning.
  auto race = std::make_shared<Race>();
  auto [race_ctx, cancel] = runtime::WithCancel(ctx);
  for (size_t i : indexes) {
    {
      std::lock_guard lock(race->mu);
      // Counted before the task starts, so that a dial that ends at once cannot lower the count
      // below zero.
      ++race->running;
    }
    auto task = [race, race_ctx = race_ctx, cancel = cancel, dial, endpoint = endpoints[i], headers, timeout, i] {
      auto r = dial(race_ctx, endpoint, headers, timeout);
      std::shared_ptr<WebSocketConn> late;
      {
        std::lock_guard lock(race->mu);
        if (race->winner) {
          if (r.Ok()) late = *r;
        } else if (!r.Ok()) {
          race->err = r.Err();
        } else if (*r) {
          race->winner = RaceOutcome{i, *r};
          // The first winner ends the remaining dials. One that succeeds regardless finds the
          // winner set and keeps its connection in late.
          cancel();
        }
      }
      // Closed outside the lock, so a slow close does not hold up the others, but before the count
      // drops, so no surplus connection is open when the race returns.
      if (late) (void)late->Close();
      std::lock_guard lock(race->mu);
      if (--race->running == 0) race->cv.notify_all();
    };
    if (Error err = runtime::TryGo(task, {"coord-ws-race", runtime::kSmallStack})) {
      std::lock_guard lock(race->mu);
      race->err = err;
      // No wake-up is needed, since this same thread starts to wait only after the loop.
      --race->running;
    }
  }
  std::unique_lock lock(race->mu);
  // Waits for every dial and not just the winner, so a race lasts until the slowest dial has
  // reacted to the cancellation.
  race->cv.wait(lock, [&] { return race->running == 0; });
  cancel();
  if (race->winner) return *race->winner;
  if (race->err) return race->err;
  return ex::New("websocket parallel race failed");
}

// Replaces any running attempt, then tries endpoints until one both connects and syncs. Mode http
// skips the sockets, and mode auto turns to HTTP when all of them have failed.
Error Session::Connect() {
  int64_t mode = Mode();
  if (mode == kTransportHTTP) return ConnectHTTP();
  CancelConnectAttempt();

  std::vector<std::string> endpoints;
  bool checked, first;
  size_t start;
  std::set<size_t> blocked;
  Context attempt;
  runtime::CancelFunc cancel;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (hostnames_.empty()) return ex::New("no hostnames set for coordinator");
    if (token_.empty()) return ex::New("no access token set for coordinator");
    if (handler_.IsConnected()) {
      Log(Level::kTrace, "coordinator is already connected");
      return {};
    }
    // Copied, so that the indexes used below keep their meaning if the host list changes during
    // the attempt.
    endpoints = hostnames_;
    checked = session_checked_;
    first = !initialized_;
    handler_.SetReconnectEnabled(true);
    // The remembered index may come from a longer list, so it is wrapped; the check above rules
    // out a division by zero.
    start = next_index_ % endpoints.size();
    blocked = ws_blocked_;
    id = NewAttemptLocked(attempt, cancel);
  }
  TraceEndpoints("Connect", endpoints, start);
  // Ends the attempt on each way out. On the fallback, ConnectHTTP runs before this destructor and
  // so still finds the attempt registered.
  struct End {
    Session* c;
    uint64_t id;
    runtime::CancelFunc cancel;
    bool armed = true;
    ~End() {
      if (armed) c->EndAttempt(id, cancel);
    }
  } end{this, id, cancel};

  Headers headers = DeviceHTTPHeaders(std::nullopt);
  // In mode auto the shorter limit brings the HTTP fallback sooner when sockets do not get
  // through.
  Duration timeout = mode == kTransportAuto ? std::chrono::seconds(2) : std::chrono::seconds(5);

  std::vector<size_t> order = WebSocketEndpointOrder(endpoints.size(), start, blocked);

  std::set<size_t> done;  // tried in this attempt
  bool first_batch = true;
  // Each round adds at least one index to done, so the loop ends. With six endpoints that all
  // fail, the first four race and the last two follow singly.
  while (done.size() < order.size()) {
    if (attempt.Err()) return Canceled(id, attempt);
    std::vector<size_t> batch;
    for (size_t i : order) {
      if (batch.size() == (first_batch ? kFirstBatch : 1)) break;
      if (!done.count(i)) batch.push_back(i);
    }
    first_batch = false;
    if (batch.size() == 1) {
      Log(Level::kInfo, "trying websocket endpoint: " + endpoints[batch[0]]);
    } else {
      Log(Level::kInfo, "bootstrap: racing " + std::to_string(batch.size()) + " websocket endpoints");
    }
    std::shared_ptr<WebSocketConn> conn;
    size_t winner = 0;
    Error dial_err;
    auto raced = RaceWebSocketConnect(attempt, options_.dial_websocket, endpoints, batch, headers, timeout);
    if (raced.Ok()) {
      conn = raced->conn;
      winner = raced->idx;
    } else {
      dial_err = raced.Err();
      std::lock_guard lock(mu_);
      // Blocking only moves these endpoints to the back of the order in later attempts.
      for (size_t i : batch) ws_blocked_.insert(i);
      done.insert(batch.begin(), batch.end());
    }
    if (!conn) {
      if (attempt.Err()) return Canceled(id, attempt);
      Log(Level::kDebug, "websocket connect failed: " + (dial_err ? dial_err.Text() : std::string("no connection")));
      if (mode == kTransportWebSocket && !Pause(attempt, std::chrono::seconds(1))) return Canceled(id, attempt);
      continue;
    }
    // Only the winner is marked, since the others of its batch were cut off and not refused. If
    // its sync fails, they get their turn one by one.
    done.insert(winner);
    Log(Level::kInfo, "websocket connected: " + endpoints[winner]);
    {
      std::lock_guard lock(mu_);
      ws_blocked_.erase(winner);
      // The next connect starts its order at the endpoint that worked.
      next_index_ = winner;
      handler_.SetConnection(conn);
    }
    // Only a check that stored credentials counts: a failed one is made
    // again by the next connect, which would otherwise never fetch them.
    bool session_ok = checked;
    if (!checked) {
      auto began = clock_.Now();
      session_ok = !CheckSession();
      Log(Level::kDebug, "sync: session in " + std::to_string(WholeMillis(clock_.Now() - began)) + "ms");
    }
    // Without a sync hook the sync counts as done.
    Error err = hooks_.sync ? hooks_.sync(first) : Error{};
    if (!err) {
      std::lock_guard lock(mu_);
      if (session_ok) session_checked_ = true;
      initialized_ = true;
      return {};
    }
    Log(Level::kWarn, "sync failed on (" + endpoints[winner] + "), trying other endpoints: " + err.Text());
    handler_.SetConnection(nullptr);
    if (attempt.Err()) return Canceled(id, attempt);
    if (mode == kTransportWebSocket && !Pause(attempt, std::chrono::seconds(1))) return Canceled(id, attempt);
  }
  handler_.SetConnection(nullptr);
  if (mode == kTransportWebSocket) return ex::New("connection to coordinator server failed after several attempts");
  Log(Level::kInfo, "websocket unavailable, falling back to http sync");
  return ConnectHTTP();
}

// Runs in one of two ways. With an attempt registered, as in the fallback from Connect, it borrows
// that context and keeps id 0; otherwise it cancels what is left and registers its own attempt.
Error Session::ConnectHTTP() {
  std::optional<Context> attempt;
  uint64_t id = 0;
  runtime::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    attempt = connect_ctx_;
  }
  if (attempt) {
    std::lock_guard lock(mu_);
    if (hostnames_.empty()) return ex::New("no hostnames set for coordinator");
    if (token_.empty()) return ex::New("no access token set for coordinator");
    http_ready_ = false;
    http_demoted_ = false;
  } else {
    // Takes mu_ itself, so it has to come before the lock below.
    CancelConnectAttempt();
    std::lock_guard lock(mu_);
    if (hostnames_.empty()) return ex::New("no hostnames set for coordinator");
    if (token_.empty()) return ex::New("no access token set for coordinator");
    Context c;
    id = NewAttemptLocked(c, cancel);
    attempt = c;
  }
  (void)dial_->EnsureHTTPClient();
  struct End {
    Session* c;
    uint64_t id;
    runtime::CancelFunc cancel;
    ~End() {
      // A borrowed attempt has id 0 here and is ended by whoever began it.
      if (id) c->EndAttempt(id, cancel);
    }
  } end{this, id, cancel};

  bool checked, first;
  {
    std::lock_guard lock(mu_);
    checked = session_checked_;
    first = !initialized_;
  }
  if (attempt->Err()) {
    handler_.SetStatus(ConnectionStatus{0});
    return ex::Cause(attempt->Err(), "connection canceled");
  }
  if (!checked) {
    // Stricter than the socket path, which goes on to the sync after a failed check: here the
    // error ends the connect.
    if (Error err = CheckSession()) {
      handler_.SetStatus(ConnectionStatus{0});
      return err;
    }
  }
  if (Error err = hooks_.sync ? hooks_.sync(first) : Error{}) {
    handler_.SetStatus(ConnectionStatus{0});
    return err;
  }
  {
    std::lock_guard lock(mu_);
    session_checked_ = true;
    initialized_ = true;
    // Set before the status changes, so that code reacting to the status already sees the HTTP
    // link as ready.
    http_ready_ = true;
  }
  // Connected: OnStatus flushes the offline queue.
  handler_.SetStatus(ConnectionStatus{1});
  return {};
}

void Session::FlushOfflineQueue() {
  if (hooks_.flush_offline_queue) hooks_.flush_offline_queue();
}

void Session::FlushAfterConnect() {
  // A connect attempt's sends end with it: a flush that would run inside
  // one waits for its end (EndAttempt runs it).
  flush_pending_.store(true);
  (void)tasks_.Spawn("coordinator-offline-flush", [this] {
    // Returning leaves the request set for EndAttempt. When several flush tasks get past this
    // point, only the first to take the request flushes.
    if (IsConnecting()) return;
    if (flush_pending_.exchange(false)) FlushOfflineQueue();
  });
}

// Forgets the attempt at once and does not wait for it to end. The attempt notices on its next
// check of the context, and its own EndAttempt then leaves the fields alone.
void Session::CancelConnect() {
  CancelConnectAttempt();
  handler_.SetReconnectEnabled(false);
  {
    std::lock_guard lock(mu_);
    http_ready_ = false;
    connect_ctx_.reset();
    connect_cancel_ = nullptr;
    connect_id_ = 0;
  }
  handler_.SetConnection(nullptr);
  // Only a status still at connecting is reset, so another one that was set meanwhile is kept.
  if (handler_.Status().value == 2) handler_.SetStatus(ConnectionStatus{0});
}

// Unlike CancelConnect, this leaves the attempt's fields for the running attempt to clear.
// Reconnection goes off first, so it is no longer on when the link is dropped.
void Session::Disconnect() {
  CancelConnectAttempt();
  handler_.SetReconnectEnabled(false);
  {
    std::lock_guard lock(mu_);
    http_ready_ = false;
  }
  handler_.SetConnection(nullptr);
}

}  // namespace velkor::coordinator
