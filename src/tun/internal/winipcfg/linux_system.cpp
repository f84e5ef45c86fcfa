// The System on Linux: rtnetlink requests per call, sysctls under
// /proc/sys/net for the per-family interface settings, and a side table for
// the fields Linux has no place for.
#include <linux/if.h>
#include <linux/if_link.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "common/winerror/winerror.h"
#include "tun/internal/winipcfg/dns_store.h"
#include "tun/internal/winipcfg/linux_rtnl.h"
#include "tun/internal/winipcfg/notify_linux.h"
#include "tun/internal/winipcfg/winipcfg.h"

namespace velkor::tun::internal::winipcfg {

namespace winerror = common::winerror;

namespace {

// Linux and Windows use the same value for a lifetime without end, so it passes through
// AddressRequest unconverted.
constexpr uint32_t kInfiniteLifetime = 0xFFFFFFFF;

// Fields of the IP-interface row that Linux does not keep.
struct SideEntry {
  bool useAutomaticMetric = true;
  uint32_t metric = 0;
  bool managed = false;
  bool other = false;
  // Has no default here because the right one depends on the family: SideTable::Get sets 64 for
  // IPv6 and 0 for IPv4.
  uint32_t sitePrefixLength;
  RouterDiscoveryBehavior ipv4RouterDiscovery = RouterDiscoveryDHCP;
};

// Keyed by link name and family, so a link recreated under the same name finds its earlier
// settings. Get returns a copy, and changes to it count only once Put stores them.
class SideTable {
 public:
  SideEntry Get(const std::string& name, AddressFamily family) {
    std::lock_guard lock(mu_);
    auto it = entries_.find({name, family});
    if (it != entries_.end()) return it->second;
    // A pair that was never stored gets defaults, and the lookup adds no entry.
    SideEntry e;
    e.sitePrefixLength = family == AFInet6 ? 64 : 0;
    return e;
  }
  void Put(const std::string& name, AddressFamily family, const SideEntry& e) {
    std::lock_guard lock(mu_);
    entries_[{name, family}] = e;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, AddressFamily>, SideEntry> entries_;  // guarded by mu_
};

// Allocated once and never freed, so the table stays usable while other static objects are being
// destroyed at exit.
SideTable& Side() {
  static SideTable* t = new SideTable;
  return *t;
}

// Guards both path strings below. Readers take copies under the lock, so a setter cannot change a
// string in use.
std::mutex g_paths_mu;
std::string g_system_dir = "/usr/lib/velkor/system";
std::string g_sysfs_root = "/sys";  // guarded by g_paths_mu

// Gives, for example, /proc/sys/net/ipv6/conf/wg0/ with the trailing slash that callers rely on
// when they append a setting. Any family but AFInet6 selects the IPv4 tree, so callers check the
// family first.
std::string ConfDir(AddressFamily family, const std::string& name) {
  return std::string(family == AFInet6 ? "/proc/sys/net/ipv6/conf/" : "/proc/sys/net/ipv4/conf/") + name + "/";
}
std::string NeighDir(AddressFamily family, const std::string& name) {
  return std::string(family == AFInet6 ? "/proc/sys/net/ipv6/neigh/" : "/proc/sys/net/ipv4/neigh/") + name + "/";
}

// A missing file and one that does not begin with a number both return false, with *out untouched.
bool ReadSysctl(const std::string& path, long* out) {
  std::ifstream f(path);
  if (!f) return false;
  long v;
  if (!(f >> v)) return false;
  *out = v;
  return true;
}

// Returns 0 or an errno. An fopen failure passes on its own errno, so a lack of privilege reaches
// the caller as access denied through WinCode.
int WriteSysctl(const std::string& path, long value) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return errno;
  int err = std::fprintf(f, "%ld\n", value) < 0 ? EIO : 0;
  // The text sits in the stdio buffer until the file is closed, so a value the kernel refuses
  // shows up here and not at fprintf. An earlier error is kept in preference to this one.
  if (std::fclose(f) != 0 && err == 0) err = errno;
  return err;
}

// Writes only a changed value, so that writing back a row just read needs
// no privilege.
int UpdateSysctl(const std::string& path, long value) {
  long cur;
  // If the current value cannot be read, the write goes ahead and its errno is what the caller
  // sees.
  if (ReadSysctl(path, &cur) && cur == value) return 0;
  return WriteSysctl(path, value);
}

// ParseAddress adds a zone to link-local addresses that a caller's row may lack, so fe80::1 has to
// match fe80::1%3. Callers compare the interface separately.
bool SameAddr(const netip::Addr& a, const netip::Addr& b) { return a.WithZone("") == b.WithZone(""); }

// Copies the rows into one zeroed block with 8 bytes ahead of them for the count. Three rows of
// 100 bytes would take 308. The block belongs to the caller, who releases it with FreeMibTable.
template <class Row>
MibTable<Row>* NewTable(const std::vector<Row>& rows) {
  size_t size = 8 + rows.size() * sizeof(Row);
  auto* t = static_cast<MibTable<Row>*>(std::calloc(1, size));
  t->NumEntries = static_cast<uint32_t>(rows.size());
  if (!rows.empty()) std::memcpy(static_cast<void*>(t->Rows()), rows.data(), rows.size() * sizeof(Row));
  return t;
}

// Carries out the Windows IP helper calls with Linux means. Reads go through the rtnl dumps and
// filter the rows; changes go through AddressRequest, RouteRequest and SetLinkMTU, which open a
// socket per request. The object has no fields of its own: what Linux cannot hold lives in the
// side table, keyed by link name.
class LinuxSys final : public System {
 public:
  uint32_t CancelMibChangeNotify2(NotificationHandle handle) override { return notify::Cancel(handle); }

