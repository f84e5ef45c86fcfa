// The device kinds a transport endpoint runs the WireGuard device over, and
// the rule that picks one. A Device is the TUN side the WireGuard device
// reads and writes, plus what the endpoint asks of it: Start, SetDevice,
// and dials into the tunnel.
//  - stack device (stack_device.cpp): the tunnel's packets stay in the
//    process, on a userspace TCP/IP stack whose forwarders hand connections
//    from peers to the Handler;
//  - system device (system_device.cpp): a TUN adapter of our TUN layer; the
//    operating system carries the traffic, dials go through a dialer bound
//    to the interface;
//  - system-stack device: the system device plus a stack for packets that
//    are not addressed to the tunnel's own addresses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/logger/logger.h"
#include "common/netip/addr.h"
#include "common/network/dialer.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "transport/wireguard/conn.h"
#include "tun/tun_stack.h"

namespace velkor::tun::monitor {
class DefaultInterfaceMonitor;
}

namespace velkor::transport::wireguard {

class WireGuardDevice;

struct DeviceOptions {
  runtime::Context Context;
  std::shared_ptr<common::logger::Logger> Logger;
  bool System = false;
  std::shared_ptr<tun::Handler> Handler;  // may be absent
  runtime::Duration UDPTimeout = std::chrono::seconds(10);
  // A dialer bound to the named system interface (system kinds only).
  std::function<std::shared_ptr<common::network::Dialer>(const std::string& name)> CreateDialer;
  std::string Name;
  uint32_t MTU = 1408;
  std::vector<common::netip::Prefix> Address;
  std::vector<common::netip::Prefix> AllowedAddress;
  // From the engine's network manager (system kinds only).
  std::shared_ptr<tun::monitor::DefaultInterfaceMonitor> InterfaceMonitor;
  runtime::Clock* Clock = nullptr;
};

class Device : public TunDevice {
 public:
  // Makes the device ready and queues one up event.
  virtual Error Start() = 0;
  virtual void SetDevice(std::shared_ptr<WireGuardDevice> device) = 0;
  virtual Result<std::shared_ptr<common::network::Conn>> DialContext(const runtime::Context& ctx,
                                                                      std::string_view network,
                                                                      const common::metadata::Socksaddr& dst) = 0;
  virtual Result<std::shared_ptr<common::network::DatagramConn>> ListenPacket(
      const runtime::Context& ctx, const common::metadata::Socksaddr& dst) = 0;
};

// System and a Handler: the system-stack device; System alone: the system
// device; otherwise the stack device.
Result<std::shared_ptr<Device>> NewDevice(DeviceOptions options);
Result<std::shared_ptr<Device>> NewStackDevice(DeviceOptions options);
std::shared_ptr<Device> NewSystemDevice(DeviceOptions options);
Result<std::shared_ptr<Device>> NewSystemStackDevice(DeviceOptions options);

// The stack-side decision of the system-stack device for one packet from a
// peer: true when its destination is one of the tunnel's own addresses (the
// packet goes to the system); packets shorter than their IP header, or of
// another version, are not.
bool IsLocalDestination(std::span<const uint8_t> packet, const std::vector<common::netip::Prefix>& address);

}  // namespace velkor::transport::wireguard
