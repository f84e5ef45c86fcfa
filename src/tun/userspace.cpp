/*
 * Assembles the userspace stack for a TUN device and takes it down again. NewUserspace only checks
 * the device and stores the settings; Start chains the device endpoint, the link filter, the stack
 * and the two forwarders, so that packets flow through them in that order to the handler.
 */
#include "tun/userspace.h"

#include "common/exceptions/exceptions.h"
#include "tun/userspace_stack.h"

namespace velkor::tun {

Result<std::shared_ptr<Stack>> Userspace::NewUserspace(StackSettings settings) {
  // The cast also yields null for a null Device. The raw pointer stays valid because tun_ takes
  // over ownership of the same object below.
  auto* ut = dynamic_cast<UserspaceTun*>(settings.Device.get());
  if (ut == nullptr) return common::exceptions::New("userspace stack is unsupported on current platform");
  std::shared_ptr<Userspace> u(new Userspace());
  u->ctx_ = std::move(settings.Context);
  u->tun_ = std::move(settings.Device);
  u->userspace_tun_ = ut;
  u->inet4LoopbackAddress_ = settings.DeviceOptions.Inet4LoopbackAddress;
  u->inet6LoopbackAddress_ = settings.DeviceOptions.Inet6LoopbackAddress;
  u->udpTimeout_ = settings.UDPTimeout;
  u->pendingLimit_ = settings.TCPPendingLimit;
  u->pendingPerSource_ = settings.TCPPendingPerSource;
  u->broadcastAddr_ = BroadcastAddr(settings.DeviceOptions.Inet4Address);
  u->handler_ = std::move(settings.Handler);
  u->logger_ = std::move(settings.Logger);
  u->clock_ = settings.Clock;
  u->tap_ = std::move(settings.Tap);
  return std::shared_ptr<Stack>(std::move(u));
}

Error Userspace::Start() {
  auto ep = userspace_tun_->NewEndpoint();
  if (!ep.Ok()) return ep.Err();
  auto filter = std::make_shared<LinkEndpointFilter>(ep.Value(), broadcastAddr_, tun_, tap_);
  auto s = NewUserspaceStack(filter, clock_);
  if (!s.Ok()) return s.Err();
  auto tcp = TCPForwarder::NewTCPForwarderWithLoopback(ctx_, s.Value(), handler_, inet4LoopbackAddress_,
                                                       inet6LoopbackAddress_, tun_,
                                                       stack::tcp::RequestLimits(pendingLimit_, pendingPerSource_));
  if (tcp) tcp->Install();
  UDPForwarder::NewUDPForwarder(ctx_, s.Value(), handler_, udpTimeout_, clock_, logger_)->Install();
  // Stored only after every step that can fail, so after a failed Start stack_ is still null and
  // Close does nothing.
  stack_ = s.Value();
  endpoint_ = std::move(filter);
  return {};
}

Error Userspace::Close() {
  if (!stack_) return {};
  // Detached first, so that the device stops feeding packets in before the stack is torn down.
  endpoint_->Attach(nullptr);
  stack_->CloseAndAbort();
  return {};
}

}  // namespace velkor::tun