  uint32_t ConvertInterfaceLuidToGuid(const LUID* luid, GUID* guid) override {
    // The GUID is computed from the name, so the link is looked up just to learn it. GetIfEntry2
    // uses the same function and so reports the same GUID; renaming a link changes it.
    rtnl::Link link;
    if (int err = rtnl::GetLink(luid->Index(), &link)) return rtnl::WinCode(err);
    *guid = GUIDFromName(link.name);
    return 0;
  }

  // Addresses.

  uint32_t CreateUnicastIpAddressEntry(const MibUnicastIPAddressRow* row) override {
    // The exclusive flag makes an address that already exists fail with EEXIST, which WinCode
    // reports as "object already exists".
    return AddressRequest(row, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, row->OnLinkPrefixLength);
  }
  uint32_t SetUnicastIpAddressEntry(const MibUnicastIPAddressRow* row) override {
    MibUnicastIPAddressRow cur = *row;
    // The lookup makes a missing address fail with "not found" instead of being created. It also
    // supplies the present prefix length, which is sent in place of the row's own
    // OnLinkPrefixLength.
    if (uint32_t code = GetUnicastIpAddressEntry(&cur)) return code;
    return AddressRequest(row, RTM_NEWADDR, NLM_F_REPLACE, cur.OnLinkPrefixLength);
  }
  uint32_t DeleteUnicastIpAddressEntry(const MibUnicastIPAddressRow* row) override {
    // The key is the interface and the address; Linux also wants the prefix
    // length the address was added with.
    MibUnicastIPAddressRow cur = *row;
    if (uint32_t code = GetUnicastIpAddressEntry(&cur)) return code;
    return AddressRequest(row, RTM_DELADDR, 0, cur.OnLinkPrefixLength);
  }
  // Finds an address by interface and address alone and overwrites the whole row with what the
  // kernel reports. On failure the row keeps its contents.
  uint32_t GetUnicastIpAddressEntry(MibUnicastIPAddressRow* row) override {
    std::vector<MibUnicastIPAddressRow> rows;
    if (int err = rtnl::DumpAddresses(row->Address.Family, &rows)) return rtnl::WinCode(err);
    uint32_t index = IndexOf(row->InterfaceLUID, row->InterfaceIndex);
    netip::Addr want = row->Address.Addr();
    if (!want.IsValid()) return winerror::kErrorInvalidParameter;
    for (const auto& r : rows) {
      if (r.InterfaceIndex == index && SameAddr(r.Address.Addr(), want)) {
        *row = r;
        return 0;
      }
    }
    return winerror::kErrorNotFound;
  }
  // *table is set only on success, and the caller then owns it. An empty result is still a table,
  // with NumEntries 0.
  uint32_t GetUnicastIpAddressTable(AddressFamily family, MibTable<MibUnicastIPAddressRow>** table) override {
    std::vector<MibUnicastIPAddressRow> rows;
    if (int err = rtnl::DumpAddresses(family, &rows)) return rtnl::WinCode(err);
    *table = NewTable(rows);
    return 0;
  }
  void InitializeUnicastIpAddressEntry(MibUnicastIPAddressRow* row) override {
    *row = MibUnicastIPAddressRow{};
    row->PrefixOrigin_ = PrefixOriginUnchanged;
    row->SuffixOrigin_ = SuffixOriginUnchanged;
    row->ValidLifetime = row->PreferredLifetime = kInfiniteLifetime;
    // No address has 255 prefix bits, so AddressRequest rejects a row whose prefix length the
    // caller forgot to fill in.
    row->OnLinkPrefixLength = 0xFF;
  }

