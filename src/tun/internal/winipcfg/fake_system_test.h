// A System whose tables live in memory, for the logic above the bindings.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/winerror/winerror.h"
#include "tun/internal/winipcfg/winipcfg.h"

namespace velkor::tun::internal::winipcfg {

// Tests fill the public fields, run the code under test and then read back what was recorded; 0 is
// success throughout. GetIfEntry2, GetIpInterfaceEntry and GetIpForwardTable2 lock mu themselves,
// so a test must not hold it while calling them on the same thread. The other methods touch the
// tables without it.
class FakeSystem : public System {
 public:
  // Guards the tables for tests whose readers run on other tasks.
  std::mutex mu;
  std::vector<MibUnicastIPAddressRow> addresses;
  std::vector<MibIPforwardRow2> routes;
  // Deleting a route adds it here and leaves routes alone, so a deleted route still shows up in
  // later table reads.
  std::vector<MibIPforwardRow2> deletedRoutes;
  // Rows added through the create call, in order. Unlike addresses, it leaves out rows the test
  // put in directly and keeps those deleted since.
  std::vector<MibUnicastIPAddressRow> created;
  std::map<uint64_t, uint32_t> deleteRouteFailures;  // by metric: the code to fail with
  MibIPInterfaceRow ipInterface;
  std::map<uint64_t, MibIfRow2> ifRows;           // by LUID
  std::map<uint64_t, MibIPInterfaceRow> ipRows;   // by LUID; ipInterface otherwise
  // When non-zero, it is returned before any row is looked up or written.
  uint32_t getIpInterfaceCode = 0;
  uint32_t dnsCode = 0;
  std::vector<DNSInterfaceSettings> dnsCalls;
  // Text copies that match dnsCalls by position. The recorded settings hold only pointers into the
  // caller's memory, which may be gone once the call returns, so tests compare these.
  std::vector<std::u16string> nameServers, searchLists;
  std::string systemDirectory;
  uint32_t bestIndex = 0;
  uint32_t adaptersNeed = 0;
  int adaptersCalls = 0;
  // When non-zero, both kinds of registration fail with it and are not counted.
  uint32_t notifyCode = 0;
  int notifyRegistrations = 0, notifyCancels = 0;
  // The callback registered last, for a test to fire by hand. Cancelling does not clear it, and
  // the context pointer is not kept.
  RouteChangeFn routeFn = nullptr;
  InterfaceChangeFn interfaceFn = nullptr;

