// Small shared functions about networks and addresses.
#pragma once

#include <string>
#include <string_view>

#include "common/exceptions/error.h"
#include "common/netip/addr.h"

namespace velkor::common::network {

// "tcp4"/"tcp6" -> "tcp", "udp*" -> "udp", "ip*" -> "ip"; others unchanged.
std::string_view NetworkName(std::string_view network);

// False for private, loopback, multicast, link-local unicast,
// interface-local multicast and unspecified addresses; true otherwise (also
// for the absent address).
bool IsPublicAddr(const netip::Addr& addr);
// Loopback, multicast and interface-local multicast.
bool IsVirtual(const netip::Addr& addr);

// "unknown network": dialers extend it with the network name they refuse.
const Error& ErrUnknownNetwork();

}  // namespace velkor::common::network
