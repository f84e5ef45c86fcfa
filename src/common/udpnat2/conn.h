// One flow of the UDP NAT table. Datagrams of the flow arrive through the
// table's NewPacket: queued until read (64 in the channel the reader waits
// on, then up to kQueueBytes of buffers beside it, in order), or handed
// straight to the packet handler attached with SetHandler. Replies go through the writer
// the prepare callback gave. A flow is shared by the table, its handler task
// and any NewPacket that found it; leaving the table only closes it.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/buf/buffer.h"
#include "common/canceler/packet_conn.h"
#include "common/exceptions/error.h"
#include "common/fixedlru/cache.h"
#include "common/keyhash/keyhash.h"
#include "common/metadata/addr.h"
#include "common/pipe/deadline.h"
#include "common/network/dialer.h"
#include "common/network/read_wait.h"
#include "common/upstream.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/signal.h"

namespace velkor::common::udpnat2 {

using buf::BufferPtr;
using metadata::Socksaddr;
using network::ReadWaitOptions;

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

// The flow contract the router reaches a flow through: a packet connection
// that manages its own idle time-out (the time left before its entry
// expires) and serves waited reads. The address a read reports with a
// datagram is the datagram's destination.
class Conn : public canceler::PacketConn, public network::PacketReadWaiter {
 public:
  virtual Socksaddr RemoteAddr() const = 0;
  // Later datagrams go straight to the handler; queued ones stay queued.
  virtual void SetHandler(std::shared_ptr<network::UDPHandlerEx> handler) = 0;
  // Hands the flow to handler for good: what is queued goes to it first, in
  // arrival order, then every later datagram straight from the thread that
  // feeds the table, with no task or queue between. on_closed runs once when
  // the flow closes (at once when it has): on the closing thread, possibly
  // under the table's lock, so it must be brief and stay out of the table.
  virtual void TakeOver(std::shared_ptr<network::UDPHandlerEx> handler, std::function<void()> on_closed) = 0;
};

class NATConn final : public Conn, public WithUpstream, public std::enable_shared_from_this<NATConn> {
 public:
  static constexpr size_t kQueueSize = 64;
  // Buffer bytes queued beyond the channel: a burst of a few hundred game
  // datagrams on a new flow, before its handler takes over, is kept whole.
  static constexpr size_t kQueueBytes = 512 * 1024;

  NATConn(std::weak_ptr<FlowCache> cache, std::shared_ptr<network::PacketWriter> writer, Socksaddr local,
          Socksaddr remote, runtime::Clock& clock);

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
  // The read-wait options follow the writer and the new handler.
  void SetHandler(std::shared_ptr<network::UDPHandlerEx> handler) override;
  void TakeOver(std::shared_ptr<network::UDPHandlerEx> handler, std::function<void()> on_closed) override;
  // Time left before the flow's entry expires; 0 once it left the table.
  runtime::Duration Timeout() override;
  // True when this very flow is in the table; it expires after timeout.
  bool SetTimeout(runtime::Duration timeout) override;
  bool InitializeReadWaiter(const ReadWaitOptions& options) override;
  Result<network::WaitPacket> WaitReadPacket() override;
  // The writer is the next link of the chain.
  Object* Upstream() const override { return writer_.get(); }

  bool Closed() const { return done_.Fired(); }
  // The table's side: queue one datagram (or hand it to the handler that
  // took the flow over meanwhile); false when the queue was full (its bytes)
  // and the datagram dropped.
  bool Deliver(BufferPtr buffer, const Socksaddr& destination);
  // The attached handler (or none) and the read-wait options, as last set.
  struct HandlerState {
    std::shared_ptr<network::UDPHandlerEx> handler;
    ReadWaitOptions options;
  };
  // Lock-free and without a reference count change: every datagram reads
  // it. Valid while the flow lives.
  const HandlerState& CurrentHandler() const { return *handler_state_.load(std::memory_order_acquire); }

 private:
  // Waits for a queued datagram, the closed signal or the read deadline.
  Result<network::WaitPacket> Next();
  // Moves what waits beside the channel into it, oldest first.
  void Refill();

  std::weak_ptr<FlowCache> cache_;
  const std::shared_ptr<network::PacketWriter> writer_;
  const Socksaddr local_addr_;
  const Socksaddr remote_addr_;
  const AddrPair key_;
  runtime::Clock& clock_;
  // Each change publishes a new state; earlier ones stay until the flow
  // ends, as readers may still hold them (a flow sees a handler attached
  // and its options set a few times at most).
  void Publish(HandlerState next);
  std::mutex handler_mu_;
  std::vector<std::unique_ptr<HandlerState>> handler_states_;
  std::atomic<const HandlerState*> handler_state_;
  runtime::Chan<network::WaitPacket> packets_{kQueueSize};
  // Beside the channel once it is full; while this holds anything, new
  // datagrams queue here too, so the order stays the order of arrival.
  std::mutex queue_mu_;
  std::deque<network::WaitPacket> overflow_;  // guarded by queue_mu_
  size_t overflow_bytes_ = 0;                 // guarded by queue_mu_
  // Set once by TakeOver: datagrams that read the handler state before it
  // was published end here and go to the handler behind the queued ones.
  std::shared_ptr<network::UDPHandlerEx> taken_;  // guarded by queue_mu_
  ReadWaitOptions taken_options_;                 // guarded by queue_mu_
  runtime::Signal done_;
  pipe::Deadline read_deadline_;
};

}  // namespace velkor::common::udpnat2
