/*
 * Turns rtnetlink messages and sysfs entries into link records and Windows-style rows. The request
 * functions open a socket per call, send one request and hand the replies to a Parse function,
 * which returns false for a message that yields no record. Address and route dumps take a link map
 * first, because a row's LUID includes the link type while the messages carry only an index.
 * Functions returning int give 0 or an errno, which WinCode translates for callers that speak
 * Windows codes. No state is kept between calls.
 */
#include "tun/internal/winipcfg/linux_rtnl.h"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <sys/socket.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/winerror/winerror.h"

namespace velkor::tun::internal::winipcfg::rtnl {

namespace winerror = common::winerror;

// Mobile broadband is tested first because it overrides whatever ARP type the device reports. The
// wireless mark counts only for ARPHRD_ETHER, since Wi-Fi links report that type as well; a PPP
// link stays PPP even with the mark set.
IfType IfTypeOf(uint32_t arpType, bool wireless, bool wwan) {
  if (wwan) return IfTypeWWANPP;
  switch (arpType) {
    case ARPHRD_LOOPBACK: return IfTypeSoftwareLoopback;
    case ARPHRD_NONE: return IfTypePropVirtual;  // TUN and WireGuard devices
    case ARPHRD_ETHER: return wireless ? IfTypeIEEE80211 : IfTypeEthernetCSMACD;
    case ARPHRD_PPP: return IfTypePPP;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE: return IfTypeTunnel;
    default: return IfTypeOther;
  }
}

// The LUID's type stays the plain one: sysfs may not show this namespace.
IfType Link::Type() const { return IfTypeOf(arpType, false, false); }

namespace {

// An empty file still returns true with *out empty, because reaching the end sets eofbit and
// failbit but not badbit. That is why ReadNumber tests for an empty line itself.
bool ReadFirstLine(const std::string& path, std::string* out) {
  std::ifstream f(path);
  if (!f) return false;
  std::getline(f, *out);
  return !f.bad();
}

// Leaves *out untouched on failure, so callers keep their defaults. Text after the digits is
// ignored: "1500 x" would give 1500.
bool ReadNumber(const std::string& path, int64_t* out) {
  std::string line;
  if (!ReadFirstLine(path, &line) || line.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so a stale value would look
  // like a failure below.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(line.c_str(), &end, 10);
  // An end pointer still at the start means that no digit was read.
  if (errno != 0 || end == line.c_str()) return false;
  *out = v;
  return true;
}

}  // namespace

// Returns a record with present false when the name or directory is unusable. Past that point each
// attribute is optional: one that cannot be read keeps its default and does not stop the rest.
SysfsLink ReadSysfsLink(const std::string& root, const std::string& name) {
  SysfsLink l;
  // Kernel link names never hold these; a name that does is no link of ours.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return l;
  std::string dir = root + "/class/net/" + name + "/";
  struct stat st;
  // Entries under class/net are symlinks to device directories. stat follows them, so the
  // directory test applies to the target.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return l;
  l.present = true;
  int64_t v;
  if (ReadNumber(dir + "ifindex", &v)) l.ifindex = v;
  if (ReadNumber(dir + "type", &v)) l.arpType = v;
  // A link that is down reads EINVAL; full duplex links report -1.
  if (ReadNumber(dir + "speed", &v) && v > 0) l.speedMbps = v;
  // lstat asks only whether the "device" link itself exists; its target does not matter.
  l.hardware = ::lstat((dir + "device").c_str(), &st) == 0;
  l.wireless = ::stat((dir + "wireless").c_str(), &st) == 0 || ::stat((dir + "phy80211").c_str(), &st) == 0;
  std::ifstream uevent(dir + "uevent");
  // The uevent file holds one KEY=value per line. Testing the stream first lets a missing file
  // skip the loop, leaving the marks found above as they are.
  for (std::string line; uevent && std::getline(uevent, line);) {
    if (line == "DEVTYPE=wlan") l.wireless = true;
    if (line == "DEVTYPE=wwan") l.wwan = true;
  }
  std::string alias;
  if (ReadFirstLine(dir + "ifalias", &alias)) l.alias = alias;
  return l;
}

// Translates the kernel's operational state, falling back to the interface flags for
// IF_OPER_UNKNOWN and other values without a case. A TUN device in the unknown state with IFF_UP
// and IFF_RUNNING set is Up; with either flag missing it is Down.
IfOperStatus Link::OperStatus() const {
  switch (operState) {
    case IF_OPER_UP: return IfOperStatusUp;
    case IF_OPER_DOWN: return IfOperStatusDown;
    case IF_OPER_LOWERLAYERDOWN: return IfOperStatusLowerLayerDown;
    case IF_OPER_TESTING: return IfOperStatusTesting;
    case IF_OPER_DORMANT: return IfOperStatusDormant;
    case IF_OPER_NOTPRESENT: return IfOperStatusNotPresent;
    default:
      // Loopback and TUN devices report no state of their own.
      return (flags & IFF_UP) && (flags & IFF_RUNNING) ? IfOperStatusUp : IfOperStatusDown;
  }
}

// Several errnos share one code, so the mapping cannot be reversed. Zero maps to zero, which lets
// callers pass a request's result straight through without testing it first.
uint32_t WinCode(int err) {
  switch (err) {
    case 0: return 0;
    case ENODEV:
    case ENOENT:
    case ESRCH:
    case EADDRNOTAVAIL:
    case ENXIO: return winerror::kErrorNotFound;
    case EEXIST: return winerror::kErrorObjectAlreadyExists;
    case EPERM:
    case EACCES: return winerror::kErrorAccessDenied;
    case EINVAL:
    case ERANGE:
    case EAFNOSUPPORT: return winerror::kErrorInvalidParameter;
    case ENETUNREACH: return winerror::kErrorNetworkUnreachable;
    case EOPNOTSUPP: return winerror::kErrorNotSupported;
    default: return winerror::kErrorGenFailure;
  }
}

// AF_UNSPEC in a dump request asks the kernel for every family; ParseAddress and ParseRoute then
// keep just IPv4 and IPv6.
uint8_t LinuxFamily(AddressFamily family) {
  if (family == AFInet) return AF_INET;
  if (family == AFInet6) return AF_INET6;
  return AF_UNSPEC;
}

// *out is reset only after the type and length checks, so a rejected message leaves an earlier
// result intact. GetLink depends on this when more than one message arrives. Attributes the
// message lacks keep the defaults of Link.
bool ParseLink(const nlmsghdr* nlh, Link* out) {
  if (nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK) return false;
  // The length must cover the fixed header before the payload is read as an ifinfomsg.
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) return false;
  auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  *out = Link{};
  out->index = static_cast<uint32_t>(ifi->ifi_index);
  out->arpType = ifi->ifi_type;
  out->flags = ifi->ifi_flags;
  mnl_attr_parse(
      nlh, sizeof(ifinfomsg),
      [](const nlattr* attr, void* data) -> int {
        // libmnl takes a plain function pointer, so the lambda cannot capture; the Link comes in
        // through the data pointer instead.
        auto* l = static_cast<Link*>(data);
        uint16_t len = mnl_attr_get_payload_len(attr);
        switch (mnl_attr_get_type(attr)) {
          case IFLA_IFNAME:
            // The payload may include a terminating NUL. strnlen drops it and stops at the
            // payload's end if there is none: "eth0" sent as 5 bytes becomes 4 characters.
            if (len > 0) l->name.assign(mnl_attr_get_str(attr), strnlen(mnl_attr_get_str(attr), len));
            break;
          case IFLA_MTU:
            // The libmnl getters do not check the size themselves, so each fixed-size attribute is
            // measured before it is read.
            if (len >= 4) l->mtu = mnl_attr_get_u32(attr);
            break;
          case IFLA_IFALIAS:
            if (len > 0) l->alias.assign(mnl_attr_get_str(attr), strnlen(mnl_attr_get_str(attr), len));
            break;
          case IFLA_OPERSTATE:
            if (len >= 1) l->operState = mnl_attr_get_u8(attr);
            break;
          case IFLA_ADDRESS: {
            auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
            l->hwaddr.assign(p, p + len);
            break;
          }
          case IFLA_STATS64:
            // Netlink aligns attributes to 4 bytes, while these counters are 64 bits wide, so the
            // block is copied out instead of being read in place. A longer payload is accepted and
            // its tail ignored.
            if (len >= sizeof(rtnl_link_stats64)) {
              rtnl_link_stats64 s;
              std::memcpy(&s, mnl_attr_get_payload(attr), sizeof s);
              l->rxBytes = s.rx_bytes;
              l->txBytes = s.tx_bytes;
              l->rxPackets = s.rx_packets;
              l->txPackets = s.tx_packets;
              l->rxDropped = s.rx_dropped;
              l->txDropped = s.tx_dropped;
              l->rxErrors = s.rx_errors;
              l->txErrors = s.tx_errors;
            }
            break;
        }
        return MNL_CB_OK;
      },
      out);
  return true;
}

// Asks for one link by index. A request that succeeds without delivering a link message is
// reported as ENODEV, so 0 means that *out was filled.
int GetLink(uint32_t index, Link* out) {
  netlink::Socket s;
  if (int err = s.Open()) return err;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = netlink::NewRequest(buf, RTM_GETLINK, NLM_F_ACK, sizeof(ifinfomsg));
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  ifi->ifi_index = static_cast<int>(index);
  bool found = false;
  // ParseLink stands before the || so that it runs for each message, and a later message that is
  // no link cannot turn found back to false.
  int err = s.Run(nlh, [&](const nlmsghdr* m) { found = ParseLink(m, out) || found; });
  if (err) return err;
  return found ? 0 : ENODEV;
}

// Appends to *out without clearing it. Messages that are not links are skipped.
int ListLinks(std::vector<Link>* out) {
  netlink::Socket s;
  if (int err = s.Open()) return err;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = netlink::NewRequest(buf, RTM_GETLINK, NLM_F_DUMP, sizeof(ifinfomsg));
  return s.Run(nlh, [&](const nlmsghdr* m) {
    Link l;
    if (ParseLink(m, &l)) out->push_back(std::move(l));
  });
}

// A failed listing is not reported: the map then holds just the links received, possibly none.
// Rows built from it still come out, but LuidOf gives the absent links the type IfTypeOther.
std::map<uint32_t, Link> LinkMap() {
  std::vector<Link> list;
  (void)ListLinks(&list);
  std::map<uint32_t, Link> m;
  for (auto& l : list) m[l.index] = std::move(l);
  return m;
}

namespace {

// The type is part of the LUID, so the same index yields a different LUID when the link is missing
// from the map than when it is present.
LUID LuidOf(uint32_t index, const std::map<uint32_t, Link>& links) {
  auto it = links.find(index);
  return LUID::FromIndex(index, it == links.end() ? IfTypeOther : it->second.Type());
}

// Returns an invalid address when the payload is shorter than the family needs or the family is
// neither IPv4 nor IPv6. Callers treat that like an absent attribute.
netip::Addr AddrFromBytes(uint8_t family, const void* p, size_t len) {
  if (family == AF_INET && len >= 4) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), p, 4);
    return netip::Addr::From4(b);
  }
  if (family == AF_INET6 && len >= 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), p, 16);
    return netip::Addr::From16(b);
  }
  return {};
}

}  // namespace

