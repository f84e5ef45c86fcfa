// The "userspace" stack: every TCP connection and UDP flow of the TUN
// device runs through a userspace stack over the device's link endpoint,
// behind the link filter, with both forwarders installed.
#pragma once

#include <memory>
#include <vector>

#include "tun/link_filter.h"
#include "tun/tcp_forwarder.h"
#include "tun/tun_stack.h"
#include "tun/udp_forwarder.h"

namespace velkor::tun {

class Userspace final : public Stack {
 public:
  // Fails with "userspace stack is unsupported on current platform" for a
  // device without a link endpoint. Nothing runs yet.
  static Result<std::shared_ptr<Stack>> NewUserspace(StackSettings settings);

  // Builds the filter, the userspace stack and the forwarders; on failure
  // nothing is kept.
  Error Start() override;
  // Detaches the device's endpoint, closes the stack and aborts what it
  // still holds. The device stays open. Always no error.
  Error Close() override;

  std::shared_ptr<stack::Stack> UserspaceStack() const { return stack_; }

 private:
  Userspace() = default;

  runtime::Context ctx_;
  std::shared_ptr<Tun> tun_;
  UserspaceTun* userspace_tun_ = nullptr;
  std::vector<common::netip::Addr> inet4LoopbackAddress_;
  std::vector<common::netip::Addr> inet6LoopbackAddress_;
  runtime::Duration udpTimeout_{};
  size_t pendingLimit_ = stack::tcp::kMaxInFlight;
  size_t pendingPerSource_ = stack::tcp::kMaxInFlightPerSource;
  common::netip::Addr broadcastAddr_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<common::logger::Logger> logger_;
  runtime::Clock* clock_ = nullptr;
  std::shared_ptr<PacketTap> tap_;
  std::shared_ptr<stack::Stack> stack_;
  std::shared_ptr<LinkEndpointFilter> endpoint_;
};

inline Result<std::shared_ptr<Stack>> NewUserspace(StackSettings settings) {
  return Userspace::NewUserspace(std::move(settings));
}

}  // namespace velkor::tun
