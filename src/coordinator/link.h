// Dialing the coordination server: one WebSocket connection at an endpoint,
// and one HTTP sync exchange ("/sync") at an endpoint or across the list.
// TLS (1.2 or later, the endpoint's host as server name, the system's roots),
// for local endpoints too unless the dialer says they are in the clear.
#pragma once

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"
#include "common/http/websocket.h"
#include "common/logger/logger.h"
#include "common/netip/addr.h"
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

using ConnPtr = std::shared_ptr<common::network::Conn>;
// Opens a stream to "host:port".
using DialFunc = std::function<Result<ConnPtr>(const runtime::Context& ctx, const std::string& address)>;

// The operating system's resolver and TCP dialer, 5 s per dial; with an
// interface name every socket is bound to it (SO_BINDTODEVICE) before it
// connects.
Result<ConnPtr> SystemDial(const runtime::Context& ctx, const std::string& address);
Result<ConnPtr> SystemDialBound(const runtime::Context& ctx, const std::string& iface, const std::string& address);

// An HTTP proxy from the environment, for the HTTP sync only (never the
// WebSocket dial). Only "http://" proxies, reached with CONNECT.
struct HTTPProxy {
  std::string address;        // "host:port" of the proxy
  std::string authorization;  // "Basic ..." from the proxy URL's user, or empty
};
// HTTPS_PROXY (https_proxy), none for hosts NO_PROXY (no_proxy) names
// ("*", a name and its subdomains, ".name", "host:port"), and never for
// local endpoints, the only plain "http" ones (so HTTP_PROXY never applies). An unusable proxy text is an error: nothing is sent
// around the proxy the user set.
using GetEnvFunc = std::function<std::optional<std::string>(const char* name)>;
Result<std::optional<HTTPProxy>> ProxyForEndpoint(std::string_view endpoint, const GetEnvFunc& getenv);
std::optional<std::string> ProcessEnv(const char* name);

struct LinkDialer {
  runtime::Clock* clock = nullptr;
  DialFunc dial;  // SystemDial when empty
  // Extra roots instead of the system's (tests with their own authority).
  std::vector<std::string> roots;
  std::shared_ptr<common::logger::Logger> logger;  // may be null
  // The environment the HTTP sync takes its proxy from; none when empty.
  GetEnvFunc proxy_env;
  // Local endpoints ("localhost", loopback) in the clear, port 80 by
  // default; over TLS like every other endpoint when false.
  bool local_in_clear = true;
};

// Whether the dialer reaches the endpoint in the clear.
bool InClear(const LinkDialer& dialer, std::string_view endpoint);
// The endpoint as a server address the user may give: a host name or IP
// literal with an optional port of 1 to 65535, no scheme or path left. An
// error says what is wrong with it.
Error CheckEndpoint(std::string_view endpoint);

// How the coordinator reaches the server's addresses on an interface: the
// engine's dialer bound to it (5 s, names allowed, the "bootstrap" DNS
// server with "ipv4_only" and no cache) and the engine's DNS router.
struct ServerDialing {
  std::function<Result<DialFunc>(const std::string& iface)> dialer_for;
  std::function<Result<std::vector<common::netip::Addr>>(const runtime::Context& ctx, const std::string& name)>
      lookup_ipv4;
  // The operating system's resolver and dialer on a bound socket.
  std::function<Result<ConnPtr>(const runtime::Context& ctx, const std::string& iface, const std::string& address)>
      os_dial = SystemDialBound;
};

// A server address on an interface: local addresses and an empty interface
// through the system dialer unbound; an IP literal through the interface
// dialer; a name through the DNS router's first public IPv4 answer on the
// interface dialer, or, when the router has no answer, the operating
// system's resolver on a socket bound to the interface.
Result<ConnPtr> DialVia(const runtime::Context& ctx, const ServerDialing& dialing, const std::string& iface,
                        const std::string& address);
// The first IPv4 (or IPv4-mapped) address that is neither private,
// loopback, unspecified nor invalid.
std::optional<common::netip::Addr> FirstPublicIPv4(const std::vector<common::netip::Addr>& addresses);

// "localhost" in any letter case or a loopback literal, brackets allowed.
bool IsLocalEndpoint(std::string_view endpoint);
// The host part of an endpoint, without brackets.
std::string EndpointHost(std::string_view endpoint);
// "host:port" to dial: 443 for TLS and 80 in the clear when none is given
// (the second form for a local endpoint over TLS).
std::string EndpointAddress(std::string_view endpoint);
std::string EndpointAddress(std::string_view endpoint, bool in_clear);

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

// The answer of one "/sync" exchange by its status: 200 the server envelope
// of the body ("unmarshal smc message" when it is none), 204 none, any other
// "http sync status N from ENDPOINT".
Result<Answer> SyncAnswer(const common::http::Response& response, std::string_view endpoint);

// One request to the endpoint (the JSON interface beside the link): TLS
// unless local, the proxy of the HTTP sync, the whole exchange within
// timeout; request.host is set to the endpoint. *dial_failed (when given)
// is set only when the endpoint, or its proxy, could not be dialled: any
// later failure belongs to this request.
Result<common::http::Response> HTTPRequestHost(const runtime::Context& ctx, const LinkDialer& dialer,
                                               std::string_view endpoint, common::http::Request request,
                                               runtime::Duration timeout, bool* dial_failed = nullptr);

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
