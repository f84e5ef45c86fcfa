// One flow of the UDP NAT table. Datagrams of the flow arrive through the
// table's NewPacket: queued (room for 64) until read, or handed straight to
// the packet handler attached with SetHandler. Replies go through the writer
// the prepare callback gave. A flow is shared by the table, its handler task
// and any NewPacket that found it; leaving the table only closes it.
#pragma once

#include <memory>
#include <shared_mutex>

#include "common/buf/buffer.h"
#include "common/exceptions/error.h"
#include "common/fixedlru/cache.h"
#include "common/keyhash/keyhash.h"
#include "common/metadata/addr.h"
#include "common/pipe/deadline.h"
#include "common/network/read_wait.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/signal.h"

namespace velkor::common::udpnat2 {

using buf::BufferPtr;
using metadata::Socksaddr;
using network::ReadWaitOptions;

// Sends a flow's replies; owns the buffer from the call on.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  virtual Error WritePacket(BufferPtr buffer, const Socksaddr& destination) = 0;
};

// Takes a flow's datagrams directly once attached; owns each buffer.
class PacketHandler {
 public:
  virtual ~PacketHandler() = default;
  virtual void NewPacketEx(BufferPtr buffer, Socksaddr destination) = 0;
};

// The flow key. Unlike a bare address pair it keeps the destination's domain
// name, so two names on one port from one source are two flows with their own
// outbound and rule decisions.
struct AddrPair {
  netip::AddrPort src;
  netip::AddrPort dst;
  std::string dst_fqdn;

  static AddrPair From(const Socksaddr& source, const Socksaddr& destination) {
    return {{source.Addr, source.Port}, {destination.Addr, destination.Port}, destination.Fqdn};
  }
  bool operator==(const AddrPair&) const = default;
  void AppendKeyBytes(keyhash::KeyWriter& w) const;
};

class NATConn;
using FlowCache = fixedlru::Cache<AddrPair, std::shared_ptr<NATConn>>;

struct WaitPacket {
  BufferPtr buffer;
  Socksaddr destination;
};

// The flow contract the router reaches a flow through.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Error Close() = 0;
  virtual Socksaddr LocalAddr() const = 0;
  virtual Socksaddr RemoteAddr() const = 0;
  virtual Result<Socksaddr> ReadPacket(buf::Buffer& buffer) = 0;
  virtual Error WritePacket(BufferPtr buffer, const Socksaddr& destination) = 0;
  virtual Error SetDeadline(runtime::MonoTime t) = 0;
  virtual Error SetReadDeadline(runtime::MonoTime t) = 0;
  virtual Error SetWriteDeadline(runtime::MonoTime t) = 0;
  virtual void SetHandler(std::shared_ptr<PacketHandler> handler) = 0;
  // Time left before the flow's entry expires (0 when it left the table).
  virtual runtime::Duration Timeout() = 0;
  virtual bool SetTimeout(runtime::Duration timeout) = 0;
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  virtual Result<WaitPacket> WaitReadPacket() = 0;
  virtual std::shared_ptr<PacketWriter> Upstream() const = 0;
};

class NATConn final : public Conn, public std::enable_shared_from_this<NATConn> {
 public:
  static constexpr size_t kQueueSize = 64;

  NATConn(std::weak_ptr<FlowCache> cache, std::shared_ptr<PacketWriter> writer, Socksaddr local, Socksaddr remote,
          runtime::Clock& clock);

  Error Close() override;
  Socksaddr LocalAddr() const override { return local_addr_; }
  Socksaddr RemoteAddr() const override { return remote_addr_; }
  // A datagram longer than the buffer's free room is dropped with
  // ErrShortBuffer: it is never handed on cut short.
  Result<Socksaddr> ReadPacket(buf::Buffer& buffer) override;
  Error WritePacket(BufferPtr buffer, const Socksaddr& destination) override;
  Error SetDeadline(runtime::MonoTime t) override;
  Error SetReadDeadline(runtime::MonoTime t) override;
  Error SetWriteDeadline(runtime::MonoTime t) override;
  void SetHandler(std::shared_ptr<PacketHandler> handler) override;
  runtime::Duration Timeout() override;
  bool SetTimeout(runtime::Duration timeout) override;
  bool InitializeReadWaiter(const ReadWaitOptions& options) override;
  Result<WaitPacket> WaitReadPacket() override;
  std::shared_ptr<PacketWriter> Upstream() const override { return writer_; }

  bool Closed() const { return done_.Fired(); }
  // The table's side: queue or hand over one datagram; false when the queue
  // was full and the datagram dropped.
  bool Deliver(BufferPtr buffer, const Socksaddr& destination);
  // The handler and options under the shared lock.
  std::pair<std::shared_ptr<PacketHandler>, ReadWaitOptions> HandlerState();

 private:
  // Waits for a queued datagram, the closed signal or the read deadline.
  Result<WaitPacket> Next();

  std::weak_ptr<FlowCache> cache_;
  std::shared_ptr<PacketWriter> writer_;
  const Socksaddr local_addr_;
  const Socksaddr remote_addr_;
  const AddrPair key_;
  runtime::Clock& clock_;
  mutable std::shared_mutex handler_access_;
  std::shared_ptr<PacketHandler> handler_;
  ReadWaitOptions read_wait_options_;
  runtime::Chan<WaitPacket> packets_{kQueueSize};
  runtime::Signal done_;
  pipe::Deadline read_deadline_;
};

}  // namespace velkor::common::udpnat2