// Builds a unicast row from a new or deleted address message. *row is written only after the last
// check has passed, so false leaves it unchanged.
bool ParseAddress(const nlmsghdr* nlh, const std::map<uint32_t, Link>& links, MibUnicastIPAddressRow* row) {
  if (nlh->nlmsg_type != RTM_NEWADDR && nlh->nlmsg_type != RTM_DELADDR) return false;
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifaddrmsg))) return false;
  auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return false;
  struct Attrs {
    uint8_t family = 0;
    netip::Addr local, address;
    uint32_t flags = 0;
    bool haveCache = false;
    ifa_cacheinfo cache{};
  } a;
  a.family = ifa->ifa_family;
  // The header has room for 8 flag bits only. IFA_FLAGS, where present, replaces them with the
  // full 32-bit set.
  a.flags = ifa->ifa_flags;
  mnl_attr_parse(
      nlh, sizeof(ifaddrmsg),
      [](const nlattr* attr, void* data) -> int {
        auto* a = static_cast<Attrs*>(data);
        uint16_t len = mnl_attr_get_payload_len(attr);
        switch (mnl_attr_get_type(attr)) {
          case IFA_LOCAL: a->local = AddrFromBytes(a->family, mnl_attr_get_payload(attr), len); break;
          case IFA_ADDRESS: a->address = AddrFromBytes(a->family, mnl_attr_get_payload(attr), len); break;
          case IFA_FLAGS:
            if (len >= 4) a->flags = mnl_attr_get_u32(attr);
            break;
          case IFA_CACHEINFO:
            if (len >= sizeof(ifa_cacheinfo)) {
              std::memcpy(&a->cache, mnl_attr_get_payload(attr), sizeof a->cache);
              a->haveCache = true;
            }
            break;
        }
        return MNL_CB_OK;
      },
      &a);
  // On a point-to-point IPv4 link IFA_ADDRESS is the peer and IFA_LOCAL the interface's own
  // address, so local wins. IPv6 messages often carry IFA_ADDRESS alone.
  netip::Addr addr = a.local.IsValid() ? a.local : a.address;
  if (!addr.IsValid() || ifa->ifa_prefixlen > addr.BitLen()) return false;
  if (ifa->ifa_index > kMaxLUIDIndex) return false;  // no LUID can name it
  *row = MibUnicastIPAddressRow{};
  // A link-local address means nothing without its interface: fe80::1 on index 3 becomes
  // fe80::1%3, and ScopeID below is set to 3 as well.
  if (addr.Is6() && addr.IsLinkLocalUnicast()) addr = addr.WithZone(std::to_string(ifa->ifa_index));
  (void)row->Address.SetAddr(addr);
  row->InterfaceIndex = ifa->ifa_index;
  row->InterfaceLUID = LuidOf(ifa->ifa_index, links);
  // The origins are inferred from the permanent flag alone: a permanent address counts as manual,
  // one with a limited lifetime as autoconfigured.
  bool permanent = a.flags & IFA_F_PERMANENT;
  row->PrefixOrigin_ = permanent ? PrefixOriginManual : PrefixOriginRouterAdvertisement;
  row->SuffixOrigin_ = permanent ? SuffixOriginManual : SuffixOriginLinkLayerAddress;
  // Without cache information the address is taken to last for ever, which 0xFFFFFFFF stands for.
  row->ValidLifetime = a.haveCache ? a.cache.ifa_valid : 0xFFFFFFFF;
  row->PreferredLifetime = a.haveCache ? a.cache.ifa_prefered : 0xFFFFFFFF;
  row->OnLinkPrefixLength = ifa->ifa_prefixlen;
  // The order matters because flags can be set together: an address that failed duplicate
  // detection may still be marked tentative, and must show as Duplicate.
  if (a.flags & IFA_F_DADFAILED) {
    row->DadState_ = DadStateDuplicate;
  } else if (a.flags & IFA_F_TENTATIVE) {
    row->DadState_ = DadStateTentative;
  } else if (a.flags & IFA_F_DEPRECATED) {
    row->DadState_ = DadStateDeprecated;
  } else {
    row->DadState_ = DadStatePreferred;
  }
  row->ScopeID = addr.Is6() && addr.IsLinkLocalUnicast() ? ifa->ifa_index : 0;
  return true;
}

