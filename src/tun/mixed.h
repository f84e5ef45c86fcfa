// The mixed stack: TCP and ICMP the way the system stack handles them, UDP
// through a userspace stack over an in-memory link endpoint with the UDP
// forwarder. A device loop reads the TUN device and sorts packets; an
// output loop writes what the userspace stack sends back to the device.
#pragma once

#include <memory>
#include <span>

#include "tun/stack/channel_endpoint.h"
#include "tun/system.h"
#include "tun/udp_forwarder.h"

namespace velkor::tun {

class Mixed final : public Stack, public std::enable_shared_from_this<Mixed> {
 public:
  static Result<std::shared_ptr<Stack>> NewMixed(StackSettings settings);
  // Over a system stack already built.
  static std::shared_ptr<Mixed> Over(std::shared_ptr<System> system);

  Error Start() override;
  // Nothing before Start. After it: detaches and closes the userspace
  // stack, then closes the system stack (its listeners and firewall rule).
  // The loops end with the device and the context.
  Error Close() override;

  // One packet read from the device; true: write it (as rewritten) back.
  bool ProcessPacket(std::span<uint8_t> packet);

  System& SystemStack() { return *system_; }
  std::shared_ptr<stack::Stack> UserspaceStack() const { return stack_; }

 private:
  explicit Mixed(std::shared_ptr<System> system) : system_(std::move(system)) {}
  Result<bool> ProcessIPv4(std::span<uint8_t> packet);
  Result<bool> ProcessIPv6(std::span<uint8_t> packet);
  void Inject(stack::NetworkProtocolNumber protocol, std::span<const uint8_t> packet);
  void TunLoop();
  void PacketLoop();

  std::shared_ptr<System> system_;
  std::shared_ptr<stack::Stack> stack_;
  std::shared_ptr<stack::ChannelEndpoint> endpoint_;
};

inline Result<std::shared_ptr<Stack>> NewMixed(StackSettings settings) { return Mixed::NewMixed(std::move(settings)); }

}  // namespace velkor::tun
