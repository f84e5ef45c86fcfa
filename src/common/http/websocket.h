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
#include <string>
#include <string_view>

#include "common/exceptions/error.h"
#include "runtime/clock.h"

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

}  // namespace velkor::common::http
