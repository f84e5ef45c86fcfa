// The bind over system UDP sockets (our socket layer): one dual-stack
// socket (IPv4 alone when the host has no IPv6), datagrams read and written
// in batches with recvmmsg/sendmmsg.
#pragma once

#include <memory>
#include <mutex>

#include "common/socket/socket.h"
#include "transport/wireguard/conn.h"

namespace velkor::transport::wireguard {

class SocketBind final : public Bind {
 public:
  static constexpr size_t kBatch = 32;

  Result<BindOpen> Open(uint16_t port) override;
  Error Close() override;
  Error SetMark(uint32_t mark) override;
  Error Send(std::span<std::span<uint8_t>> bufs, const RemoteEndpoint& ep) override;
  Result<RemoteEndpoint> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() override { return kBatch; }

 private:
  std::mutex mu_;
  std::shared_ptr<common::socket::UDPConn> conn_;  // guarded by mu_
  bool v6_ = false;                                // guarded by mu_
};

// "1.2.3.4:51820" or "[fd00::1]:51820".
Result<RemoteEndpoint> ParseEndpointText(std::string_view text);

}  // namespace velkor::transport::wireguard
