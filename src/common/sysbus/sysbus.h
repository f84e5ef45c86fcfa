// The host's services on the system bus (D-Bus): the caching resolver
// (systemd-resolved) and the login manager's sleep notices (logind). The
// bus address is $DBUS_SYSTEM_BUS_ADDRESS when set, else the system's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/exceptions/error.h"

namespace velkor::common::sysbus {

// True when the resolver owns its name on the bus: without it the host has
// no resolver cache and no per-link DNS to configure.
bool ResolverRunning();

// Drops the resolver's caches.
Error FlushResolverCaches();

struct LinkServer {
  int family;                     // AF_INET or AF_INET6
  std::vector<uint8_t> address;   // 4 or 16 bytes
};
struct LinkDomain {
  std::string name;
  bool routing_only;  // "~name": used to pick the link, not appended to names
};
// Sets the link's DNS servers and domains (each call replaces the link's
// whole list).
Error SetLinkDNS(int ifindex, const std::vector<LinkServer>& servers);
Error SetLinkDomains(int ifindex, const std::vector<LinkDomain>& domains);
// Forgets everything set on the link.
Error RevertLink(int ifindex);

// Calls the handler with true just before the system sleeps and false once
// it has resumed, on a thread of its own, until the watch is destroyed.
class SleepWatch {
 public:
  virtual ~SleepWatch() = default;
};
Result<std::unique_ptr<SleepWatch>> WatchSleep(std::function<void(bool sleeping)> handler);

}  // namespace velkor::common::sysbus
