// A pooled HTTP/1.1 client transport: keep-alive connections per scheme and
// host reused across requests, a dial function the owner replaces (interface
// binding, its own resolver), TLS for https, and gzip asked for and decoded
// on the caller's behalf when the caller did not ask for an encoding itself.
// Answers are read whole. The framing library stays in transport.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/exceptions/error.h"
#include "common/http/websocket.h"
#include "common/network/conn.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::common::http {

// Dials address ("host:port") over network ("tcp").
using DialFunc = std::function<Result<std::shared_ptr<network::Conn>>(const runtime::Context& ctx,
                                                                      const std::string& network,
                                                                      const std::string& address)>;

struct TransportOptions {
  DialFunc dial;  // empty: the system resolver and a plain TCP dial
  std::vector<std::string> roots;  // PEM authorities for https; empty: the system's
  size_t max_idle_per_host = 32;
  runtime::Duration idle_timeout = std::chrono::seconds(90);
  size_t body_limit = 64 << 20;
  // Zero: the TLS package's own handshake limit; otherwise this one, timed on
  // clock (the system clock when null).
  runtime::Duration tls_handshake_timeout{};
  runtime::Clock* clock = nullptr;
};

struct ClientRequest {
  std::string method = "GET";
  std::string scheme = "https";  // "http" or "https"
  std::string host;              // the authority: "name", "name:port", "[v6]:port"
  std::string target = "/";      // path and query
  Headers headers;               // a "Host" here replaces the authority in the request
  std::string body;
  bool has_body = false;         // send the body even when empty (Content-Length: 0)
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Marks an error as the dial's: the request never reached the server.
bool IsDialError(const Error& err);

class Transport {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange; on_headers runs once the answer's status line and headers
  // are in, before its body is read. ctx ends the exchange at any point.
  Result<ClientResponse> RoundTrip(const runtime::Context& ctx, const ClientRequest& request,
                                   const std::function<void(int status)>& on_headers = {});
  void CloseIdleConnections();
  // Connections dialled so far (tests of reuse).
  uint64_t Dials() const;

 private:
  struct Idle;
  std::shared_ptr<network::Conn> takeIdle(const std::string& key);
  void putIdle(const std::string& key, std::shared_ptr<network::Conn> conn);
  Result<std::shared_ptr<network::Conn>> dial(const runtime::Context& ctx, const ClientRequest& request);

  TransportOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::pair<std::shared_ptr<network::Conn>, runtime::MonoTime>>> idle_;  // guarded by mu_
  uint64_t dials_ = 0;  // guarded by mu_
};

// The host and port of an authority, the port defaulted by scheme.
std::pair<std::string, std::string> SplitAuthority(const std::string& authority, const std::string& scheme);

// The system resolver and a plain TCP dial to the first address that answers.
Result<std::shared_ptr<network::Conn>> SystemDial(const runtime::Context& ctx, const std::string& network,
                                                  const std::string& address);

}  // namespace velkor::common::http
