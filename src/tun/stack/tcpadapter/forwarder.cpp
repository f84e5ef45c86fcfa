/*
 * Turns connection attempts into requests that a handler accepts or refuses on a task of its own.
 * HandlePacket passes the parsed segment to the core's Forward, whose callback wraps the pending
 * request and starts the task. There CreateEndpoint or Complete decides it, and the destructor
 * refuses what is left undecided. The atomic decided_ lets just one of the three act.
 */
#include "tun/stack/tcpadapter/forwarder.h"

#include "common/exceptions/exceptions.h"
#include "runtime/task.h"

namespace velkor::tun::stack::tcpadapter {

using namespace std::chrono_literals;

tcp::Keepalive ForwardedKeepalive() {
  tcp::Keepalive k;
  k.enabled = true;
  k.idle = 15s;
  k.interval = 15s;
  return k;
}

ForwarderRequest::ForwarderRequest(std::shared_ptr<Protocol> proto, tcp::PendingRequest request, size_t rcv_wnd)
    : proto_(std::move(proto)), request_(std::move(request)), id_(FromFlow(request_.id())), rcv_wnd_(rcv_wnd) {}

ForwarderRequest::~ForwarderRequest() {
  // The exchange returns the old value, so the refusal runs only if no decision came before.
  if (!decided_.exchange(true, std::memory_order_acq_rel)) request_.Refuse(true);
}

Result<std::shared_ptr<Conn>> ForwarderRequest::CreateEndpoint(const runtime::Context& ctx,
                                                               const tcp::Keepalive& keepalive) {
  // The request is spent from here on: if Accept fails below, decided_ stays set, and neither a
  // second call nor the destructor acts on it.
  if (decided_.exchange(true, std::memory_order_acq_rel)) return common::exceptions::ErrNetClosed();
  tcp::Config cfg = proto_->ConfigFor(request_.id());
  // Only the default size changes, held within the stack's own bounds: with a minimum of 4096, a
  // wish for 1000 becomes 4096. std::clamp needs min to be no greater than max.
  if (rcv_wnd_ > 0) cfg.rcvbuf.def = std::clamp(rcv_wnd_, cfg.rcvbuf.min, cfg.rcvbuf.max);
  auto r = request_.Accept(ctx, cfg, keepalive);
  if (!r.Ok()) return r.Err();
  return std::make_shared<Conn>(proto_, r.Value());
}

void ForwarderRequest::Complete(bool send_reset) {
  if (!decided_.exchange(true, std::memory_order_acq_rel)) request_.Refuse(send_reset);
}

Forwarder::Forwarder(std::shared_ptr<Protocol> proto, size_t rcv_wnd, tcp::RequestLimits limits, Handler handler)
    : proto_(std::move(proto)), rcv_wnd_(rcv_wnd), limits_(limits), handler_(std::move(handler)) {}

std::shared_ptr<Forwarder> Forwarder::New(const std::shared_ptr<Stack>& stack, size_t rcv_wnd,
                                          tcp::RequestLimits limits, Handler handler) {
  auto proto = From(*stack);
  if (!proto) return nullptr;
  return std::make_shared<Forwarder>(std::move(proto), rcv_wnd, limits, std::move(handler));
}

bool Forwarder::HandlePacket(const TransportEndpointID& id, const PacketBufferPtr& pkt) {
  tcp::Segment seg;
  if (!ParsedSegment(*pkt, seg)) return true;  // malformed: dropped, not answered
  auto fn = [this](tcp::PendingRequest r) {
    auto req = std::make_shared<ForwarderRequest>(proto_, std::move(r), rcv_wnd_);
    // The task gets its own copy of the handler, so it does not depend on the forwarder living on.
    Handler h = handler_;
    // The handler gets the only reference, so dropping it refuses at once:
    // an attempt whose task cannot start is reset, and the process goes on.
    (void)runtime::TryGo([h = std::move(h), req = std::move(req)]() mutable { h(std::move(req)); },
                         runtime::TaskOptions{"tcp-forward", runtime::kSmallStack});
  };
  // The client comes first, as the sender of the segment: RemoteAddress is the packet's source and
  // LocalAddress its destination.
  return proto_->Core().Forward(ToCore(id.RemoteAddress), ToCore(id.LocalAddress), seg, limits_, fn);
}

void Forwarder::Install(Stack& stack, std::shared_ptr<Forwarder> forwarder) {
  stack.SetTransportProtocolHandler(kProtocolNumber, [f = std::move(forwarder)](const TransportEndpointID& id,
                                                                               const PacketBufferPtr& pkt) {
    return f->HandlePacket(id, pkt);
  });
}

}  // namespace velkor::tun::stack::tcpadapter
