// The session with the coordination server: its endpoints and token, the
// transport mode, the connect attempts (a WebSocket race with the HTTP sync
// as fallback, or HTTP alone), the session check and its credentials, and
// the HTTP side (the sync exchange, the device headers of every request;
// the client bound to the interface is serverdial.h's).
//
// Locks: mu_ guards the fields below it; it is held only for short
// sections, never across a dial, a request or a sync, and is taken before
// the handler's locks. No hook runs under it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapter/coordinator.h"
#include "adapter/coordinator/coordinator_link.h"
#include "common/logger/logger.h"
#include "coordinator/account.h"
#include "coordinator/handler.h"
#include "coordinator/interfacechoice.h"
#include "coordinator/link.h"
#include "coordinator/request.h"
#include "coordinator/serverdial.h"
#include "coordinator/sysinfo.h"
#include "coordinator/taskgroup.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

// A span in whole milliseconds, as the link's and the sync's log lines give it.
inline int64_t WholeMillis(runtime::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

inline constexpr size_t kFirstBatch = 4;

// A WebSocket dial of one endpoint (tests put a fake server here).
using WebSocketDialFunc = std::function<Result<std::shared_ptr<WebSocketConn>>(
    const runtime::Context& ctx, const std::string& endpoint, const Headers& headers, runtime::Duration timeout)>;
// One HTTP sync exchange with the endpoints in the given order.
using HTTPSyncDialFunc = std::function<Result<SyncResult>(const runtime::Context& ctx, const SyncOrder& order,
                                                          const data::CMSMessage& message, const Headers& headers)>;

// The rotation of n endpoints from start, the blocked ones behind the
// others, each group in rotation order.
std::vector<size_t> WebSocketEndpointOrder(size_t n, size_t start, const std::set<size_t>& blocked);

struct RaceOutcome {
  size_t idx = 0;
  std::shared_ptr<WebSocketConn> conn;
};
// Dials the endpoints at indexes all at once; the first that connects wins
// and the others are cancelled, a connection made after the winner is
// closed. Returns after every dial has ended: the winner, else the last
// recorded error ("no endpoints to race" without indexes, "websocket
// parallel race failed" when no dial reported anything).
Result<RaceOutcome> RaceWebSocketConnect(const runtime::Context& ctx, const WebSocketDialFunc& dial,
                                         const std::vector<std::string>& endpoints,
                                         const std::vector<size_t>& indexes, const Headers& headers,
                                         runtime::Duration timeout);

struct SessionOptions {
  std::shared_ptr<common::logger::Logger> logger;
  LinkDialer dialer;                 // for the default dial functions
  WebSocketDialFunc dial_websocket;  // DialWebSocket through dialer when empty
  HTTPSyncDialFunc http_sync;        // HTTPSync through dialer when empty
  ServerDialing server_dialing;      // server addresses on the bind interface
  GetEnvFunc proxy_env = ProcessEnv;  // the HTTP sync's proxy settings
  std::string core_version, client_version;
  // Local endpoints come from unauthenticated discovery and would get the
  // token and the hardware headers in the clear: kept only when allowed.
  bool allow_local_endpoints = false;
};

struct SessionHooks {
  // The data sync of a connect (first: the first sync of the session).
  std::function<Error(bool first)> sync;
  // The offline queue's flush, once no connect attempt runs.
  std::function<void()> flush_offline_queue;
  // An HTTP exchange succeeded (the internet ping loop starts with it).
  std::function<void()> http_ready;
};

// The server link role is the session's own.
class Session : public adapter::CoordinatorLink {
 public:
  Session(const runtime::Context& ctx, runtime::Clock& clock, Handler& handler, Requests& requests,
          InterfaceChoice& interfaces, DeviceInfo& device, TaskGroup& tasks, SessionOptions options,
          SessionHooks hooks);

  std::vector<std::string> Endpoints() override;
  void AppendDiscoveredEndpoints(std::vector<std::string> endpoints) override;
  void SetToken(std::string token) override;
  std::string Token();
  void SetSyncTransportMode(adapter::SyncTransportMode mode) override;
  void SetHTTPPolling(bool on) override;
  int64_t Mode();
  Ref<data::CredentialsPayload> GetCredentials() override;
  // Stores the session's credentials and publishes them to the tunnel.
  void SetCredentials(Ref<data::CredentialsPayload> credentials);
  bool SessionChecked();
  bool Initialized();
  size_t NextEndpointIndex();
  bool IsConnecting() override;
  // Mode "http" with the HTTP sync ready counts as connected.
  bool IsConnected();
  ConnectionStatus Status() override;
  // An access token and server hosts are known, and the HTTP sync is ready
  // or the WebSocket connected.
  bool CanSyncWithServer();
  // HTTP polling forced or chosen, or the WebSocket not connected: the
  // update poll and the ticket feed poll over HTTP.
  bool ShouldHTTPPoll();
  // What the account's requests go through: hosts, rotation, pin.
  AccountLink AccountLinkState();
  // The hosts in rotation from the next index and the context of a running
  // attempt (the session's own when none).
  std::pair<std::vector<std::string>, size_t> HostRotation(runtime::Context* attempt_ctx);

  // The headers of every request to the server; Host only with a host.
  Headers DeviceHTTPHeaders(std::optional<std::string> host);
  // The coordinator's HTTP sync function of the server link.
  Result<Answer> HTTPSyncFunc(const data::CMSMessage& message);
  // Server addresses on the current bind interface (serverdial.h).
  ServerDial& Dialing() { return *dial_; }
  // The WebSocket leaves an interface the choice left.
  void RebindCoordinatorConnection(const std::string& from, const std::string& to);

  // Connecting (connect.cpp), modes "auto" and "websocket"; "http" goes
  // through ConnectHTTP, which is also the fallback of "auto".
  Error Connect() override;
  Error ConnectHTTP();
  void CancelConnect() override;
  void Disconnect() override;
  // The handler's reconnection, with its growing waits.
  void Reconnect() override { handler_.Reconnect(); }
  // The session check: stores the credentials it receives.
  Error CheckSession();
  Error HandleSession(const data::SMCMessage& m);
  // The link came up: the offline queue is flushed once no connect attempt
  // runs (an attempt's end flushes it otherwise).
  void FlushAfterConnect();

 private:
  void Log(common::logger::Level level, const std::string& text);
  void TraceEndpoints(const char* label, const std::vector<std::string>& list, size_t next);
  void CancelConnectAttempt();
  // A new connect attempt, the one whose fields are stored from now (mu_ held).
  uint64_t NewAttemptLocked(runtime::Context& attempt, runtime::CancelFunc& cancel);
  // The end of an attempt: its context ends, the fields are cleared when
  // they are still its own.
  void EndAttempt(uint64_t id, const runtime::CancelFunc& cancel);
  Error Canceled(uint64_t id, const runtime::Context& attempt);
  bool Pause(const runtime::Context& ctx, runtime::Duration d);
  void FlushOfflineQueue();

  runtime::Context ctx_;
  runtime::Clock& clock_;
  Handler& handler_;
  Requests& requests_;
  InterfaceChoice& interfaces_;
  DeviceInfo& device_;
  TaskGroup& tasks_;
  SessionOptions options_;
  SessionHooks hooks_;
  std::unique_ptr<ServerDial> dial_;
  std::atomic<bool> flush_pending_{false};  // a flush asked for while a connect attempt ran

  std::mutex mu_;
  Ref<data::CredentialsPayload> credentials_;
  bool session_checked_ = false;
  bool initialized_ = false;
  std::string token_;
  std::vector<std::string> hostnames_;
  size_t next_index_ = 0;
  std::set<size_t> ws_blocked_;
  std::optional<runtime::Context> connect_ctx_;
  runtime::CancelFunc connect_cancel_;
  uint64_t connect_id_ = 0;  // the attempt whose fields are stored
  uint64_t next_connect_id_ = 0;
  int64_t transport_mode_ = kTransportAuto;
  bool http_polling_always_ = false;
  bool http_ready_ = false;
  bool http_demoted_ = false;  // status 1 taken back when the pinned endpoint failed
};

}  // namespace velkor::coordinator
