// The server link handler: at most one WebSocket connection to the
// coordination server at a time, client envelopes written as binary frames,
// answers handed to the request that waits for them by handle id, a handler
// run per server message type, pings, and reconnection through a callback
// with a growing wait. Every request passes through it; by the transport
// mode it goes over the connection or through the installed HTTP sync.
//
// Locks: mu_ guards every field but write_mu_; write_mu_ covers the writing
// of one data frame, ping or pong only and is taken before mu_ where both
// are held. Type handlers run in order on one dispatcher task, fed by a
// bounded queue; status callbacks run on tasks of their own; no callback
// runs under either lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "adapter/inbound.h"
#include "common/http/websocket.h"
#include "data/coordinator.h"
#include "coordinator/pushqueue.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

using adapter::ConnectionStatus;
using common::http::WebSocketConn;
using StatusChangeFunc = std::function<void(ConnectionStatus status)>;
using ReconnectFunc = std::function<Error()>;
using HTTPSyncFunc = std::function<Result<Answer>(const data::CMSMessage& message)>;
// 0 "auto", 1 "websocket", 2 "http".
using TransportModeFunc = std::function<int64_t()>;

inline constexpr int64_t kTransportAuto = 0;
inline constexpr int64_t kTransportWebSocket = 1;
inline constexpr int64_t kTransportHTTP = 2;

// Connection settings applied to every connection taken on.
inline constexpr size_t kReadLimit = 1 << 20;
inline constexpr runtime::Duration kFirstDeadline = std::chrono::seconds(5);
inline constexpr runtime::Duration kReadAhead = std::chrono::seconds(15);
inline constexpr runtime::Duration kWriteAhead = std::chrono::seconds(15);
inline constexpr runtime::Duration kPingPeriod = std::chrono::seconds(1);
inline constexpr runtime::Duration kCloseDeadline = std::chrono::seconds(1);
inline constexpr runtime::Duration kReconnectStep = std::chrono::seconds(2);
inline constexpr runtime::Duration kReconnectMax = std::chrono::seconds(60);
// Server messages wait for their type handler in the push queue
// (pushqueue.h).

// The wait before reconnect attempt n (0 first): 2 s, 2 s, 4 s, 6 s, ... at
// most 60 s.
runtime::Duration ReconnectWait(int attempt);

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  static std::shared_ptr<Handler> New(const runtime::Context& ctx, runtime::Clock& clock);
  ~Handler();

  // Takes on conn, or with null clears the current connection. A replaced
  // or cleared connection gets a close frame (1000) and is closed; losing it
  // this way starts no reconnection.
  void SetConnection(std::shared_ptr<WebSocketConn> conn);
  void RegisterHandler(data::ServerMessage type, HandlerFunc fn);
  void SetHTTPSync(HTTPSyncFunc fn);
  void SetTransportModeFunc(TransportModeFunc fn);
  void SetStatusCallback(StatusChangeFunc fn);
  void SetReconnectCallback(ReconnectFunc fn);
  void SetReconnectEnabled(bool enabled);
  // The connect steps move the status themselves (2 when they begin, 0 when
  // they give up).
  void SetStatus(ConnectionStatus status);
  ConnectionStatus Status();
  bool IsConnected();

  // The answer (null when none is awaited) or an error. A request waits when
  // its envelope carries a handle id and timeout is above zero. The
  // no-handler form hands its answer only to the caller.
  Result<Answer> SendRequest(const data::CMSMessage& message, runtime::Duration timeout);
  Result<Answer> SendRequestNoHandler(const data::CMSMessage& message, runtime::Duration timeout);
  // One heartbeat over a live connection; nothing when there is none.
  Error SendHeartbeat();
  // Closes the current connection's socket without a close frame; the
  // reader notices the loss and reconnection follows. False without one.
  bool DropConnection();
  // Starts the reconnect task unless one runs (then it goes on after its
  // current attempt): the first connect, when it failed, is retried with
  // the waits of a reconnection.
  void Reconnect();
  // Ends the handler: its context, its tasks and every wait. It does not
  // wait for the tasks, so it is safe from inside a type handler.
  Error Close();
  // Tasks of the handler still running (readers, pings, reconnects, type
  // handlers and status callbacks).
  int RunningTasks() const { return tasks_.load(); }
  // Reconnect tasks running: at most one.
  int ReconnectTasks() const { return reconnect_tasks_.load(); }
  // Server messages waiting for their type handler, and the pushes dropped.
  PushQueue& Pushes() { return pushes_; }

 private:
  using Queue = runtime::Chan<Answer>;
  Handler(const runtime::Context& ctx, runtime::Clock& clock);

  Result<Answer> SendRequestSync(const data::CMSMessage& message, runtime::Duration timeout, bool no_handler);
  Result<Answer> WriteWebSocket(const data::CMSMessage& message, runtime::Duration timeout, bool no_handler);
  Result<Answer> SendHTTP(const data::CMSMessage& message, bool no_handler);
  void ReadLoop(std::shared_ptr<WebSocketConn> conn, runtime::Context ctx);
  void PingLoop(std::shared_ptr<WebSocketConn> conn, runtime::Context ctx);
  void ReconnectLoop();
  void StartReconnect();
  // size: the message's bytes on the wire.
  void Deliver(std::shared_ptr<data::SMCMessage> message, size_t size);
  void MarkConnectionDown(const std::shared_ptr<WebSocketConn>& conn);
  bool IsCurrent(const WebSocketConn* conn);
  void SetStatusLocked(ConnectionStatus status);
  int64_t Mode();
  Error Spawn(const char* name, std::function<void()> fn);

  runtime::Clock& clock_;
  std::atomic<int> tasks_{0};
  std::mutex write_mu_;  // one frame at a time; before mu_

  std::mutex mu_;
  runtime::Context base_ctx_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;  // empty once closed
  std::shared_ptr<WebSocketConn> conn_;
  runtime::CancelFunc conn_cancel_;  // ends the current connection's tasks
  std::map<int, HandlerFunc> handlers_;
  std::map<std::string, std::shared_ptr<Queue>> responses_;
  std::set<std::string> no_handler_requests_;
  ConnectionStatus status_{0};
  StatusChangeFunc status_callback_;
  ReconnectFunc reconnect_callback_;
  bool reconnect_enabled_ = true;
  int reconnect_attempt_ = 0;
  HTTPSyncFunc http_sync_;
  TransportModeFunc transport_mode_;
  // The one reconnect task: running, and asked again while it connected.
  bool reconnecting_ = false;
  bool reconnect_again_ = false;
  std::atomic<int> reconnect_tasks_{0};

  // The type handlers' queue; its lock is never held with mu_.
  PushQueue pushes_;
};

// 8 random bytes as 16 lowercase hexadecimal characters. When the system's
// random source fails, an id unique in this process stands in: handle ids
// only match answers to waits.
std::string GenerateRequestID();
// Test hook: the random source (getrandom's form); empty restores it.
using RandomSource = std::function<ssize_t(void* buf, size_t len)>;
void SetRandomSourceForTesting(RandomSource source);
// An error answer turned into an error: "unknown_error" without one, else
// the payload's message ("unmarshal error payload" when it does not decode).
Error HandleError(const data::SMCMessage* answer);
// A SERVER_ERROR answer with success false becomes "server: " + its message
// ("server error" without one); everything else passes unchanged.
Result<Answer> FailedResponse(Result<Answer> result);

}  // namespace velkor::coordinator
