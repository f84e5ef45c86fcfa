// The addresses of this host's own interfaces, kept current: one thread
// waits on a netlink socket subscribed to address changes and reads them
// all again after each batch, so an address added later is known within a
// notice's delay. Lookups take no lock once a thread holds the current list.
//
// The watch runs in the network namespace of the thread that first asks
// (the engine asks at construction, WatchHostAddresses).
#pragma once

#include <vector>

#include "common/netip/addr.h"

namespace velkor::listener {

// Starts the watch when it is not running yet.
void WatchHostAddresses();
// Whether a (unmapped, zone ignored) is an address of one of this host's
// interfaces, loopback ones included.
bool IsHostAddress(const common::netip::Addr& a);
// The current list (for tests and logs).
std::vector<common::netip::Addr> HostAddresses();

}  // namespace velkor::listener
