// A small HTTP/1.1 server over our sockets: one task per connection,
// keep-alive, a limit on the time to read each request's headers, and a
// graceful shutdown that lets requests in progress finish within a bound.
// Requests and answers are whole in memory. The framing library stays in
// server.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/exceptions/error.h"
#include "common/http/websocket.h"
#include "common/socket/socket.h"
#include "runtime/context.h"
#include "runtime/signal.h"

namespace velkor::common::http {

struct ServerRequest {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;
  // Whether the request carried a body (chunked, or a length above zero).
  bool has_body = false;
  // The body did not read whole (body holds what came).
  bool body_error = false;
  std::string remote_addr;  // "ip:port"
  std::string local_addr;   // "ip:port"
  // Ends when the server shuts down or the client's connection fails.
  runtime::Context ctx;

  // The first value of a header (any case), or empty.
  std::string Get(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
};

using ServerHandler = std::function<ServerResponse(ServerRequest& request)>;

struct ServerOptions {
  runtime::Duration read_header_timeout = std::chrono::seconds(10);
  size_t body_limit = 64 << 20;
  size_t header_limit = 64 << 10;
  // Asked on the connection's own task before anything is read from it
  // (the peer's and the server's end); false closes it unanswered.
  std::function<bool(const metadata::Socksaddr& remote, const metadata::Socksaddr& local)> admit;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Listens on address ("ip:port") at once; serving starts with Serve.
  static Result<std::shared_ptr<Server>> Listen(const std::string& address, ServerHandler handler,
                                                ServerOptions options = {});
  ~Server();

  // Accepts until Shutdown; returns ErrServerClosed-like empty error after
  // a shutdown, else the accept failure.
  Error Serve();
  // Stops accepting, closes idle connections and waits up to limit for the
  // others to finish their request; then closes what is left. An error when
  // the limit passed first.
  Error Shutdown(runtime::Duration limit);
  std::string Addr() const;

 private:
  struct Conn;
  Server() = default;
  void ServeConn(std::shared_ptr<Conn> c);

  ServerHandler handler_;
  ServerOptions options_;
  std::shared_ptr<socket::TCPListener> listener_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  std::set<std::shared_ptr<Conn>> conns_;  // guarded by mu_
  runtime::Signal all_done_;               // fired when closing and no connection is left
  std::atomic<int> tasks_{0};
};

}  // namespace velkor::common::http
