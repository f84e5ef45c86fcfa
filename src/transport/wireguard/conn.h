// The two edges of a WireGuard device: the Bind carries encrypted datagrams,
// the TunDevice plain IP packets. Both are small contracts so that the same
// device runs over system sockets, the engine's dialer, a system TUN adapter
// or the userspace stack.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions/error.h"
#include "common/netip/addr.h"
#include "runtime/chan.h"

namespace velkor::transport::wireguard {

using RemoteEndpoint = common::netip::AddrPort;

// Fills up to bufs.size() datagrams (sizes[i] bytes into bufs[i], from eps[i])
// and answers how many; 0 with no error means "call again". An error ends
// the receiving task.
using ReceiveFunc =
    std::function<Result<size_t>(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<RemoteEndpoint> eps)>;

struct BindOpen {
  std::vector<ReceiveFunc> receivers;
  uint16_t port = 0;
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Opens on the port (0: any); Close makes every receiver fail.
  virtual Result<BindOpen> Open(uint16_t port) = 0;
  virtual Error Close() = 0;
  virtual Error SetMark(uint32_t mark) = 0;
  // Sends each buffer as one datagram; buffers may be changed in place.
  virtual Error Send(std::span<std::span<uint8_t>> bufs, const RemoteEndpoint& ep) = 0;
  virtual Result<RemoteEndpoint> ParseEndpoint(std::string_view text) = 0;
  // The most datagrams one receive call fills.
  virtual size_t BatchSize() = 0;
};

enum TunEvent : int { kEventUp = 1, kEventDown = 2, kEventMTUUpdate = 4 };

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // Reads up to bufs.size() packets, each into bufs[i] from offset on;
  // answers the count.
  virtual Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) = 0;
  // Writes each buffer's bytes from offset on as one packet.
  virtual Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t offset) = 0;
  virtual uint32_t MTU() = 0;
  virtual std::string Name() = 0;
  virtual runtime::Chan<TunEvent>& Events() = 0;
  virtual size_t BatchSize() = 0;
  virtual Error Close() = 0;
};

}  // namespace velkor::transport::wireguard
