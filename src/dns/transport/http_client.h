// The HTTP client under DNS over HTTPS: POST requests over TLS connections
// that the caller's dial function makes, HTTP/2 when the server picks "h2" by
// ALPN (one connection carries every request at once), else HTTP/1.1 (one
// request at a time per connection, idle ones kept for reuse).
//
// A request waits for its answer until its context ends; then an HTTP/2
// request resets its stream and an HTTP/1.1 one closes its connection. A
// response body larger than the client's limit fails the request at once,
// without reading on. Redirects are not followed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/tls/tls.h"
#include "runtime/context.h"

namespace velkor::dns::transport::http {

struct Request {
  std::string authority;  // host, with the port when it is not the default
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names
  std::vector<uint8_t> body;
};

struct Response {
  int status = 0;
  std::string status_text;  // code and reason, "301 Moved Permanently"
  std::vector<uint8_t> body;  // read only for status 200
};

using DialFunc = std::function<Result<std::shared_ptr<common::tls::Conn>>(const runtime::Context& ctx)>;

class H2Conn;
struct H1Conn;

class Client {
 public:
  Client(DialFunc dial, size_t max_body);
  // Closes every connection, busy ones too.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response> RoundTrip(const runtime::Context& ctx, const Request& request);
  // Closes the connections that carry no request now.
  void CloseIdleConnections();
  // A client with the same settings and no connections.
  std::shared_ptr<Client> Clone() const;

  // Connections this client dialed (for tests).
  uint64_t Dials() const;

 private:
  Result<Response> RoundTripOnce(const runtime::Context& ctx, const Request& request, bool* retry);

  const DialFunc dial_;
  const size_t max_body_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<H2Conn>> h2_;
  std::deque<std::shared_ptr<H1Conn>> idle_h1_;  // oldest first
  uint64_t dials_ = 0;
};

}  // namespace velkor::dns::transport::http
