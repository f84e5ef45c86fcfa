// The operations of one interface. Stateless: every call goes to the system
// and returns its status.
#include <algorithm>
#include <atomic>

#include "common/exceptions/exceptions.h"
#include "common/winerror/winerror.h"
#include "tun/internal/winipcfg/system.h"
#include "tun/internal/winipcfg/winipcfg.h"

namespace velkor::tun::internal::winipcfg {

namespace winerror = common::winerror;

namespace {
// Read by every call, from any task: the first calls may race to set it.
std::atomic<System*> g_system{nullptr};

// Lifetime stored in address and route rows that are not meant to expire.
constexpr uint32_t kInfinite = 0xFFFFFFFF;

// Decides whether an address belongs to the requested family. A family other than AFInet or
// AFInet6, such as AFUnspec, lets both kinds through.
bool OfFamily(AddressFamily family, const netip::Addr& a) {
  if (family == AFInet) return a.Is4();
  if (family == AFInet6) return a.Is6();
  return true;
}
}  // namespace

System& Sys() {
  System* s = g_system.load(std::memory_order_acquire);
  if (s != nullptr) return *s;
  System* linux_system = &LinuxSystem();
  // If two first calls race, one exchange succeeds. The loser's exchange fails and loads the
  // stored pointer into s, so both callers end up with the same system, and a replacement
  // installed in between is respected.
  return g_system.compare_exchange_strong(s, linux_system, std::memory_order_acq_rel) ? *linux_system : *s;
}

// previous_ is read through Sys(), so it is non-null even when nothing has been used yet. The
// replacement is borrowed, not owned, and must outlive this object. Nested scopes have to end in
// reverse order, or an older pointer is put back too early.
ScopedSystem::ScopedSystem(System* replacement) : previous_(&Sys()) { g_system.store(replacement); }
ScopedSystem::~ScopedSystem() { g_system.store(previous_); }

// Code 0 becomes an empty Error, which tests false. That is what lets callers write if (Error err
// = SysErr(...)) return err.
Error SysErr(uint32_t code) { return code == 0 ? Error() : winerror::WinError(code); }

// Rows.

Error MibIPInterfaceRow::Init() {
  // The system call yields no status, so Init reports success in every case and callers in this
  // file discard its result.
  Sys().InitializeIpInterfaceEntry(this);
  return {};
}
Error MibIPInterfaceRow::Set() const { return SysErr(Sys().SetIpInterfaceEntry(this)); }
// Family and InterfaceLUID must be set beforehand, since they select the row to read.
Error MibIPInterfaceRow::get() {
  if (Error err = SysErr(Sys().GetIpInterfaceEntry(this))) return err;
  if (Family == AFInet) {
    // A length beyond the family's address width is corrected after the read, differently for each
    // family: an IPv4 value of 64 becomes 0, while an IPv6 value of 200 becomes 128.
    if (SitePrefixLength > 32) SitePrefixLength = 0;
  } else if (Family == AFInet6) {
    if (SitePrefixLength > 128) SitePrefixLength = 128;
  }
  return {};
}

Error MibUnicastIPAddressRow::Init() {
  Sys().InitializeUnicastIpAddressEntry(this);
  return {};
}
Error MibUnicastIPAddressRow::Set() const { return SysErr(Sys().SetUnicastIpAddressEntry(this)); }
Error MibUnicastIPAddressRow::Create() const { return SysErr(Sys().CreateUnicastIpAddressEntry(this)); }
Error MibUnicastIPAddressRow::Delete() const { return SysErr(Sys().DeleteUnicastIpAddressEntry(this)); }
Error MibUnicastIPAddressRow::get() { return SysErr(Sys().GetUnicastIpAddressEntry(this)); }

Error MibIPforwardRow2::Init() {
  Sys().InitializeIpForwardEntry(this);
  return {};
}
Error MibIPforwardRow2::Set() const { return SysErr(Sys().SetIpForwardEntry2(this)); }
Error MibIPforwardRow2::Create() const { return SysErr(Sys().CreateIpForwardEntry2(this)); }
Error MibIPforwardRow2::Delete() const { return SysErr(Sys().DeleteIpForwardEntry2(this)); }
Error MibIPforwardRow2::get() { return SysErr(Sys().GetIpForwardEntry2(this)); }

Error MibIfRow2::get() { return SysErr(Sys().GetIfEntry2(this)); }

// Operations of LUID.

Result<MibIPInterfaceRow> LUID::IPInterface(AddressFamily family) const {
  MibIPInterfaceRow row;
  (void)row.Init();
  // The key fields are filled after Init, so that the defaults cannot overwrite them.
  row.Family = family;
  row.InterfaceLUID = *this;
  if (Error err = row.get()) return err;
  return row;
}

Result<MibIfRow2> LUID::Interface() const {
  MibIfRow2 row;
  row.InterfaceLUID = *this;
  if (Error err = row.get()) return err;
  return row;
}

Result<GUID> LUID::GUIDValue() const {
  GUID guid;
  if (Error err = SysErr(Sys().ConvertInterfaceLuidToGuid(this, &guid))) return err;
  return guid;
}

// The lookup key is the interface and the address without a prefix length; OnLinkPrefixLength in
// the returned row comes from the system.
Result<MibUnicastIPAddressRow> LUID::IPAddress(const netip::Addr& addr) const {
  MibUnicastIPAddressRow row;
  row.InterfaceLUID = *this;
  if (Error err = row.Address.SetAddr(addr)) return err;
  if (Error err = row.get()) return err;
  return row;
}

Error LUID::AddIPAddress(const netip::Prefix& address) const {
  MibUnicastIPAddressRow row;
  (void)row.Init();
  row.InterfaceLUID = *this;
  // The address is submitted as already preferred, with unlimited lifetimes, rather than as one
  // still waiting for duplicate detection.
  row.DadState_ = DadStatePreferred;
  row.ValidLifetime = kInfinite;
  row.PreferredLifetime = kInfinite;
  if (Error err = row.Address.SetAddr(address.GetAddr())) return err;
  row.OnLinkPrefixLength = static_cast<uint8_t>(address.Bits());
  return row.Create();
}

// Stops at the first failure. Addresses added before it stay in place, as there is no rollback.
Error LUID::AddIPAddresses(const std::vector<netip::Prefix>& addresses) const {
  for (const auto& a : addresses) {
    if (Error err = AddIPAddress(a)) return err;
  }
  return {};
}

Error LUID::SetIPAddresses(const std::vector<netip::Prefix>& addresses) const {
  // AFUnspec clears both families, even if the new list holds addresses of one. The flush comes
  // first, so a later failure leaves the interface with part of the new list and without the old
  // one.
  if (Error err = FlushIPAddresses(AFUnspec)) return err;
  return AddIPAddresses(addresses);
}

Error LUID::SetIPAddressesForFamily(AddressFamily family, const std::vector<netip::Prefix>& addresses) const {
  if (Error err = FlushIPAddresses(family)) return err;
  for (const auto& a : addresses) {
    // Addresses of the other family are skipped silently and do not count as an error.
    if (!OfFamily(family, a.GetAddr())) continue;
    if (Error err = AddIPAddress(a)) return err;
  }
  return {};
}

Error LUID::DeleteIPAddress(const netip::Prefix& address) const {
  MibUnicastIPAddressRow row;
  (void)row.Init();
  row.InterfaceLUID = *this;
  if (Error err = row.Address.SetAddr(address.GetAddr())) return err;
  row.OnLinkPrefixLength = static_cast<uint8_t>(address.Bits());
  return row.Delete();
}

Error LUID::FlushIPAddresses(AddressFamily family) const {
  MibTable<MibUnicastIPAddressRow>* table = nullptr;
  if (Error err = SysErr(Sys().GetUnicastIpAddressTable(family, &table))) return err;
  MibUnicastIPAddressRow* rows = table->Rows();
  for (uint32_t i = 0; i < table->NumEntries; i++) {
    // The table covers other interfaces too, hence the LUID check. Delete results are dropped, so
    // the returned status speaks for the table read and not for the single deletions.
    if (rows[i].InterfaceLUID == *this) (void)Sys().DeleteUnicastIpAddressEntry(&rows[i]);
  }
  Sys().FreeMibTable(table);
  return {};
}

// A route is identified by interface, destination and next hop together; the metric is not part of
// the question and is read from the returned row.
Result<MibIPforwardRow2> LUID::Route(const netip::Prefix& destination, const netip::Addr& nextHop) const {
  MibIPforwardRow2 row;
  (void)row.Init();
  row.InterfaceLUID = *this;
  row.ValidLifetime = kInfinite;
  row.PreferredLifetime = kInfinite;
  if (Error err = row.DestinationPrefix.SetPrefix(destination)) return err;
  if (Error err = row.NextHop.SetAddr(nextHop)) return err;
  if (Error err = row.get()) return err;
  return row;
}

Error LUID::AddRoute(const netip::Prefix& destination, const netip::Addr& nextHop, uint32_t metric) const {
  MibIPforwardRow2 row;
  (void)row.Init();
  row.InterfaceLUID = *this;
  if (Error err = row.DestinationPrefix.SetPrefix(destination)) return err;
  if (Error err = row.NextHop.SetAddr(nextHop)) return err;
  row.Metric = metric;
  return row.Create();
}

Error LUID::AddRoutes(const std::vector<RouteData>& routes) const {
  for (const auto& r : routes) {
    if (Error err = AddRoute(r.Destination, r.NextHop, r.Metric)) return err;
  }
  return {};
}

Error LUID::SetRoutes(const std::vector<RouteData>& routes) const {
  // Same order as for addresses: old routes of both families go first, and a failing add leaves
  // the routes added so far.
  if (Error err = FlushRoutes(AFUnspec)) return err;
  return AddRoutes(routes);
}

Error LUID::SetRoutesForFamily(AddressFamily family, const std::vector<RouteData>& routes) const {
  if (Error err = FlushRoutes(family)) return err;
  for (const auto& r : routes) {
    // The destination decides the family; the next hop is not looked at.
    if (!OfFamily(family, r.Destination.GetAddr())) continue;
    if (Error err = AddRoute(r.Destination, r.NextHop, r.Metric)) return err;
  }
  return {};
}

Error LUID::DeleteRoute(const netip::Prefix& destination, const netip::Addr& nextHop) const {
  MibIPforwardRow2 row;
  (void)row.Init();
  row.InterfaceLUID = *this;
  if (Error err = row.DestinationPrefix.SetPrefix(destination)) return err;
  if (Error err = row.NextHop.SetAddr(nextHop)) return err;
  // Reading the route first fills in its remaining fields for the delete, and a route that does
  // not exist ends here with the lookup's error.
  if (Error err = row.get()) return err;
  return row.Delete();
}

Error LUID::FlushRoutes(AddressFamily family) const {
  MibTable<MibIPforwardRow2>* table = nullptr;
  if (Error err = SysErr(Sys().GetIpForwardTable2(family, &table))) return err;
  Error last;
  MibIPforwardRow2* rows = table->Rows();
  for (uint32_t i = 0; i < table->NumEntries; i++) {
    if (!(rows[i].InterfaceLUID == *this)) continue;
    // A failed delete does not stop the loop. With three matching rows where the second fails, the
    // first and third are still removed and the second's error is returned; of several errors the
    // last one wins.
    if (Error err = SysErr(Sys().DeleteIpForwardEntry2(&rows[i]))) last = err;
  }
  Sys().FreeMibTable(table);
  return last;
}

// Package functions.

Result<std::vector<MibIPforwardRow2>> GetIPForwardTable2(AddressFamily family) {
  MibTable<MibIPforwardRow2>* table = nullptr;
  if (Error err = SysErr(Sys().GetIpForwardTable2(family, &table))) return err;
  // The rows are copied out before the system's table is freed, so the caller owns the result.
  std::vector<MibIPforwardRow2> rows(table->Rows(), table->Rows() + table->NumEntries);
  Sys().FreeMibTable(table);
  return rows;
}

Result<AdapterAddressesList> GetAdaptersAddresses(uint32_t family, uint32_t flags) {
  uint32_t size = 15000;
  AdapterAddressesList list;
  for (;;) {
    // Allocated as 64-bit words to align the records, rounding up: 15000 bytes take 1875 words,
    // 15001 take 1876.
    list.buffer = std::make_unique<uint64_t[]>((size + 7) / 8);
    auto* first = reinterpret_cast<IPAdapterAddresses*>(list.buffer.get());
    // The call overwrites size with the size it needs, so the offered size is kept for the
    // comparison below.
    uint32_t have = size;
    uint32_t code = Sys().GetAdaptersAddresses(family, flags, nullptr, first, &size);
    if (code == 0) {
      // The collected pointers point into list.buffer and are valid as long as that buffer lives.
      for (IPAdapterAddresses* a = first; a != nullptr; a = a->Next) list.adapters.push_back(a);
      return list;
    }
    // Retries when the buffer was too small and a larger size was asked for. An overflow that asks
    // for no more than was offered is returned as an error, which prevents an endless loop.
    if (code != winerror::kErrorBufferOverflow || size <= have) return SysErr(code);
  }
}

}  // namespace velkor::tun::internal::winipcfg