  uint32_t CancelMibChangeNotify2(NotificationHandle) override {
    notifyCancels++;
    return 0;
  }
  // The GUID depends on the interface index alone, so it is the same on each call: index 12 is
  // always hashed from "if12".
  uint32_t ConvertInterfaceLuidToGuid(const LUID* luid, GUID* guid) override {
    *guid = GUIDFromName("if" + std::to_string(luid->Index()));
    return 0;
  }
  uint32_t CreateIpForwardEntry2(const MibIPforwardRow2* row) override {
    routes.push_back(*row);
    return 0;
  }
  uint32_t CreateUnicastIpAddressEntry(const MibUnicastIPAddressRow* row) override {
    created.push_back(*row);
    addresses.push_back(*row);
    return 0;
  }
  uint32_t DeleteIpForwardEntry2(const MibIPforwardRow2* row) override {
    // Choosing by metric lets a test fail some routes of a batch and not others. A failed delete
    // is not recorded.
    auto it = deleteRouteFailures.find(row->Metric);
    if (it != deleteRouteFailures.end()) return it->second;
    deletedRoutes.push_back(*row);
    return 0;
  }
  uint32_t DeleteUnicastIpAddressEntry(const MibUnicastIPAddressRow* row) override {
    for (auto it = addresses.begin(); it != addresses.end(); ++it) {
      // The prefix length plays no part in the match, and only the first matching row goes.
      // Returning at once matters, as erase invalidates the iterator.
      if (it->InterfaceLUID == row->InterfaceLUID && it->Address.Addr() == row->Address.Addr()) {
        addresses.erase(it);
        return 0;
      }
    }
    return common::winerror::kErrorNotFound;
  }
  // Pairs with the calloc in Table.
  void FreeMibTable(void* table) override { std::free(table); }
  uint32_t GetIfEntry2(MibIfRow2* row) override {
    std::lock_guard lock(mu);
    auto it = ifRows.find(row->InterfaceLUID.Value);
    if (it == ifRows.end()) return common::winerror::kErrorNotFound;
    *row = it->second;
    return 0;
  }
  // Takes no lock of its own, because GetIfEntry2 locks mu and a second lock on the same thread
  // would deadlock.
  uint32_t GetIfEntry2Ex(uint32_t, MibIfRow2* row) override { return GetIfEntry2(row); }
  uint32_t GetBestInterfaceEx(const RawSockaddrInet*, uint32_t* index) override {
    if (bestIndex == 0) return common::winerror::kErrorNotFound;
    *index = bestIndex;
    return 0;
  }
  uint32_t GetIpForwardEntry2(MibIPforwardRow2* row) override {
    for (const auto& r : routes) {
      // Interface, destination and next hop form the key. Of two routes that differ only in
      // metric, the earlier one is returned.
      if (r.InterfaceLUID == row->InterfaceLUID && r.DestinationPrefix.Prefix() == row->DestinationPrefix.Prefix() &&
          r.NextHop.Addr() == row->NextHop.Addr()) {
        *row = r;
        return 0;
      }
    }
    return common::winerror::kErrorNotFound;
  }
  template <class Row>
  static MibTable<Row>* Table(const std::vector<Row>& rows) {
    // The 8 bytes ahead of the rows leave room for the count, so even an empty table is a valid
    // block. The caller owns it and must release it through FreeMibTable.
    auto* t = static_cast<MibTable<Row>*>(std::calloc(1, 8 + rows.size() * sizeof(Row)));
    t->NumEntries = static_cast<uint32_t>(rows.size());
    for (size_t i = 0; i < rows.size(); i++) t->Rows()[i] = rows[i];
    return t;
  }
  // The family is ignored and all routes come back, whereas the address table below is filtered.
  uint32_t GetIpForwardTable2(AddressFamily, MibTable<MibIPforwardRow2>** table) override {
    std::lock_guard lock(mu);
    *table = Table(routes);
    return 0;
  }
  uint32_t GetIpInterfaceEntry(MibIPInterfaceRow* row) override {
    std::lock_guard lock(mu);
    if (getIpInterfaceCode != 0) return getIpInterfaceCode;
    // The lookup keys are saved because the whole row is overwritten next. Putting them back makes
    // the shared ipInterface row look like that of the interface and family asked for.
    AddressFamily f = row->Family;
    LUID l = row->InterfaceLUID;
    auto it = ipRows.find(l.Value);
    *row = it != ipRows.end() ? it->second : ipInterface;
    row->Family = f;
    row->InterfaceLUID = l;
    return 0;
  }
  uint32_t GetUnicastIpAddressEntry(MibUnicastIPAddressRow*) override { return common::winerror::kErrorNotFound; }
  uint32_t GetUnicastIpAddressTable(AddressFamily family, MibTable<MibUnicastIPAddressRow>** table) override {
    std::vector<MibUnicastIPAddressRow> rows;
    for (const auto& a : addresses) {
      if (family == AFUnspec || a.Address.Family == family) rows.push_back(a);
    }
    *table = Table(rows);
    return 0;
  }
  void InitializeIpForwardEntry(MibIPforwardRow2* row) override {
    *row = MibIPforwardRow2{};
    row->Protocol = RouteProtocolNetMgmt;
  }
  void InitializeIpInterfaceEntry(MibIPInterfaceRow* row) override { *row = MibIPInterfaceRow{}; }
  void InitializeUnicastIpAddressEntry(MibUnicastIPAddressRow* row) override {
    *row = MibUnicastIPAddressRow{};
    row->PrefixOrigin_ = PrefixOriginUnchanged;
    row->SuffixOrigin_ = SuffixOriginUnchanged;
  }
  uint32_t NotifyIpInterfaceChange(AddressFamily, InterfaceChangeFn cb, void*, bool, NotificationHandle* h) override {
    if (notifyCode != 0) return notifyCode;
    notifyRegistrations++;
    interfaceFn = cb;
    *h = 1;
    return 0;
  }
  uint32_t NotifyRouteChange2(AddressFamily, RouteChangeFn cb, void*, bool, NotificationHandle* h) override {
    if (notifyCode != 0) return notifyCode;
    notifyRegistrations++;
    routeFn = cb;
    *h = 2;
    return 0;
  }
  uint32_t SetInterfaceDnsSettings(const GUID*, const DNSInterfaceSettings* s) override {
    // Recorded before dnsCode is returned, so failed attempts count as calls too.
    dnsCalls.push_back(*s);
    // A null pointer is stored as a visible marker, which keeps it distinct from an empty text.
    nameServers.push_back(s->NameServer ? s->NameServer : u"(null)");
    searchLists.push_back(s->SearchList ? s->SearchList : u"(null)");
    return dnsCode;
  }
  uint32_t SetIpForwardEntry2(const MibIPforwardRow2*) override { return 0; }
  uint32_t SetIpInterfaceEntry(const MibIPInterfaceRow*) override { return 0; }
  uint32_t SetUnicastIpAddressEntry(const MibUnicastIPAddressRow*) override { return 0; }
  // Two adapters; reports adaptersNeed as the size it needs.
  uint32_t GetAdaptersAddresses(uint32_t, uint32_t, void*, IPAdapterAddresses* buffer, uint32_t* size) override {
    // Counts the calls that only learn the size as well, so one retry after a short buffer makes
    // two.
    adaptersCalls++;
    if (*size < adaptersNeed) {
      *size = adaptersNeed;
      return common::winerror::kErrorBufferOverflow;
    }
    buffer[0] = IPAdapterAddresses{};
    buffer[1] = IPAdapterAddresses{};
    buffer[0].LUID_ = LUID{1};
    // The list is linked inside the caller's buffer, which must have room for two records. With
    // adaptersNeed at 0 the size is not checked.
    buffer[0].Next = &buffer[1];
    buffer[1].LUID_ = LUID{2};
    return 0;
  }
  Result<std::string> SystemDirectory() override { return systemDirectory; }
};

}  // namespace velkor::tun::internal::winipcfg
