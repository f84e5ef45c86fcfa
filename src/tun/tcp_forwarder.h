// The TCP forwarder of a userspace stack and its lazy connection: the
// client's SYN stays unanswered until the handler reports how its own
// outbound side went (or first reads, writes or sets a deadline). Success
// sends the SYN-ACK; a failure sends a reset, or nothing for the drop error.
// Segments to one of the device's loopback addresses are turned around in
// place and written back to the device, so such an address reaches the
// host's own services.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/network/conn.h"
#include "common/network/handshake.h"
#include "common/network/upstream.h"
#include "tun/stack/stack.h"
#include "tun/stack/tcpadapter/forwarder.h"
#include "tun/tun_stack.h"

namespace velkor::tun {

class TCPForwarder : public std::enable_shared_from_this<TCPForwarder> {
 public:
  static constexpr size_t kMaxInFlight = stack::tcp::kMaxInFlight;

  // tun: where translated segments go (none for owners without loopback
  // addresses). limits: attempts waiting for their dial, in all and per
  // client address (the oldest is given up when either is reached). Null
  // when the stack has no TCP.
  static std::shared_ptr<TCPForwarder> NewTCPForwarderWithLoopback(
      runtime::Context ctx, std::shared_ptr<stack::Stack> stack, std::shared_ptr<Handler> handler,
      const std::vector<common::netip::Addr>& inet4_loopback, const std::vector<common::netip::Addr>& inet6_loopback,
      std::shared_ptr<common::network::VectorisedWriter> tun, stack::tcp::RequestLimits limits = {});
  static std::shared_ptr<TCPForwarder> NewTCPForwarder(runtime::Context ctx, std::shared_ptr<stack::Stack> stack,
                                                       std::shared_ptr<Handler> handler) {
    return NewTCPForwarderWithLoopback(std::move(ctx), std::move(stack), std::move(handler), {}, {}, nullptr);
  }

  // The stack's default TCP handler.
  bool HandlePacket(const stack::TransportEndpointID& id, const stack::PacketBufferPtr& pkt);
  // Installs HandlePacket as the stack's default handler for protocol 6.
  void Install();
  // One new connection attempt, on a task of its own.
  void Forward(std::shared_ptr<stack::tcpadapter::ForwarderRequest> request);

 private:
  TCPForwarder() = default;
  bool TurnAround(const stack::PacketBufferPtr& pkt, const stack::Address& loopback, bool v4);

  runtime::Context ctx_;
  std::shared_ptr<stack::Stack> stack_;
  std::shared_ptr<Handler> handler_;
  std::vector<stack::Address> inet4LoopbackAddress_;
  std::vector<stack::Address> inet6LoopbackAddress_;
  std::shared_ptr<common::network::VectorisedWriter> tun_;
  std::shared_ptr<stack::tcpadapter::Forwarder> forwarder_;
};

// One accepted connection whose handshake waits for the handler's report.
class gLazyConn final : public common::network::Conn,
                        public common::network::WriteCloser,
                        public common::network::WithHandshakeSuccess,
                        public common::network::WithHandshakeFailure,
                        public common::network::ReaderWithUpstream,
                        public common::network::WriterWithUpstream,
                        public common::WithUpstream {
 public:
  // end_attempt: ends the attempt's context (the dial's) once the
  // connection is done with.
  gLazyConn(runtime::Context parent, std::shared_ptr<stack::tcpadapter::ForwarderRequest> request,
            Socksaddr local, Socksaddr remote, runtime::CancelFunc end_attempt = nullptr);
  ~gLazyConn() override;

  // Completes a pending handshake (SYN-ACK, then the three-way handshake)
  // and returns its outcome; decided outcomes are returned at once.
  Error HandshakeContext(const runtime::Context& ctx);
  Error HandshakeSuccess() override { return HandshakeContext(runtime::Context()); }
  // Refuses the pending connection: a reset, or silence for the drop error.
  // "invalid argument" once the outcome is decided.
  Error HandshakeFailure(const Error& err) override;

  common::io::IoResult Read(common::io::Bytes dst) override;
  common::io::IoResult Write(common::io::ConstBytes src) override;
  Error SetDeadline(common::network::MonoTime t) override;
  Error SetReadDeadline(common::network::MonoTime t) override;
  Error SetWriteDeadline(common::network::MonoTime t) override;
  // The client, and the destination it connected to.
  Socksaddr LocalAddr() const override { return localAddr_; }
  Socksaddr RemoteAddr() const override { return remoteAddr_; }

  // Before the outcome: refuse with a reset. After a failure: nothing.
  Error Close() override;
  Error CloseRead();
  Error CloseWrite() override;

  bool ReaderReplaceable() const override { return Established(); }
  bool WriterReplaceable() const override { return Established(); }
  // The stack connection; none before a successful handshake.
  Object* Upstream() const override;

 private:
  enum class Closing { kBoth, kRead, kWrite };
  Error CloseWith(Closing how);
  bool Established() const;

  std::shared_ptr<stack::tcpadapter::Conn> tcpConn_;
  runtime::Context parentCtx_;
  std::shared_ptr<stack::tcpadapter::ForwarderRequest> request_;
  Socksaddr localAddr_;
  Socksaddr remoteAddr_;
  runtime::CancelFunc endAttempt_;
  mutable std::mutex handshakeAccess_;
  std::atomic<bool> handshakeDone_{false};
  Error handshakeErr_;
};

}  // namespace velkor::tun
