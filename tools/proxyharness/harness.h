// Test harness: a loopback accept loop that runs the SOCKS or HTTP proxy
// handshake on each connection and carries what it hands over directly
// (a TCP dial and a two-way copy), the way an inbound and the direct
// outbound would; and a minimal HTTP origin server. For tests and
// benchmarks only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/auth/auth.h"
#include "runtime/context.h"
#include "common/network/dialer.h"
#include "common/socket/socket.h"

namespace velkor::tools::proxyharness {

enum class Kind { kSocks, kHttp };

class ProxyServer {
 public:
  ProxyServer(Kind kind, std::shared_ptr<common::auth::Authenticator> users);
  ~ProxyServer();

  uint16_t Port() const { return port_; }
  // What went to the handler, as "user@destination" ("-" without a user).
  std::vector<std::string> Routed();
  // Errors that ended handshakes.
  std::vector<std::string> Errors();

 private:
  void Serve(std::shared_ptr<common::socket::StreamConn> conn);
  friend class DirectHandler;
  void Record(std::string routed);

  const Kind kind_;
  const std::shared_ptr<common::auth::Authenticator> users_;
  // Ends every connection's copy when the server goes.
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  uint16_t port_ = 0;  // set while listener_ is made
  std::shared_ptr<common::socket::TCPListener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;  // connection tasks still running
  std::vector<std::shared_ptr<common::socket::StreamConn>> conns_;
  std::vector<std::string> routed_;
  std::vector<std::string> errors_;
};

// Dials with the socket layer: TCP and connected UDP; names through the
// system resolver.
class DirectDialer final : public common::network::Dialer {
 public:
  Result<std::shared_ptr<common::network::Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                                             const common::metadata::Socksaddr& destination) override;
  Result<std::shared_ptr<common::network::DatagramConn>> ListenPacket(
      const runtime::Context& ctx, const common::metadata::Socksaddr& destination) override;
};

// Answers every request with 200 and the body "origin:" + the request
// target, then closes.
class OriginServer {
 public:
  OriginServer();
  ~OriginServer();
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_ = 0;  // set while listener_ is made
  std::shared_ptr<common::socket::TCPListener> listener_;
  std::thread accept_;
};

}  // namespace velkor::tools::proxyharness
