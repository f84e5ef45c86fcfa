// The device contracts the stacks build on. Packets carry no link-layer
// header and no leading offset; their first four bits are the IP version.
// A device accepts writes from several tasks at once while one task reads.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/buf/buffer.h"
#include "common/exceptions/error.h"
#include "common/network/conn.h"
#include "tun/options/options.h"
#include "tun/vnet_header.h"

namespace velkor::tun {

namespace stack {
class LinkEndpoint;
}  // namespace stack

class Tun : public common::network::VectorisedWriter {
 public:
  virtual ~Tun() = default;
  virtual Error Close() = 0;  // safe to call more than once
  virtual Result<std::string> Name() = 0;
  // Waits for one packet and copies it into buffer.
  virtual Result<size_t> Read(std::span<uint8_t> buffer) = 0;
  // Installs routes and rules; once, after the stack over the device started.
  virtual Error Start() = 0;
  virtual Error UpdateRouteOptions(const options::Options& options) = 0;
  virtual Result<size_t> Write(std::span<const uint8_t> packet) = 0;
  // One packet of the buffers' readable bytes; the device owns the buffers.
  Error WriteVectorised(std::vector<common::buf::BufferPtr> buffers) override = 0;
};

// Called exactly once when the caller is done with a lent packet, before
// the device is closed.
using ReleaseFunc = std::function<void()>;

struct LentPacket {
  std::span<const uint8_t> bytes;
  ReleaseFunc release;
  // All zero unless the device's offloads are on (NativeTun::EnableOffload):
  // then it may describe a merged segment with a partial checksum.
  VnetHeader vnet{};
};

class WinTun {
 public:
  virtual ~WinTun() = default;
  // Waits for one packet and lends it in place.
  virtual Result<LentPacket> ReadPacket() = 0;
};

class UserspaceTun {
 public:
  virtual ~UserspaceTun() = default;
  virtual Result<std::shared_ptr<stack::LinkEndpoint>> NewEndpoint() = 0;
};

// The programs' switch for strict route on the host: from now on its filters
// are kept in an nftables table of our own (inet velkor_strict), and a table
// left by a process that died without closing is removed. Tests leave it off,
// so their filters stay in memory.
void UseHostFirewall();

}  // namespace velkor::tun