// Accepts plain unicast routes of the main table that name one output interface. Cloned entries
// are cache copies, not configured routes, and are dropped. As in ParseAddress, *row stays
// unchanged on false.
bool ParseRoute(const nlmsghdr* nlh, const std::map<uint32_t, Link>& links, MibIPforwardRow2* row) {
  if (nlh->nlmsg_type != RTM_NEWROUTE && nlh->nlmsg_type != RTM_DELROUTE) return false;
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) return false;
  auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return false;
  if (rtm->rtm_type != RTN_UNICAST || (rtm->rtm_flags & RTM_F_CLONED)) return false;
  struct Attrs {
    uint8_t family = 0;
    uint32_t table = 0;
    netip::Addr dst, gateway;
    uint32_t oif = 0, priority = 0;
  } a;
  a.family = rtm->rtm_family;
  // The header field is 8 bits wide, so a table id above 255 fits only in RTA_TABLE, which
  // overrides this value when present.
  a.table = rtm->rtm_table;
  mnl_attr_parse(
      nlh, sizeof(rtmsg),
      [](const nlattr* attr, void* data) -> int {
        auto* a = static_cast<Attrs*>(data);
        uint16_t len = mnl_attr_get_payload_len(attr);
        switch (mnl_attr_get_type(attr)) {
          case RTA_DST: a->dst = AddrFromBytes(a->family, mnl_attr_get_payload(attr), len); break;
          case RTA_GATEWAY: a->gateway = AddrFromBytes(a->family, mnl_attr_get_payload(attr), len); break;
          case RTA_OIF:
            if (len >= 4) a->oif = mnl_attr_get_u32(attr);
            break;
          case RTA_PRIORITY:
            if (len >= 4) a->priority = mnl_attr_get_u32(attr);
            break;
          case RTA_TABLE:
            if (len >= 4) a->table = mnl_attr_get_u32(attr);
            break;
        }
        return MNL_CB_OK;
      },
      &a);
  // One table, as the system the rows come from has.
  if (a.table != RT_TABLE_MAIN || a.oif == 0) return false;
  if (rtm->rtm_dst_len > (a.family == AF_INET ? 32 : 128)) return false;
  if (a.oif > kMaxLUIDIndex) return false;  // no LUID can name it
  netip::Addr unspecified = a.family == AF_INET ? netip::Addr::IPv4Unspecified() : netip::Addr::IPv6Unspecified();
  *row = MibIPforwardRow2{};
  row->InterfaceLUID = LuidOf(a.oif, links);
  row->InterfaceIndex = a.oif;
  (void)row->DestinationPrefix.SetPrefix(netip::Prefix(a.dst.IsValid() ? a.dst : unspecified, rtm->rtm_dst_len));
  (void)row->NextHop.SetAddr(a.gateway.IsValid() ? a.gateway : unspecified);
  row->ValidLifetime = row->PreferredLifetime = 0xFFFFFFFF;
  row->Metric = a.priority;
  row->Protocol = rtm->rtm_protocol == RTPROT_KERNEL ? RouteProtocolLocal : RouteProtocolNetMgmt;
  row->Loopback = 1;
  row->AutoconfigureAddress = 1;
  row->Origin = rtm->rtm_protocol == RTPROT_RA ? RouteOriginRouterAdvertisement
                : rtm->rtm_protocol == RTPROT_DHCP ? RouteOriginDHCP
                                                   : RouteOriginManual;
  return true;
}

