// The system functions the layer calls, in their Windows shapes: arguments
// pass through unchanged and a non-zero result is a Windows error code. The
// process uses one System (Linux: rtnetlink, sysctls, a DNS state file);
// tests put their own in its place with ScopedSystem.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tun/internal/winipcfg/types.h"

namespace velkor::tun::internal::winipcfg {

using NotificationHandle = uintptr_t;
using InterfaceChangeFn = void (*)(void* callerContext, const MibIPInterfaceRow* row, MibNotificationType type);
using RouteChangeFn = void (*)(void* callerContext, const MibIPforwardRow2* row, MibNotificationType type);

class System {
 public:
  virtual ~System() = default;
  virtual uint32_t CancelMibChangeNotify2(NotificationHandle handle) = 0;
  virtual uint32_t ConvertInterfaceLuidToGuid(const LUID* luid, GUID* guid) = 0;
  virtual uint32_t CreateIpForwardEntry2(const MibIPforwardRow2* row) = 0;
  virtual uint32_t CreateUnicastIpAddressEntry(const MibUnicastIPAddressRow* row) = 0;
  virtual uint32_t DeleteIpForwardEntry2(const MibIPforwardRow2* row) = 0;
  virtual uint32_t DeleteUnicastIpAddressEntry(const MibUnicastIPAddressRow* row) = 0;
  virtual void FreeMibTable(void* table) = 0;
  virtual uint32_t GetIfEntry2(MibIfRow2* row) = 0;
  // Level MibIfEntryNormalWithoutStatistics leaves the counters zero.
  virtual uint32_t GetIfEntry2Ex(uint32_t level, MibIfRow2* row) = 0;
  // The index of the interface the system would send to destination by
  // (a route lookup: nothing is sent).
  virtual uint32_t GetBestInterfaceEx(const RawSockaddrInet* destination, uint32_t* bestIfIndex) = 0;
  virtual uint32_t GetIpForwardEntry2(MibIPforwardRow2* row) = 0;
  virtual uint32_t GetIpForwardTable2(AddressFamily family, MibTable<MibIPforwardRow2>** table) = 0;
  virtual uint32_t GetIpInterfaceEntry(MibIPInterfaceRow* row) = 0;
  virtual uint32_t GetUnicastIpAddressEntry(MibUnicastIPAddressRow* row) = 0;
  virtual uint32_t GetUnicastIpAddressTable(AddressFamily family, MibTable<MibUnicastIPAddressRow>** table) = 0;
  virtual void InitializeIpForwardEntry(MibIPforwardRow2* row) = 0;
  virtual void InitializeIpInterfaceEntry(MibIPInterfaceRow* row) = 0;
  virtual void InitializeUnicastIpAddressEntry(MibUnicastIPAddressRow* row) = 0;
  virtual uint32_t NotifyIpInterfaceChange(AddressFamily family, InterfaceChangeFn callback, void* callerContext,
                                           bool initialNotification, NotificationHandle* handle) = 0;
  virtual uint32_t NotifyRouteChange2(AddressFamily family, RouteChangeFn callback, void* callerContext,
                                      bool initialNotification, NotificationHandle* handle) = 0;
  // ERROR_PROC_NOT_FOUND (127) where the system lacks the function.
  virtual uint32_t SetInterfaceDnsSettings(const GUID* guid, const DNSInterfaceSettings* settings) = 0;
  virtual uint32_t SetIpForwardEntry2(const MibIPforwardRow2* row) = 0;
  virtual uint32_t SetIpInterfaceEntry(const MibIPInterfaceRow* row) = 0;
  virtual uint32_t SetUnicastIpAddressEntry(const MibUnicastIPAddressRow* row) = 0;
  // Fills buffer with the adapter chain (default gateways only with
  // GAAFlagIncludeGateways, no DNS servers with GAAFlagSkipDNSServer); ERROR_BUFFER_OVERFLOW (111) with the
  // needed size in *size when it does not fit.
  virtual uint32_t GetAdaptersAddresses(uint32_t family, uint32_t flags, void* reserved,
                                        IPAdapterAddresses* buffer, uint32_t* size) = 0;
  // Where "netsh.exe" lives.
  virtual Result<std::string> SystemDirectory() = 0;
};

// The process's system; the Linux one unless a test replaced it.
System& Sys();

class ScopedSystem {
 public:
  explicit ScopedSystem(System* replacement);
  ~ScopedSystem();
  ScopedSystem(const ScopedSystem&) = delete;
  ScopedSystem& operator=(const ScopedSystem&) = delete;

 private:
  System* previous_;
};

// The error value for a non-zero system result (none for 0).
Error SysErr(uint32_t code);

}  // namespace velkor::tun::internal::winipcfg
