// What the packet stacks, their devices and their users share: the stack
// and handler contracts, the settings a stack is built from, the shared
// error values and the address helpers.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/control/finder.h"
#include "common/exceptions/error.h"
#include "common/logger/logger.h"
#include "common/metadata/addr.h"
#include "common/netip/addr.h"
#include "common/network/dialer.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "tun/options/options.h"
#include "tun/tun.h"

namespace velkor::tun {

using common::metadata::Socksaddr;

// Built by its constructor, started once and closed once.
class Stack {
 public:
  virtual ~Stack() = default;
  virtual Error Close() = 0;
  virtual Error Start() = 0;
};

// Receives what a stack accepts. NewConnectionEx and NewPacketConnectionEx
// run on a task of their own per connection or flow; the handler owns what
// it is given and closes it.
class Handler : public common::network::TCPConnectionHandlerEx, public common::network::UDPConnectionHandlerEx {
 public:
  // Asked before a TCP connection is accepted or a UDP flow made (network
  // "tcp" or "udp"). No error admits; ErrDropByRule, or an error wrapping
  // it, drops in silence; any other error is answered with a reset or a
  // port-unreachable.
  virtual Error PrepareConnection(std::string_view network, const Socksaddr& source,
                                  const Socksaddr& destination) = 0;
};

// Sees the IP packets between the device and the userspace stack: what a
// program sent, before the stack takes it, and what the stack sends toward
// a program, which the tap may refuse. head holds the packet from its IP
// header on (at least its headers); size is the whole packet's length.
// Called on the stack's and the device's tasks, concurrently.
class PacketTap {
 public:
  virtual ~PacketTap() = default;
  virtual void FromDevice(std::span<const uint8_t> head, size_t size) = 0;
  // False drops the packet, as a lossy link would.
  virtual bool ToDevice(std::span<const uint8_t> head, size_t size) = 0;
};

struct StackSettings {
  // Parent of every task and connection the stack makes.
  runtime::Context Context;
  std::shared_ptr<Tun> Device;
  options::Options DeviceOptions;
  // Idle lifetime of a UDP flow.
  runtime::Duration UDPTimeout = std::chrono::seconds(10);
  // System stack: idle lifetime of a NAT session whose handshake has not
  // completed (its port goes back sooner than an open session's).
  runtime::Duration TCPHandshakeTimeout = std::chrono::seconds(60);
  // Userspace stack: connection attempts waiting for their outbound dial,
  // in all and per client address. When either is reached, the oldest
  // pending attempt (of that address) is given up for the new one. Each
  // attempt holds a task and an outbound connection until its client
  // completes the handshake, which a forged SYN never does: the bound is
  // what a flood of them costs.
  size_t TCPPendingLimit = 256;
  size_t TCPPendingPerSource = 128;
  std::shared_ptr<tun::Handler> Handler;
  std::shared_ptr<common::logger::Logger> Logger;
  bool BindForwarderToInterface = false;
  bool IncludeAllNetworks = false;
  std::shared_ptr<common::control::InterfaceFinder> InterfaceFinder;
  // The clock of the stacks' timers and flows; the system clock when null.
  runtime::Clock* Clock = nullptr;
  // The userspace stack shows it every packet it takes from and gives to
  // the device (the other stacks ignore it); may be null.
  std::shared_ptr<PacketTap> Tap;
};

// "drop connections by rule": a handler's answer for a silent drop.
const Error& ErrDropByRule();
// "no route to internet"
const Error& ErrNoInternetRoute();
// The system and mixed stacks cannot run with include-all-networks.
const Error& ErrStackUnavailable();

// Whether err is or wraps ErrDropByRule.
bool IsDropByRule(const Error& err);

// The IPv4 broadcast address of the first prefix; the invalid address for
// an empty list.
common::netip::Addr BroadcastAddr(const std::vector<common::netip::Prefix>& inet4);

// Builds the stack of the given name ("userspace", "mixed", "system", or
// empty for the platform's choice); nothing is started.
Result<std::shared_ptr<Stack>> NewStack(std::string_view name, StackSettings settings);

}  // namespace velkor::tun
