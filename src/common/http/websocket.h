// A WebSocket client connection as the coordination link uses it. The
// framing lives behind this interface (the implementation keeps the
// framing library inside its own source files); the link's logic and its
// tests see only these calls. Deadlines are points on the clock the
// connection was made with; a passed deadline fails the blocked call with a
// time-out.
//
// Concurrency: one reader calls ReadMessage at a time; writes are
// serialised by the caller (one data frame, ping or pong at a time) and may
// run beside a read; WriteClose and Close may be called from any task and
// wake every blocked call.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/exceptions/error.h"
#include "common/network/conn.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::common::http {

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // The next whole data message. Control frames are handled inside: a pong
  // runs the pong handler, a ping the ping handler (which writes the pong);
  // a handler's error ends the read with that error.
  virtual Result<WebSocketMessage> ReadMessage() = 0;
  // One binary data message (compressed when the server agreed to it).
  virtual Error WriteBinary(std::string_view data) = 0;
  virtual Error WritePing(std::string_view data) = 0;
  virtual Error WritePong(std::string_view data) = 0;
  // A close frame with its own deadline; needs no lock against other writes.
  virtual Error WriteClose(int code, std::string_view reason, runtime::MonoTime deadline) = 0;
  virtual void SetReadLimit(size_t bytes) = 0;
  virtual void SetReadDeadline(runtime::MonoTime at) = 0;
  virtual void SetWriteDeadline(runtime::MonoTime at) = 0;
  virtual void SetPingHandler(std::function<Error(std::string_view data)> fn) = 0;
  virtual void SetPongHandler(std::function<Error(std::string_view data)> fn) = 0;
  // Closes the socket without a close frame.
  virtual Error Close() = 0;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct WebSocketDialOptions {
  std::string host;  // the Host header: the endpoint as dialled
  std::string path;
  Headers headers;   // added to the upgrade request (a given User-Agent replaces the default)
  // Offers per-message deflate without context takeover; data frames are
  // compressed when the server accepts it.
  bool compress = true;
  size_t buffer_bytes = 1 << 20;
};

// The client handshake over stream (a TLS connection or a plain one) within
// deadline on clock, or sooner when ctx ends. The connection keeps clock for
// its deadlines. On failure the stream is closed. A handshake answered with
// another status than 101 fails with "websocket: bad handshake (status N)".
//
// The framing runs on one I/O thread per connection; a read task pulls the
// stream's bytes. A read or write deadline that passes fails the blocked call
// with "i/o timeout" and ends the connection, as does any failed frame.
// Pings are answered by the framing itself with a pong carrying the same
// data; the ping handler still runs (its error ends the read), and a pong it
// writes is an extra, unsolicited one, which the protocol allows.
Result<std::shared_ptr<WebSocketConn>> NewWebSocketClient(const runtime::Context& ctx, runtime::Clock& clock,
                                                          std::shared_ptr<network::Conn> stream,
                                                          const WebSocketDialOptions& options,
                                                          runtime::MonoTime deadline);

}  // namespace velkor::common::http
