// Typed access to one interface's addresses, routes and settings, the system
// route table and adapter list, and change notifications, in the Windows IP
// Helper shapes (records in types.h, errors carrying Windows codes).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tun/internal/winipcfg/system.h"
#include "tun/internal/winipcfg/types.h"

namespace velkor::tun::internal::winipcfg {

// A copy of every row of the system route table of the family.
Result<std::vector<MibIPforwardRow2>> GetIPForwardTable2(AddressFamily family);

// The adapter chain; the records live in one buffer owned by the list.
struct AdapterAddressesList {
  std::unique_ptr<uint64_t[]> buffer;
  std::vector<IPAdapterAddresses*> adapters;  // in chain order
};
Result<AdapterAddressesList> GetAdaptersAddresses(uint32_t family, uint32_t flags);

// The Linux system: rtnetlink for links, addresses, routes and notices;
// sysctls for the per-family interface settings; a side table for what
// Linux lacks (interface metric, automatic-metric, managed/other flags, site
// prefix length); a state file for per-interface DNS settings. Everything
// acts in the calling thread's network namespace.
System& LinuxSystem();

// The interface the system would send to destination by (a route lookup;
// ERROR_NETWORK_UNREACHABLE without a route).
Result<uint32_t> GetBestInterfaceEx(const netip::Addr& destination);
// The interface row of an index at the level (GetIfEntry2Ex).
Result<MibIfRow2> GetIfEntry2Ex(uint32_t level, uint32_t index);

// The sysfs mount the Linux system reads link details below (default
// "/sys"; tests put a tree of their own in its place).
void SetSysfsRoot(std::string path);
std::string SysfsRoot();

// The LUID of the interface with this index in the calling thread's
// namespace (its type read from the link), or ERROR_NOT_FOUND.
Result<LUID> LUIDFromIndex(uint32_t index);

// Where the Linux system keeps per-interface DNS settings (default
// "/run/velkor/interface-dns"), and the directory it reports as the system
// directory (default "/usr/lib/velkor/system").
void SetDNSStatePath(std::string path);
std::string DNSStatePath();
void SetSystemDirectory(std::string path);

// The host's resolver configuration (resolv.conf: nameserver, domain,
// search, options). The Linux adapter list gives its servers to the
// interface of the default route when the DNS state names none for it; the
// path (default "/etc/resolv.conf") is a setting for tests.
struct ResolvConf {
  std::vector<netip::Addr> servers;  // zones dropped
  std::vector<std::string> search;   // "domain" is a one-entry list; the last line wins
  std::vector<std::string> options;  // words of every "options" line, in order
};
ResolvConf ParseResolvConf(std::string_view text);
Result<ResolvConf> ReadResolvConf(const std::string& path);
void SetResolvConfPath(std::string path);
std::string ResolvConfPath();

// The stable GUID of an interface name.
GUID GUIDFromName(std::string_view name);

// Change notifications (notify.cpp). The subscriber's function runs on a
// task of its own for every notification; Unregister waits for running
// invocations and cancels the system registration with the last subscriber.
struct InterfaceChangeCallback;
struct RouteChangeCallback;
using InterfaceChangeFunc = std::function<void(MibNotificationType, const MibIPInterfaceRow&)>;
using RouteChangeFunc = std::function<void(MibNotificationType, const MibIPforwardRow2&)>;
Result<std::shared_ptr<InterfaceChangeCallback>> RegisterInterfaceChangeCallback(InterfaceChangeFunc cb);
Result<std::shared_ptr<RouteChangeCallback>> RegisterRouteChangeCallback(RouteChangeFunc cb);
Error Unregister(const std::shared_ptr<InterfaceChangeCallback>& cb);
Error Unregister(const std::shared_ptr<RouteChangeCallback>& cb);

}  // namespace velkor::tun::internal::winipcfg