// A prefix length of 0 marks the default route. For a link-local hop fe80::1 on interface 4 the
// result is fe80::1%4, ready to use without the row.
netip::Addr DefaultGateway(const MibIPforwardRow2& row) {
  netip::Prefix dst = row.DestinationPrefix.Prefix();
  if (!dst.IsValid() || dst.Bits() != 0) return {};
  netip::Addr hop = row.NextHop.Addr();
  if (!hop.IsValid() || hop.IsUnspecified() || hop.Is4() != dst.GetAddr().Is4()) return {};
  if (hop.Is6() && hop.IsLinkLocalUnicast() && row.InterfaceIndex != 0) {
    hop = hop.WithZone(std::to_string(row.InterfaceIndex));
  }
  return hop;
}

// RTN_LOCAL is accepted because a lookup of one of the host's own addresses gives that type. *oif
// is written only on success.
bool ParseRouteLookup(const nlmsghdr* nlh, uint32_t* oif) {
  if (nlh->nlmsg_type != RTM_NEWROUTE) return false;
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) return false;
  auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return false;
  // Blackhole, unreachable and prohibit answers carry no way out.
  if (rtm->rtm_type != RTN_UNICAST && rtm->rtm_type != RTN_LOCAL) return false;
  uint32_t found = 0;
  mnl_attr_parse(
      nlh, sizeof(rtmsg),
      [](const nlattr* attr, void* data) -> int {
        if (mnl_attr_get_type(attr) == RTA_OIF && mnl_attr_get_payload_len(attr) >= 4) {
          *static_cast<uint32_t*>(data) = mnl_attr_get_u32(attr);
        }
        return MNL_CB_OK;
      },
      &found);
  if (found == 0 || found > kMaxLUIDIndex) return false;
  *oif = found;
  return true;
}

