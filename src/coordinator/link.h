// Dialing the coordination server: one WebSocket connection at an endpoint,
// and one HTTP sync exchange ("/sync") at an endpoint or across the list.
// TLS (1.2 or later, the endpoint's host as server name, the system's roots)
// except for local endpoints, which are reached in the clear.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/websocket.h"
#include "common/logger/logger.h"
#include "common/network/conn.h"
#include "coordinator/handler.h"
#include "option/tls.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

using common::http::Headers;

inline constexpr std::string_view kWebSocketPath = "/coordinator.Coordinate";
inline constexpr std::string_view kSyncPath = "/sync";
inline constexpr runtime::Duration kDialTimeout = std::chrono::seconds(5);
inline constexpr runtime::Duration kSyncTimeout = std::chrono::seconds(15);

// Opens a stream to "host:port". The coordinator's interface-bound dialing
// takes this place later; until then SystemDial.
using DialFunc = std::function<Result<std::shared_ptr<common::network::Conn>>(const runtime::Context& ctx,
                                                                             const std::string& address)>;

// The operating system's resolver and TCP dialer, 5 s per dial.
Result<std::shared_ptr<common::network::Conn>> SystemDial(const runtime::Context& ctx, const std::string& address);

struct LinkDialer {
  runtime::Clock* clock = nullptr;
  DialFunc dial = SystemDial;
  // Extra roots instead of the system's (tests with their own authority).
  std::vector<std::string> roots;
  std::shared_ptr<common::logger::Logger> logger;  // may be null
};

// "localhost" in any letter case or a loopback literal, brackets allowed.
bool IsLocalEndpoint(std::string_view endpoint);
// The host part of an endpoint, without brackets.
std::string EndpointHost(std::string_view endpoint);
// "host:port" to dial: 443 for TLS and 80 in the clear when none is given.
std::string EndpointAddress(std::string_view endpoint);

// One WebSocket dial of the endpoint at kWebSocketPath, within timeout.
Result<std::shared_ptr<common::http::WebSocketConn>> DialWebSocket(const runtime::Context& ctx,
                                                                   const LinkDialer& dialer,
                                                                   std::string_view endpoint, const Headers& headers,
                                                                   runtime::Duration timeout);

// One POST of an encoded client envelope to the endpoint's "/sync", within
// kSyncTimeout: status 200 gives the server envelope of the body, 204 none,
// any other "http sync status N from ENDPOINT". headers carry everything
// but Host and the content type, which are added here.
Result<Answer> HTTPSyncHost(const runtime::Context& ctx, const LinkDialer& dialer, std::string_view endpoint,
                            const std::string& encoded, const Headers& headers);

struct SyncOrder {
  std::vector<std::string> endpoints;
  size_t next = 0;      // where the turn starts
  bool pinned = false;  // only the endpoint at next
};
struct SyncResult {
  Answer answer;
  size_t index = 0;  // the endpoint that answered
};
// The envelope to the endpoints in turn (or only the pinned one) until one
// answers: "http sync failed" with the last error when none does, "connection
// canceled" when ctx ends between endpoints.
Result<SyncResult> HTTPSync(const runtime::Context& ctx, const LinkDialer& dialer, const SyncOrder& order,
                            const data::CMSMessage& message, const Headers& headers);

}  // namespace velkor::coordinator
