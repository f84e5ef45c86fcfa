// rtnetlink reads and their conversion into the Windows rows (Linux system).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tun/internal/winipcfg/netlink.h"
#include "tun/internal/winipcfg/types.h"

namespace velkor::tun::internal::winipcfg::rtnl {

struct Link {
  uint32_t index = 0;
  std::string name;
  uint16_t arpType = 0;
  uint32_t flags = 0;
  uint32_t mtu = 0;
  uint8_t operState = 0;
  std::vector<uint8_t> hwaddr;
  std::string alias;  // IFLA_IFALIAS, as "ip link set dev X alias" sets it
  uint64_t rxBytes = 0, txBytes = 0, rxPackets = 0, txPackets = 0, rxDropped = 0, txDropped = 0,
           rxErrors = 0, txErrors = 0;

  IfType Type() const;
  IfOperStatus OperStatus() const;
  LUID Luid() const { return LUID::FromIndex(index, Type()); }
};

// errno-valued (ENODEV when the link is missing).
int GetLink(uint32_t index, Link* out);
int ListLinks(std::vector<Link>* out);
bool ParseLink(const nlmsghdr* nlh, Link* out);

// An address message as a row; false for messages of no interest.
bool ParseAddress(const nlmsghdr* nlh, const std::map<uint32_t, Link>& links, MibUnicastIPAddressRow* row);
// A route message of the main table as a row; false for other routes.
bool ParseRoute(const nlmsghdr* nlh, const std::map<uint32_t, Link>& links, MibIPforwardRow2* row);

// The gateway of a default route row (link-local IPv6 gateways carry the
// interface index as zone); invalid for other routes and on-link defaults.
netip::Addr DefaultGateway(const MibIPforwardRow2& row);

// The answer to a route lookup (RTM_GETROUTE for one address): the output
// interface; false for other messages or an answer without one.
bool ParseRouteLookup(const nlmsghdr* nlh, uint32_t* oif);
// Asks the kernel which interface it would send to dst by (errno-valued,
// ENETUNREACH without a route). Nothing is sent.
int LookupRoute(const netip::Addr& dst, uint32_t* oif);

// What sysfs tells of one link (root/class/net/NAME).
struct SysfsLink {
  bool present = false;      // the directory exists
  int64_t ifindex = -1;      // "ifindex"; -1 when unreadable
  int64_t arpType = -1;      // "type"; -1 when unreadable
  bool wireless = false;     // "wireless" or "phy80211", or DEVTYPE=wlan
  bool wwan = false;         // DEVTYPE=wwan
  bool hardware = false;     // a "device" link: a bus device backs it
  int64_t speedMbps = -1;    // "speed"; -1 when unknown
  std::string alias;         // "ifalias", trailing newline dropped
};
SysfsLink ReadSysfsLink(const std::string& root, const std::string& name);
// The IANA type of a link from its ARP type and sysfs marks.
IfType IfTypeOf(uint32_t arpType, bool wireless, bool wwan);

int DumpAddresses(AddressFamily family, std::vector<MibUnicastIPAddressRow>* out);
int DumpRoutes(AddressFamily family, std::vector<MibIPforwardRow2>* out);

std::map<uint32_t, Link> LinkMap();
uint8_t LinuxFamily(AddressFamily family);

// A Windows code for an errno.
uint32_t WinCode(int err);

}  // namespace velkor::tun::internal::winipcfg::rtnl
