// ClientBind: the bind that sends the device's datagrams through an
// engine Dialer instead of its own sockets, so the tunnel itself can ride
// any outbound. It writes the three "reserved" header bytes some servers
// expect into every outgoing message and clears them in every incoming one.
// Connect mode (one peer): one connected UDP connection to that server,
// whatever endpoint the device names. Listen mode: one unconnected packet
// connection. The connection is made lazily, and again after a failure.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "common/logger/logger.h"
#include "common/network/dialer.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/signal.h"
#include "transport/wireguard/conn.h"

namespace velkor::service::pause {
class Manager;
}

namespace velkor::transport::wireguard {

using Reserved = std::array<uint8_t, 3>;

class ClientBind final : public Bind {
 public:
  // clock: for the one-second waits after failures (the system clock when none).
  ClientBind(runtime::Context ctx, std::shared_ptr<common::logger::Logger> logger,
             std::shared_ptr<common::network::Dialer> dialer, bool isConnect, RemoteEndpoint connectAddr, Reserved reserved,
             runtime::Clock* clock = nullptr);
  ~ClientBind() override;

  // Only before the device starts: the map is read without a lock after.
  void SetReservedForEndpoint(const RemoteEndpoint& ep, Reserved reserved);

  // Makes the connection now instead of at the first receive or send, so a
  // fixed local port (listen_port) that is taken fails the start.
  Error Prepare();

  Result<BindOpen> Open(uint16_t port) override;
  Error Close() override;
  Error SetMark(uint32_t) override { return {}; }
  Error Send(std::span<std::span<uint8_t>> bufs, const RemoteEndpoint& ep) override;
  Result<RemoteEndpoint> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() override { return 1; }

 private:
  struct WireConn {
    std::shared_ptr<common::network::DatagramConn> conn;
    std::mutex access;
    std::atomic<bool> done{false};
    Error Close();
  };
  Result<std::shared_ptr<WireConn>> Connect();
  Result<size_t> Receive(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<RemoteEndpoint> eps);
  bool DoneFired();
  void WaitAndPause();

  runtime::Context ctx_;
  std::shared_ptr<common::logger::Logger> logger_;
  std::shared_ptr<service::pause::Manager> pauseManager_;
  runtime::Clock* clock_;
  std::shared_ptr<common::network::Dialer> dialer_;
  std::map<RemoteEndpoint, Reserved> reservedForEndpoint_;
  const bool isConnect_;
  const RemoteEndpoint connectAddr_;
  const Reserved reserved_;

  std::mutex connAccess_;  // serialises making the connection and closing
  // The current connection, published under its own short lock (read on
  // every datagram, replaced only under connAccess_).
  std::mutex connMu_;
  std::shared_ptr<WireConn> conn_;  // guarded by connMu_
  std::shared_ptr<WireConn> Current() {
    std::lock_guard lock(connMu_);
    return conn_;
  }
  std::mutex stateMu_;
  runtime::Context bindCtx_;                 // guarded by stateMu_
  runtime::CancelFunc bindDone_;             // guarded by stateMu_
  std::shared_ptr<runtime::Signal> done_;    // guarded by stateMu_
};

}  // namespace velkor::transport::wireguard
