// The TUN device's options record, with the gateways and route ranges the
// device derives from it and the device-name rule.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/exceptions/error.h"
#include "common/netip/addr.h"

namespace velkor::tun::monitor {
class DefaultInterfaceMonitor;
}  // namespace velkor::tun::monitor

namespace velkor::tun::options {

namespace netip = common::netip;

// A span of user ids, both ends included.
struct UIDRange {
  uint32_t Start = 0;
  uint32_t End = 0;
  bool operator==(const UIDRange&) const = default;
};

struct Options {
  std::string Name;
  std::vector<netip::Prefix> Inet4Address;
  std::vector<netip::Prefix> Inet6Address;
  uint32_t MTU = 0;
  bool GSO = false;
  bool AutoRoute = false;
  bool InterfaceScope = false;
  std::optional<netip::Addr> Inet4Gateway;
  std::optional<netip::Addr> Inet6Gateway;
  std::vector<netip::Addr> DNSServers;
  // Loopback addresses the stacks turn back to the host itself.
  std::vector<netip::Addr> Inet4LoopbackAddress;
  std::vector<netip::Addr> Inet6LoopbackAddress;
  bool StrictRoute = false;
  std::vector<netip::Prefix> Inet4RouteAddress;
  std::vector<netip::Prefix> Inet6RouteAddress;
  std::vector<netip::Prefix> Inet4RouteExcludeAddress;
  std::vector<netip::Prefix> Inet6RouteExcludeAddress;
  bool EXP_DisableDNSHijack = false;
  // Told the device's own name when the device starts; must be present then.
  std::shared_ptr<monitor::DefaultInterfaceMonitor> InterfaceMonitor;
  // An existing device's descriptor on other platforms; our device refuses
  // any non-zero value.
  int FileDescriptor = 0;
  // Policy-routing and per-application selections of other platforms: kept
  // with the options, the device here does not act on them.
  int IPRoute2TableIndex = 0;
  int IPRoute2RuleIndex = 0;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<UIDRange> IncludeUID;
  std::vector<UIDRange> ExcludeUID;
  std::vector<int> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;

  netip::Addr Inet4GatewayAddr() const;
  netip::Addr Inet6GatewayAddr() const;
  // The prefixes to route through the device: IPv4 ones, then IPv6 ones.
  // The flag is unused here.
  Result<std::vector<netip::Prefix>> BuildAutoRouteRanges(bool underNetworkExtension) const;
};

// Whether the address count steps after the prefix's own address still lies
// inside the prefix.
bool HasNextAddress(const netip::Prefix& prefix, uint64_t count);

// The base ("tun" when empty) followed by one more than the highest index
// an existing interface of that base carries; the base alone when the
// interfaces cannot be listed.
std::string CalculateInterfaceName(std::string base);
// The same over a given list of names.
std::string CalculateInterfaceNameFrom(std::string base, const std::vector<std::string>& names);

// The fewest prefixes, in ascending order, that cover the addresses of base
// outside exclude (one family).
Result<std::vector<netip::Prefix>> ExcludePrefixes(const std::vector<netip::Prefix>& base,
                                                   const std::vector<netip::Prefix>& exclude);

}  // namespace velkor::tun::options
