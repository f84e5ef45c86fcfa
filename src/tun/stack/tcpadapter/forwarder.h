// The stack's TCP forwarder: installed as the stack's default TCP handler,
// it turns each new connection attempt into a request that waits, with the
// client's SYN unanswered, until its owner decides. CreateEndpoint sends the
// SYN-ACK and completes the handshake; Complete refuses with a reset or in
// silence. While a request is pending, further SYNs of the attempt are
// ignored; the pending requests share their limits fairly (a cap per client
// address; when a limit is reached the oldest pending request is given up
// for the new attempt: tcp::RequestTable). Segments the forwarder does not
// take (stray ACKs, data) go on to the stack, which answers them with a
// reset.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "runtime/context.h"
#include "tun/stack/tcpadapter/conn.h"
#include "tun/stack/tcpadapter/transport.h"

namespace velkor::tun::stack::tcpadapter {

// Keep-alive of forwarded connections: probes after 15 s of silence, every
// 15 s, the core's default count.
tcp::Keepalive ForwardedKeepalive();

class ForwarderRequest {
 public:
  // LocalAddress/LocalPort: the destination the client connected to;
  // RemoteAddress/RemotePort: the client.
  const TransportEndpointID& ID() const { return id_; }

  // Builds the endpoint: sends the SYN-ACK and blocks until the handshake
  // succeeds, fails, or ctx ends (a blocked handshake then gives up and the
  // client gets a reset). On success the request completes without a reset
  // and keep-alive is on. Only the first of CreateEndpoint and Complete
  // acts; later calls fail with ErrNetClosed.
  Result<std::shared_ptr<Conn>> CreateEndpoint(const runtime::Context& ctx,
                                               const tcp::Keepalive& keepalive = ForwardedKeepalive());
  // Ends the request without an endpoint: a reset for the client's SYN, or
  // silence. Does nothing once the request is decided.
  void Complete(bool send_reset);
  bool Pending() const { return !decided_.load(std::memory_order_acquire) && request_.Pending(); }
  // fn runs once should the request be given up for a newer attempt (the
  // owner then ends its dial); set it before deciding (see
  // tcp::PendingRequest::OnGiveUp).
  void OnGiveUp(std::function<void()> fn) { request_.OnGiveUp(std::move(fn)); }

  ForwarderRequest(std::shared_ptr<Protocol> proto, tcp::PendingRequest request, size_t rcv_wnd);
  // A request nobody decided is refused with a reset, so that it does not
  // hold its in-flight slot for ever.
  ~ForwarderRequest();

 private:
  std::shared_ptr<Protocol> proto_;
  tcp::PendingRequest request_;
  TransportEndpointID id_;
  size_t rcv_wnd_;
  // Set by the first decision: a later attempt on the same addresses and
  // ports is another request, which this one must not touch.
  std::atomic<bool> decided_{false};
};

class Forwarder {
 public:
  using Handler = std::function<void(std::shared_ptr<ForwarderRequest>)>;
  static constexpr size_t kDefaultMaxInFlight = tcp::kMaxInFlight;

  // rcv_wnd: the initial receive buffer of accepted connections, 0 for the
  // stack's default. handler runs on a task of its own per attempt. Null
  // when the stack has no TCP.
  static std::shared_ptr<Forwarder> New(const std::shared_ptr<Stack>& stack, size_t rcv_wnd,
                                        tcp::RequestLimits limits, Handler handler);

  // The stack's default TCP handler: true when the forwarder took the
  // segment (a new attempt, or one ignored while pending or over the limit).
  bool HandlePacket(const TransportEndpointID& id, const PacketBufferPtr& pkt);

  // Installs HandlePacket as the stack's default TCP handler (the handler
  // holds the forwarder).
  static void Install(Stack& stack, std::shared_ptr<Forwarder> forwarder);

  Forwarder(std::shared_ptr<Protocol> proto, size_t rcv_wnd, tcp::RequestLimits limits, Handler handler);

 private:
  std::shared_ptr<Protocol> proto_;
  size_t rcv_wnd_;
  tcp::RequestLimits limits_;
  Handler handler_;
};

}  // namespace velkor::tun::stack::tcpadapter