  // Routes.

  uint32_t CreateIpForwardEntry2(const MibIPforwardRow2* row) override {
    // Windows keys a route by its interface too: an IPv4 route of the same
    // prefix and metric on another interface (an uplink's default route of
    // metric 0) is no clash. Without the exclusive flag the kernel puts ours
    // before it and still refuses a route that is the same in every part.
    bool v4 = row->DestinationPrefix.Prefix().IsValid() && row->DestinationPrefix.Prefix().GetAddr().Is4();
    // An IPv6 route keeps the exclusive flag, so creating an existing one fails. An invalid prefix
    // also lands in that branch and is then rejected by RouteRequest.
    return RouteRequest(row, RTM_NEWROUTE, v4 ? NLM_F_CREATE : NLM_F_CREATE | NLM_F_EXCL);
  }
  uint32_t SetIpForwardEntry2(const MibIPforwardRow2* row) override {
    MibIPforwardRow2 cur = *row;
    if (uint32_t code = GetIpForwardEntry2(&cur)) return code;
    // The comparison uses the metric the kernel would store: an IPv6 row asking for 0 matches a
    // route held with metric 1 and is replaced in place. Going from 100 to 50 takes the delete and
    // create below.
    if (cur.Metric == KernelMetric(*row)) return RouteRequest(row, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
    // The metric is part of a Linux route's key: move the route.
    if (uint32_t code = RouteRequest(&cur, RTM_DELROUTE, 0)) return code;
    return RouteRequest(row, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  }
  uint32_t DeleteIpForwardEntry2(const MibIPforwardRow2* row) override { return RouteRequest(row, RTM_DELROUTE, 0); }
  // The metric is not part of this lookup. If two routes differ in metric only, the first in the
  // dump is returned.
  uint32_t GetIpForwardEntry2(MibIPforwardRow2* row) override {
    std::vector<MibIPforwardRow2> rows;
    if (int err = rtnl::DumpRoutes(row->DestinationPrefix.RawPrefix.Family, &rows)) return rtnl::WinCode(err);
    uint32_t index = IndexOf(row->InterfaceLUID, row->InterfaceIndex);
    netip::Prefix dst = row->DestinationPrefix.Prefix();
    netip::Addr hop = row->NextHop.Addr();
    if (!dst.IsValid() || !hop.IsValid()) return winerror::kErrorInvalidParameter;
    for (const auto& r : rows) {
      if (r.InterfaceIndex == index && r.DestinationPrefix.Prefix().Masked() == dst.Masked() &&
          SameAddr(r.NextHop.Addr(), hop)) {
        *row = r;
        return 0;
      }
    }
    return winerror::kErrorNotFound;
  }
  uint32_t GetIpForwardTable2(AddressFamily family, MibTable<MibIPforwardRow2>** table) override {
    std::vector<MibIPforwardRow2> rows;
    if (int err = rtnl::DumpRoutes(family, &rows)) return rtnl::WinCode(err);
    *table = NewTable(rows);
    return 0;
  }
  void InitializeIpForwardEntry(MibIPforwardRow2* row) override {
    *row = MibIPforwardRow2{};
    // These defaults agree with what ParseRoute reports for a route that RouteRequest has created.
    row->ValidLifetime = row->PreferredLifetime = kInfiniteLifetime;
    row->Protocol = RouteProtocolNetMgmt;
    row->Origin = RouteOriginManual;
    row->Loopback = 1;
    row->AutoconfigureAddress = 1;
  }

  // Matches the calloc in NewTable; a table from another allocator must not be passed here.
  void FreeMibTable(void* table) override { std::free(table); }

  // Interfaces.

  uint32_t GetIfEntry2(MibIfRow2* row) override {
    rtnl::Link l;
    // The key fields are read here, before the row is cleared below; resetting the row any earlier
    // would lose them.
    if (int err = rtnl::GetLink(IndexOf(row->InterfaceLUID, row->InterfaceIndex), &l)) return rtnl::WinCode(err);
    *row = MibIfRow2{};
    row->InterfaceLUID = l.Luid();
    row->InterfaceIndex = l.index;
    row->InterfaceGUID = GUIDFromName(l.name);
    row->SetAlias(l.name);
    // Falling back to the name leaves Description equal to Alias, which GetIfEntry2Ex takes as the
    // sign that no alias was found.
    row->SetDescription(l.alias.empty() ? l.name : l.alias);
    row->SetPhysicalAddress(l.hwaddr.data(), l.hwaddr.size());
    row->MTU = l.mtu;
    row->Type = l.Type();
    row->AccessType = l.Type() == IfTypeSoftwareLoopback ? 1 : 2;  // loopback, broadcast
    row->OperStatus = l.OperStatus();
    // Administrative and media state are independent: an interface switched on with no cable
    // plugged in is Up here and Disconnected below.
    row->AdminStatus = (l.flags & IFF_UP) ? NetIfAdminStatusUp : NetIfAdminStatusDown;
    row->MediaConnectState = (l.flags & IFF_RUNNING) ? MediaConnectStateConnected : MediaConnectStateDisconnected;
    row->ConnectionType = 1;  // dedicated
    row->InOctets = l.rxBytes;
    row->OutOctets = l.txBytes;
    row->InUcastPkts = l.rxPackets;
    row->OutUcastPkts = l.txPackets;
    row->InDiscards = l.rxDropped;
    row->OutDiscards = l.txDropped;
    row->InErrors = l.rxErrors;
    row->OutErrors = l.txErrors;
    return 0;
  }

  // The rtnetlink row, with what sysfs adds: the alias as description, the
  // wireless and mobile-broadband types, the hardware flag and the speed.
  uint32_t GetIfEntry2Ex(uint32_t level, MibIfRow2* row) override {
    if (level != MibIfEntryNormal && level != MibIfEntryNormalWithoutStatistics) {
      return winerror::kErrorInvalidParameter;
    }
    // The plain entry has to be filled first, since its alias names the sysfs directory to read.
    if (uint32_t code = GetIfEntry2(row)) return code;
    rtnl::SysfsLink sys = rtnl::ReadSysfsLink(SysfsRoot(), row->Alias());
    // sysfs shows the namespace it was mounted in: a link of that name with
    // another index is another device.
    if (sys.present && (sys.ifindex < 0 || sys.ifindex == row->InterfaceIndex)) {
      // An alias that rtnetlink already delivered is kept; sysfs only fills the gap.
      if (!sys.alias.empty() && row->Description() == row->Alias()) row->SetDescription(sys.alias);
      // The fallback value matches no ARP type, so IfTypeOf can then return only the mobile
      // broadband type or IfTypeOther.
      uint32_t arp = sys.arpType >= 0 ? static_cast<uint32_t>(sys.arpType) : 0xFFFFFFFF;
      IfType t = rtnl::IfTypeOf(arp, sys.wireless, sys.wwan);
      // With no ARP type read, the result is meaningful only for a mobile broadband link;
      // otherwise the rtnetlink type stays. The LUID is not rebuilt, so row->Type may say wireless
      // while the LUID still holds the Ethernet type.
      if (sys.arpType >= 0 || sys.wwan) row->Type = t;
      if (sys.hardware) row->InterfaceAndOperStatusFlags_ |= IfFlagHardwareInterface;
      if (sys.speedMbps > 0) {
        // sysfs gives megabits per second and the row wants bits: 1000 becomes 1,000,000,000. The
        // cast comes first so that the product is computed in 64 bits.
        row->ReceiveLinkSpeed = row->TransmitLinkSpeed = static_cast<uint64_t>(sys.speedMbps) * 1000000;
      }
    }
    if (level == MibIfEntryNormalWithoutStatistics) {
      row->InOctets = row->OutOctets = row->InUcastPkts = row->OutUcastPkts = 0;
      row->InDiscards = row->OutDiscards = row->InErrors = row->OutErrors = 0;
    }
    return 0;
  }

  // Asks the kernel's routing for the interface that leads to the destination. *bestIfIndex is
  // written only when a route was found.
  uint32_t GetBestInterfaceEx(const RawSockaddrInet* destination, uint32_t* bestIfIndex) override {
    if (destination == nullptr || bestIfIndex == nullptr) return winerror::kErrorInvalidParameter;
    netip::Addr dst = destination->Addr();
    if (!dst.IsValid()) return winerror::kErrorInvalidParameter;
    uint32_t oif = 0;
    if (int err = rtnl::LookupRoute(dst, &oif)) return rtnl::WinCode(err);
    *bestIfIndex = oif;
    return 0;
  }

  uint32_t GetIpInterfaceEntry(MibIPInterfaceRow* row) override {
    if (row->Family != AFInet && row->Family != AFInet6) return winerror::kErrorInvalidParameter;
    rtnl::Link l;
    if (int err = rtnl::GetLink(IndexOf(row->InterfaceLUID, row->InterfaceIndex), &l)) return rtnl::WinCode(err);
    // Kept aside because the reset of the row further down would clear it.
    AddressFamily family = row->Family;
    std::string conf = ConfDir(family, l.name);
    long forwarding = 0;
    // A family that is off on the interface has no settings directory.
    if (!ReadSysctl(conf + "forwarding", &forwarding)) return winerror::kErrorNotFound;
    // Supplies the metric, the automatic-metric switch and the other fields Linux does not store,
    // as the last successful SetIpInterfaceEntry left them.
    SideEntry side = Side().Get(l.name, family);
    *row = MibIPInterfaceRow{};
    row->Family = family;
    row->InterfaceLUID = l.Luid();
    row->InterfaceIndex = l.index;
    row->MaxReassemblySize = 65535;
    row->ForwardingEnabled = forwarding != 0;
    row->UseAutomaticMetric = side.useAutomaticMetric;
    row->UseNeighborUnreachabilityDetection = 1;
    row->ManagedAddressConfigurationSupported = side.managed;
    row->OtherStatefulConfigurationSupported = side.other;
    long v = 0;
    if (family == AFInet6) {
      // Any accept_ra value other than 0 counts as enabled, so 1 and 2 read the same. An
      // unreadable setting counts as disabled.
      row->RouterDiscoveryBehavior_ =
          ReadSysctl(conf + "accept_ra", &v) && v != 0 ? RouterDiscoveryEnabled : RouterDiscoveryDisabled;
      if (ReadSysctl(conf + "dad_transmits", &v)) row->DadTransmits = static_cast<uint32_t>(v);
      // IPv6 has an MTU setting per interface that may be lower than the link's. IPv4 has none, so
      // its branch reports the link MTU.
      row->NLMTU = ReadSysctl(conf + "mtu", &v) ? static_cast<uint32_t>(v) : l.mtu;
    } else {
      row->RouterDiscoveryBehavior_ = side.ipv4RouterDiscovery;
      row->NLMTU = l.mtu;
    }
    std::string neigh = NeighDir(family, l.name);
    // One kernel value in milliseconds fills both fields. If it cannot be read, they keep the
    // defaults of the cleared row.
    if (ReadSysctl(neigh + "base_reachable_time_ms", &v)) row->BaseReachableTime = row->ReachableTime = static_cast<uint32_t>(v);
    if (ReadSysctl(neigh + "retrans_time_ms", &v)) row->RetransmitTime = static_cast<uint32_t>(v);
    row->PathMTUDiscoveryTimeout = 600000;
    row->SitePrefixLength = side.sitePrefixLength;
    row->Metric = side.metric;
    row->Connected = l.OperStatus() == IfOperStatusUp;
    // TUN and loopback links have no neighbours to resolve, so neither kind of discovery applies
    // to them.
    row->SupportsNeighborDiscovery = l.Type() != IfTypePropVirtual && l.Type() != IfTypeSoftwareLoopback;
    row->SupportsRouterDiscovery = row->SupportsNeighborDiscovery;
    return 0;
  }

  // Kernel settings are written first and the side table last, so a failed write returns before
  // the side entry changes. A row read with GetIpInterfaceEntry can be edited and passed back,
  // because UpdateSysctl skips values that did not change.
  uint32_t SetIpInterfaceEntry(const MibIPInterfaceRow* row) override {
    if (row->Family != AFInet && row->Family != AFInet6) return winerror::kErrorInvalidParameter;
    // A row fresh from InitializeIpInterfaceEntry has 0xFFFFFFFF here and is refused until the
    // caller sets a real length.
    if ((row->Family == AFInet && row->SitePrefixLength > 32) || (row->Family == AFInet6 && row->SitePrefixLength > 128)) {
      return winerror::kErrorInvalidParameter;
    }
    rtnl::Link l;
    if (int err = rtnl::GetLink(IndexOf(row->InterfaceLUID, row->InterfaceIndex), &l)) return rtnl::WinCode(err);
    std::string conf = ConfDir(row->Family, l.name);
    long cur;
    // The value itself is not used: the read tests whether the family is enabled on the interface.
    if (!ReadSysctl(conf + "forwarding", &cur)) return winerror::kErrorNotFound;
    if (int err = UpdateSysctl(conf + "forwarding", row->ForwardingEnabled ? 1 : 0)) return rtnl::WinCode(err);
    SideEntry side = Side().Get(l.name, row->Family);
    if (row->Family == AFInet6) {
      if (row->RouterDiscoveryBehavior_ != RouterDiscoveryUnchanged) {
        // Every behaviour except Disabled switches router advertisements on, RouterDiscoveryDHCP
        // included. IPv4 has no such setting, so its branch keeps the choice in the side entry.
        long ra = row->RouterDiscoveryBehavior_ == RouterDiscoveryDisabled ? 0 : 1;
        if (int err = UpdateSysctl(conf + "accept_ra", ra)) return rtnl::WinCode(err);
      }
      if (int err = UpdateSysctl(conf + "dad_transmits", row->DadTransmits)) return rtnl::WinCode(err);
      // An MTU of 0 means "leave it as it is", in both branches.
      if (row->NLMTU != 0) {
        if (int err = UpdateSysctl(conf + "mtu", row->NLMTU)) return rtnl::WinCode(err);
      }
    } else {
      if (row->RouterDiscoveryBehavior_ != RouterDiscoveryUnchanged) side.ipv4RouterDiscovery = row->RouterDiscoveryBehavior_;
      // The IPv4 MTU is the link's own, so changing it affects the whole interface and not just
      // this family. An equal value sends no request.
      if (row->NLMTU != 0 && row->NLMTU != l.mtu) {
        if (uint32_t code = SetLinkMTU(l.index, row->NLMTU)) return code;
      }
    }
    side.useAutomaticMetric = row->UseAutomaticMetric;
    side.metric = row->Metric;
    side.managed = row->ManagedAddressConfigurationSupported;
    side.other = row->OtherStatefulConfigurationSupported;
    side.sitePrefixLength = row->SitePrefixLength;
    Side().Put(l.name, row->Family, side);
    return 0;
  }

  void InitializeIpInterfaceEntry(MibIPInterfaceRow* row) override {
    *row = MibIPInterfaceRow{};
    // SetIpInterfaceEntry recognises this value and leaves the present router discovery setting
    // alone.
    row->RouterDiscoveryBehavior_ = RouterDiscoveryUnchanged;
    row->LinkLocalAddressBehavior_ = -1;
    row->SitePrefixLength = 0xFFFFFFFF;
  }

  uint32_t NotifyIpInterfaceChange(AddressFamily family, InterfaceChangeFn callback, void* callerContext,
                                   bool initialNotification, NotificationHandle* handle) override {
    return notify::StartInterfaces(family, callback, callerContext, initialNotification, handle);
  }
  uint32_t NotifyRouteChange2(AddressFamily family, RouteChangeFn callback, void* callerContext,
                              bool initialNotification, NotificationHandle* handle) override {
    return notify::StartRoutes(family, callback, callerContext, initialNotification, handle);
  }

  // Both pointers are dereferenced here, so neither may be null.
  uint32_t SetInterfaceDnsSettings(const GUID* guid, const DNSInterfaceSettings* settings) override {
    return dnsstore::Apply(*guid, *settings);
  }

  uint32_t GetAdaptersAddresses(uint32_t family, uint32_t flags, void* reserved, IPAdapterAddresses* buffer,
                                uint32_t* size) override {
    return dnsstore::AdaptersAddresses(family, flags, buffer, size);
  }

  Result<std::string> SystemDirectory() override {
    std::lock_guard lock(g_paths_mu);
    return g_system_dir;
  }

 private:
  // Rows name their interface by LUID, or by index when the LUID is zero.
  static uint32_t IndexOf(const LUID& luid, uint32_t index) { return luid.Value != 0 ? luid.Index() : index; }

  // Builds and sends one address message; create, set and delete differ only in type, flags and
  // prefix length. The prefix length is a separate argument because set and delete must use the
  // one the kernel holds.
  uint32_t AddressRequest(const MibUnicastIPAddressRow* row, uint16_t type, uint16_t flags, uint8_t prefixLen) {
    netip::Addr addr = row->Address.Addr();
    if (!addr.IsValid() || prefixLen > addr.BitLen()) return winerror::kErrorInvalidParameter;
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = netlink::NewRequest(buf, type, NLM_F_ACK | flags, sizeof(ifaddrmsg));
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    ifa->ifa_family = addr.Is4() ? AF_INET : AF_INET6;
    ifa->ifa_prefixlen = prefixLen;
    ifa->ifa_index = IndexOf(row->InterfaceLUID, row->InterfaceIndex);
    uint32_t ifaFlags = 0;
    // A row already marked Preferred asks to skip duplicate address detection, so the IPv6 address
    // can be used at once instead of starting out tentative.
    if (addr.Is6() && row->DadState_ == DadStatePreferred) ifaFlags |= IFA_F_NODAD;
    ifa->ifa_flags = static_cast<uint8_t>(ifaFlags);
    auto bytes = addr.AsSlice();
    // Both attributes hold the same address, meaning that there is no separate peer.
    mnl_attr_put(nlh, IFA_LOCAL, bytes.size(), bytes.data());
    mnl_attr_put(nlh, IFA_ADDRESS, bytes.size(), bytes.data());
    // Flags and lifetimes describe a new or changed address; a delete is matched without them.
    if (type == RTM_NEWADDR) {
      mnl_attr_put_u32(nlh, IFA_FLAGS, ifaFlags);
      ifa_cacheinfo ci{};
      ci.ifa_valid = row->ValidLifetime;
      // The kernel refuses a preferred lifetime longer than the valid one. With valid 600 and
      // preferred 1800, 600 is sent.
      ci.ifa_prefered = std::min(row->PreferredLifetime, row->ValidLifetime);
      mnl_attr_put(nlh, IFA_CACHEINFO, sizeof ci, &ci);
    }
    netlink::Socket s;
    if (int err = s.Open()) return rtnl::WinCode(err);
    return rtnl::WinCode(s.Run(nlh));
  }

  // Linux turns an IPv6 route's metric 0 into 1024 (its default for user
  // routes), which would put such a route behind every uplink an IPv4 route
  // of metric 0 goes before. 1 is the lowest IPv6 metric Linux keeps.
  static uint32_t KernelMetric(const MibIPforwardRow2& row) {
    bool v6 = row.DestinationPrefix.Prefix().IsValid() && !row.DestinationPrefix.Prefix().GetAddr().Is4();
    // So an IPv6 metric of 0 is sent as 1, an IPv6 metric of 5 stays 5, and an IPv4 metric of 0
    // stays 0.
    return v6 && row.Metric == 0 ? 1 : row.Metric;
  }

  // Builds and sends one main-table route message for create, replace and delete. An on-link route
  // is written with an unspecified next hop, which must still be of the destination's family.
  uint32_t RouteRequest(const MibIPforwardRow2* row, uint16_t type, uint16_t flags) {
    netip::Prefix dst = row->DestinationPrefix.Prefix();
    netip::Addr hop = row->NextHop.Addr();
    if (!dst.IsValid() || !hop.IsValid() || dst.GetAddr().Is4() != hop.Is4()) return winerror::kErrorInvalidParameter;
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = netlink::NewRequest(buf, type, NLM_F_ACK | flags, sizeof(rtmsg));
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_get_payload(nlh));
    bool v4 = dst.GetAddr().Is4();
    rtm->rtm_family = v4 ? AF_INET : AF_INET6;
    rtm->rtm_dst_len = static_cast<uint8_t>(dst.Bits());
    rtm->rtm_table = RT_TABLE_MAIN;
    if (type == RTM_NEWROUTE) {
      // ParseRoute reads this protocol back as RouteProtocolNetMgmt with a manual origin.
      rtm->rtm_protocol = RTPROT_BOOT;
      // An IPv4 route without a gateway reaches its hosts directly, which is link scope; one with
      // a gateway is universe scope.
      rtm->rtm_scope = hop.IsUnspecified() && v4 ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
      rtm->rtm_type = RTN_UNICAST;
    } else {
      // In a delete request this scope acts as a wildcard, so the route is found whatever scope it
      // was created with.
      rtm->rtm_scope = RT_SCOPE_NOWHERE;
    }
    netip::Addr dstAddr = dst.Masked().GetAddr();
    auto dstBytes = dstAddr.AsSlice();
    mnl_attr_put(nlh, RTA_DST, dstBytes.size(), dstBytes.data());
    if (!hop.IsUnspecified()) {
      auto hopBytes = hop.AsSlice();
      mnl_attr_put(nlh, RTA_GATEWAY, hopBytes.size(), hopBytes.data());
      // A link without neighbours (TUN) takes any gateway as on-link, as
      // Windows does, even when no connected route covers it any more.
      if (type == RTM_NEWROUTE && (row->InterfaceLUID.Value >> 48) == IfTypePropVirtual) rtm->rtm_flags |= RTNH_F_ONLINK;
    }
    mnl_attr_put_u32(nlh, RTA_OIF, IndexOf(row->InterfaceLUID, row->InterfaceIndex));
    // A new route gets the adjusted metric. A delete sends the row's metric as it stands, and the
    // kernel takes 0 there to mean any metric.
    mnl_attr_put_u32(nlh, RTA_PRIORITY, type == RTM_NEWROUTE ? KernelMetric(*row) : row->Metric);
    netlink::Socket s;
    if (int err = s.Open()) return rtnl::WinCode(err);
    return rtnl::WinCode(s.Run(nlh));
  }

  // RTM_NEWLINK without the create flag changes the existing link of that index, and MTU is the
  // one attribute sent.
  static uint32_t SetLinkMTU(uint32_t index, uint32_t mtu) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = netlink::NewRequest(buf, RTM_NEWLINK, NLM_F_ACK, sizeof(ifinfomsg));
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    ifi->ifi_index = static_cast<int>(index);
    mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
    netlink::Socket s;
    if (int err = s.Open()) return rtnl::WinCode(err);
    return rtnl::WinCode(s.Run(nlh));
  }
};

}  // namespace

// One shared instance, created on first use and never destroyed, so it can still be called during
// program exit.
System& LinuxSystem() {
  static LinuxSys* s = new LinuxSys;
  return *s;
}

Result<LUID> LUIDFromIndex(uint32_t index) {
  // Index 0 names no interface, and one above kMaxLUIDIndex does not fit in a LUID. Both are
  // refused before the kernel is asked.
  if (index == 0 || index > kMaxLUIDIndex) return SysErr(winerror::kErrorInvalidParameter);
  rtnl::Link l;
  // The link has to exist because its type goes into the LUID.
  if (int err = rtnl::GetLink(index, &l)) return SysErr(rtnl::WinCode(err));
  return l.Luid();
}

// Takes effect with the next GetIfEntry2Ex call; one already running works on its own copy of the
// old path.
void SetSysfsRoot(std::string path) {
  std::lock_guard lock(g_paths_mu);
  g_sysfs_root = std::move(path);
}

std::string SysfsRoot() {
  std::lock_guard lock(g_paths_mu);
  return g_sysfs_root;
}

// Wraps the pointer-based call: the address is packed into a socket address, and a failure of
// either step comes back as the error.
Result<uint32_t> GetBestInterfaceEx(const netip::Addr& destination) {
  RawSockaddrInet sa;
  if (Error err = sa.SetAddr(destination)) return err;
  uint32_t index = 0;
  if (Error err = SysErr(Sys().GetBestInterfaceEx(&sa, &index))) return err;
  return index;
}

Result<MibIfRow2> GetIfEntry2Ex(uint32_t level, uint32_t index) {
  MibIfRow2 row;
  // Only the index is filled in; IndexOf uses it as long as the row's LUID is zero.
  row.InterfaceIndex = index;
  if (Error err = SysErr(Sys().GetIfEntry2Ex(level, &row))) return err;
  return row;
}

void SetSystemDirectory(std::string path) {
  std::lock_guard lock(g_paths_mu);
  g_system_dir = std::move(path);
}

GUID GUIDFromName(std::string_view name) {
  // Two FNV-1a passes with different offsets: the same name always gives the
  // same GUID, across runs and hosts.
  auto fnv = [&](uint64_t h) {
    // Reading the bytes as unsigned keeps those from 0x80 up from being sign-extended, which would
    // alter the hash where char is signed. The multiplication wraps modulo 2^64 by design.
    for (unsigned char c : name) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
    return h;
  };
  // The second offset is the first with its halves swapped, then mixed with the name length, so
  // the two passes start from different states.
  uint64_t hi = fnv(0xcbf29ce484222325ull), lo = fnv(0x84222325cbf29ce4ull ^ name.size());
  GUID g;
  g.Data1 = static_cast<uint32_t>(hi >> 32);
  g.Data2 = static_cast<uint16_t>(hi >> 16);
  // Keeps the low 12 bits of hi and puts 5 in the top four: 0xABCD becomes 0x5BCD.
  g.Data3 = static_cast<uint16_t>((hi & 0x0FFF) | 0x5000);  // name-based version
  // Writes lo with its highest byte first, shifting by 56 for i = 0 down to 0 for i = 7, so the
  // result does not depend on the host's byte order.
  for (int i = 0; i < 8; i++) g.Data4[i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  // Sets the top two bits to binary 10, the standard UUID variant: 0xFF becomes 0xBF.
  g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

}  // namespace velkor::tun::internal::winipcfg
