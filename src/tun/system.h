// The system stack's side that the mixed stack runs on: TCP rewritten in
// place toward the host's own TCP listeners through its TCP NAT, ICMP echo
// answered in place. SystemStack (system_stack.h) is the real one.
#pragma once

#include <memory>
#include <span>

#include "tun/tun_stack.h"

namespace velkor::tun {

class System : public Stack {
 public:
  // The start step without the packet loop: firewall rule, TCP listeners
  // and their accept loops, TCP NAT, UDP NAT.
  virtual Error StartStep() = 0;
  // Closes the IPv4 and IPv6 TCP listeners together.
  virtual Error CloseListeners() = 0;

  // TCP of one whole packet, rewritten in place; true: write it back.
  virtual Result<bool> ProcessIPv4TCP(std::span<uint8_t> packet) = 0;
  virtual Result<bool> ProcessIPv6TCP(std::span<uint8_t> packet) = 0;
  // ICMP (echo answered in place) of one whole packet; it is written back.
  virtual Error ProcessIPv4ICMP(std::span<uint8_t> packet) = 0;
  virtual Error ProcessIPv6ICMP(std::span<uint8_t> packet) = 0;

  virtual const runtime::Context& Context() const = 0;
  virtual std::shared_ptr<Tun> Device() const = 0;
  virtual std::shared_ptr<Handler> GetHandler() const = 0;
  virtual runtime::Duration UDPTimeout() const = 0;
  virtual uint32_t MTU() const = 0;
  virtual common::netip::Addr BroadcastAddress() const = 0;
  virtual common::logger::Logger* Log() const = 0;
  virtual runtime::Clock* Clock() const { return nullptr; }
};

Result<std::shared_ptr<System>> NewSystem(StackSettings settings);

}  // namespace velkor::tun
