// The userspace TCP/IP stack every owner gets (the TUN device, a filtered
// adapter, a WireGuard device): one fixed set of settings over one link
// endpoint. It installs no transport handlers; owners install the TCP and
// UDP forwarders themselves.
#pragma once

#include <memory>

#include "common/exceptions/error.h"
#include "runtime/clock.h"
#include "tun/stack/link_endpoint.h"
#include "tun/stack/stack.h"

namespace velkor::tun {

inline constexpr stack::NICID kDefaultNIC = 1;

// IPv4, IPv6, TCP, UDP, ICMPv4 and ICMPv6; NIC 1 over endpoint (which starts
// its delivery); routes 0.0.0.0/0 then ::/0 to NIC 1; spoofing and
// promiscuous mode; SACK and receive-buffer moderation on, RACK off;
// receive buffers 4 KiB / 1 MiB / 8 MiB, send buffers 4 KiB / 1 MiB / 6 MiB.
// On failure nothing is kept. clock: the system clock when null.
Result<std::shared_ptr<stack::Stack>> NewUserspaceStack(std::shared_ptr<stack::LinkEndpoint> endpoint,
                                                        runtime::Clock* clock = nullptr);

}  // namespace velkor::tun