// The full prefix length, 32 or 128, asks about this single address. The zone is stripped since
// RTA_DST holds address bytes alone.
int LookupRoute(const netip::Addr& dst, uint32_t* oif) {
  if (!dst.IsValid()) return EINVAL;
  netlink::Socket s;
  if (int err = s.Open()) return err;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = netlink::NewRequest(buf, RTM_GETROUTE, NLM_F_ACK, sizeof(rtmsg));
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_get_payload(nlh));
  rtm->rtm_family = dst.Is4() ? AF_INET : AF_INET6;
  rtm->rtm_dst_len = static_cast<uint8_t>(dst.BitLen());
  netip::Addr plain = dst.WithZone("");
  auto bytes = plain.AsSlice();
  mnl_attr_put(nlh, RTA_DST, bytes.size(), bytes.data());
  bool found = false;
  int err = s.Run(nlh, [&](const nlmsghdr* m) { found = ParseRouteLookup(m, oif) || found; });
  if (err) return err;
  return found ? 0 : ENETUNREACH;
}

// The link map is a snapshot taken before the dump, so an address on an interface that appears in
// between gets a LUID of type IfTypeOther. Rows are appended to *out.
int DumpAddresses(AddressFamily family, std::vector<MibUnicastIPAddressRow>* out) {
  auto links = LinkMap();
  netlink::Socket s;
  if (int err = s.Open()) return err;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = netlink::NewRequest(buf, RTM_GETADDR, NLM_F_DUMP, sizeof(ifaddrmsg));
  static_cast<ifaddrmsg*>(mnl_nlmsg_get_payload(nlh))->ifa_family = LinuxFamily(family);
  return s.Run(nlh, [&](const nlmsghdr* m) {
    MibUnicastIPAddressRow row;
    if (ParseAddress(m, links, &row)) out->push_back(row);
  });
}

// Works like DumpAddresses; ParseRoute drops what lies outside the main table, so the result can
// be much shorter than the kernel's dump.
int DumpRoutes(AddressFamily family, std::vector<MibIPforwardRow2>* out) {
  auto links = LinkMap();
  netlink::Socket s;
  if (int err = s.Open()) return err;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = netlink::NewRequest(buf, RTM_GETROUTE, NLM_F_DUMP, sizeof(rtmsg));
  static_cast<rtmsg*>(mnl_nlmsg_get_payload(nlh))->rtm_family = LinuxFamily(family);
  return s.Run(nlh, [&](const nlmsghdr* m) {
    MibIPforwardRow2 row;
    if (ParseRoute(m, links, &row)) out->push_back(row);
  });
}

}  // namespace velkor::tun::internal::winipcfg::rtnl
