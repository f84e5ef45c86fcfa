// One HTTP/1.1 exchange over a connection the caller dialled (TLS or plain):
// the request is written whole, the answer read whole and the connection
// closed. The framing library stays inside client.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/exceptions/error.h"
#include "common/http/websocket.h"
#include "common/network/conn.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::common::http {

struct Request {
  std::string method = "POST";
  std::string host;    // the Host header
  std::string target;  // "/sync"
  Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

// Bodies above this fail the exchange rather than grow without bound.
inline constexpr size_t kBodyLimit = 8 << 20;

// The exchange within deadline on clock, or until ctx ends (its error is
// returned); a passed deadline is "i/o timeout". stream is closed when the
// call returns, whatever the outcome.
Result<Response> RoundTrip(const runtime::Context& ctx, runtime::Clock& clock, std::shared_ptr<network::Conn> stream,
                           const Request& request, runtime::MonoTime deadline, size_t body_limit = kBodyLimit);

// Opens a tunnel to target ("host:port") through an HTTP proxy on stream
// with CONNECT; headers go with the request (Proxy-Authorization). Any
// status but 2xx is "proxy CONNECT status N". Within deadline or until ctx
// ends; stream is closed on failure and stays open for the tunnel on success.
Error ProxyConnect(const runtime::Context& ctx, runtime::Clock& clock, const std::shared_ptr<network::Conn>& stream,
                   const std::string& target, const Headers& headers, runtime::MonoTime deadline);

}  // namespace velkor::common::http
