// Interface, address and route records in the published 64-bit Windows
// layouts, with the Windows enumeration values. The change callbacks copy
// rows by these sizes, so the sizes are checked below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions/error.h"
#include "common/netip/addr.h"

namespace velkor::tun::internal::winipcfg {



namespace netip = common::netip;

using AddressFamily = uint16_t;
// These are the Windows numbers. AFInet6 is 23 here while Linux's AF_INET6 is 10, so a family
// taken from a Linux socket or netlink message has to be translated before it goes into a row;
// only 0 and 2 agree.
inline constexpr AddressFamily AFUnspec = 0;
inline constexpr AddressFamily AFInet = 2;
inline constexpr AddressFamily AFInet6 = 23;

using IfOperStatus = uint32_t;
// The values start at 1, so the zero default of the OperStatus fields is none of them. Linux
// numbers its operstates otherwise: its IF_OPER_UP is 6, which would read as NotPresent here.
inline constexpr IfOperStatus IfOperStatusUp = 1;
inline constexpr IfOperStatus IfOperStatusDown = 2;
inline constexpr IfOperStatus IfOperStatusTesting = 3;
inline constexpr IfOperStatus IfOperStatusUnknown = 4;
inline constexpr IfOperStatus IfOperStatusDormant = 5;
inline constexpr IfOperStatus IfOperStatusNotPresent = 6;
inline constexpr IfOperStatus IfOperStatusLowerLayerDown = 7;

using IfType = uint32_t;
// Not the Linux link types: the tests expect link type 772 to become 24 and 65534 to become 53. A
// value must fit 16 bits, as it also goes into the top of a LUID.
inline constexpr IfType IfTypeOther = 1;
inline constexpr IfType IfTypeEthernetCSMACD = 6;
inline constexpr IfType IfTypePPP = 23;
inline constexpr IfType IfTypeSoftwareLoopback = 24;
inline constexpr IfType IfTypePropVirtual = 53;
inline constexpr IfType IfTypeIEEE80211 = 71;
inline constexpr IfType IfTypeTunnel = 131;
inline constexpr IfType IfTypeWWANPP = 243;
inline constexpr IfType IfTypeWWANPP2 = 244;

// GetIfEntry2Ex levels.
inline constexpr uint32_t MibIfEntryNormal = 0;
// Level 1 has no constant here, and the tests expect GetIfEntry2Ex to answer it with
// ERROR_INVALID_PARAMETER. At level 2 they expect the traffic counters to stay zero.
inline constexpr uint32_t MibIfEntryNormalWithoutStatistics = 2;

// GetAdaptersAddresses flags the Linux system honours.
inline constexpr uint32_t GAAFlagSkipDNSServer = 0x0008;
// The two flags work in opposite senses: the one above takes DNS servers out of the answer, this
// one adds gateways. Flags of 0 thus ask for DNS servers but no gateways.
inline constexpr uint32_t GAAFlagIncludeGateways = 0x0080;

using DadState = uint32_t;
// Zero is Invalid, so a row whose DadState_ was left at its default does not describe a usable
// address. The tests expect rows added through a LUID to carry Preferred.
inline constexpr DadState DadStateInvalid = 0;
inline constexpr DadState DadStateTentative = 1;
inline constexpr DadState DadStateDuplicate = 2;
inline constexpr DadState DadStateDeprecated = 3;
inline constexpr DadState DadStatePreferred = 4;

using PrefixOrigin = uint32_t;
inline constexpr PrefixOrigin PrefixOriginOther = 0;
inline constexpr PrefixOrigin PrefixOriginManual = 1;
inline constexpr PrefixOrigin PrefixOriginWellKnown = 2;
inline constexpr PrefixOrigin PrefixOriginDHCP = 3;
inline constexpr PrefixOrigin PrefixOriginRouterAdvertisement = 4;
// The tests expect this value in a created row whose origin nobody chose, because Init put it
// there. Don't take it for an origin that was read from the system.
inline constexpr PrefixOrigin PrefixOriginUnchanged = 16;
using SuffixOrigin = uint32_t;
inline constexpr SuffixOrigin SuffixOriginOther = 0;
inline constexpr SuffixOrigin SuffixOriginManual = 1;
// The numbering differs from PrefixOrigin: 4 is a link-layer address here but a router
// advertisement there. Both types are plain uint32_t, so the compiler does not notice a mix-up.
inline constexpr SuffixOrigin SuffixOriginLinkLayerAddress = 4;
inline constexpr SuffixOrigin SuffixOriginRandom = 5;
inline constexpr SuffixOrigin SuffixOriginUnchanged = 16;

using RouteProtocol = uint32_t;
// Protocols start at 1 but the origins below start at 0. A default-constructed route row therefore
// has the origin Manual and a protocol that matches none of these names.
inline constexpr RouteProtocol RouteProtocolOther = 1;
inline constexpr RouteProtocol RouteProtocolLocal = 2;
inline constexpr RouteProtocol RouteProtocolNetMgmt = 3;
using RouteOrigin = uint32_t;
inline constexpr RouteOrigin RouteOriginManual = 0;
inline constexpr RouteOrigin RouteOriginWellKnown = 1;
inline constexpr RouteOrigin RouteOriginDHCP = 2;
inline constexpr RouteOrigin RouteOriginRouterAdvertisement = 3;

using RouterDiscoveryBehavior = int32_t;
inline constexpr RouterDiscoveryBehavior RouterDiscoveryDisabled = 0;
inline constexpr RouterDiscoveryBehavior RouterDiscoveryEnabled = 1;
inline constexpr RouterDiscoveryBehavior RouterDiscoveryDHCP = 2;
// The reason the alias is signed: stored in an unsigned field, -1 would compare as 0xFFFFFFFF.
inline constexpr RouterDiscoveryBehavior RouterDiscoveryUnchanged = -1;
using LinkLocalAddressBehavior = int32_t;
using TunnelType = uint32_t;
using NdisMedium = uint32_t;
using NdisPhysicalMedium = uint32_t;
using NetIfAccessType = uint32_t;
using NetIfDirectionType = uint32_t;
using NetIfAdminStatus = uint32_t;
inline constexpr NetIfAdminStatus NetIfAdminStatusUp = 1;
inline constexpr NetIfAdminStatus NetIfAdminStatusDown = 2;
using NetIfMediaConnectState = uint32_t;
inline constexpr NetIfMediaConnectState MediaConnectStateUnknown = 0;
inline constexpr NetIfMediaConnectState MediaConnectStateConnected = 1;
inline constexpr NetIfMediaConnectState MediaConnectStateDisconnected = 2;
using NetIfConnectionType = uint32_t;
using InterfaceAndOperStatusFlags = uint8_t;
// The HardwareInterface bit of InterfaceAndOperStatusFlags.
inline constexpr InterfaceAndOperStatusFlags IfFlagHardwareInterface = 0x01;
using OffloadRod = uint8_t;
using IPAAFlags = uint32_t;

using MibNotificationType = uint32_t;
// Zero is a real notification, a change of parameters, so it can't be used to mean that nothing
// happened.
inline constexpr MibNotificationType MibParameterNotification = 0;
inline constexpr MibNotificationType MibAddInstance = 1;
inline constexpr MibNotificationType MibDeleteInstance = 2;
inline constexpr MibNotificationType MibInitialNotification = 3;

// The members leave no gaps (4 + 2 + 2 + 8 = 16 bytes) and need only 4-byte alignment. That lets
// the records below hold a GUID at offsets that are no multiple of 8, such as 28 in MibIfRow2.
struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};
  bool operator==(const GUID&) const = default;
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
  std::string String() const;
};
static_assert(sizeof(GUID) == 16);

// Declared ahead because the records and LUID need each other: the rows hold a LUID by value, so
// it must be complete first, while its methods only name the rows as results, for which a
// declaration is enough.
struct MibUnicastIPAddressRow;
struct MibIPforwardRow2;
struct MibIPInterfaceRow;
struct MibIfRow2;

// The largest interface index a LUID can carry.
inline constexpr uint32_t kMaxLUIDIndex = 0xFFFFFF;

// The per-interface operations are operations of the interface's LUID. On
// Linux the LUID carries the interface index in bits 24-47 and the interface
// type in bits 48-63, as Windows lays them out.
struct LUID {
  // For index 5 and type 6 (Ethernet) the value is 0x0006000005000000: type 0006, index 000005,
  // then 24 low bits that neither of them uses.
  uint64_t Value = 0;

  // The index has 24 bits of room, so one above kMaxLUIDIndex can't come back from Index().
  static LUID FromIndex(uint32_t index, IfType type);
  // The shift drops the low 24 bits and the mask drops the type: 0x0006000005000000 becomes
  // 0x6000005, then 5. A small raw value such as 0x42 has index 0.
  uint32_t Index() const { return static_cast<uint32_t>((Value >> 24) & 0xFFFFFF); }
  // Compares all 64 bits. Two LUIDs with the same index but different types are not equal.
  bool operator==(const LUID&) const = default;

  Result<MibIPInterfaceRow> IPInterface(AddressFamily family) const;
  Result<MibIfRow2> Interface() const;
  Result<GUID> GUIDValue() const;
  Result<MibUnicastIPAddressRow> IPAddress(const netip::Addr& addr) const;
  Error AddIPAddress(const netip::Prefix& address) const;
  // The tests expect an invalid prefix to fail with ERROR_INVALID_PARAMETER before the system is
  // asked to create anything.
  Error AddIPAddresses(const std::vector<netip::Prefix>& addresses) const;
  Error SetIPAddresses(const std::vector<netip::Prefix>& addresses) const;
  Error SetIPAddressesForFamily(AddressFamily family, const std::vector<netip::Prefix>& addresses) const;
  Error DeleteIPAddress(const netip::Prefix& address) const;
  Error FlushIPAddresses(AddressFamily family) const;
  Result<MibIPforwardRow2> Route(const netip::Prefix& destination, const netip::Addr& nextHop) const;
  Error AddRoute(const netip::Prefix& destination, const netip::Addr& nextHop, uint32_t metric) const;
  // RouteData is defined at the end of this header. The word struct declares it in this namespace
  // on the spot, and a reference to a vector of it needs no complete type in a declaration.
  Error AddRoutes(const std::vector<struct RouteData>& routes) const;
  Error SetRoutes(const std::vector<struct RouteData>& routes) const;
  Error SetRoutesForFamily(AddressFamily family, const std::vector<struct RouteData>& routes) const;
  // The route is looked up first. If there is none, the lookup's error comes back and nothing is
  // deleted.
  Error DeleteRoute(const netip::Prefix& destination, const netip::Addr& nextHop) const;
  // Goes on after a failed delete and returns the last failure, so an error does not mean that the
  // remaining routes are still there.
  Error FlushRoutes(AddressFamily family) const;

  // DNS settings (dns.cpp).
  Error SetDNS(AddressFamily family, const std::vector<netip::Addr>& servers,
               const std::vector<std::string>& domains) const;
  Error FlushDNS(AddressFamily family) const;
  Error DisableDNSRegistration() const;
  Result<std::vector<netip::Addr>> DNS() const;
};
// None of the methods is virtual, so they add no bytes. Another data member or a virtual method
// would shift the fields behind the LUID in the records that hold one.
static_assert(sizeof(LUID) == 8);

// SOCKADDR_INET: the family, then the sockaddr_in or sockaddr_in6 bytes.
struct alignas(4) RawSockaddrInet {
  AddressFamily Family = 0;
  // Offsets here are two less than in the sockaddr, as the family is outside. Bytes 0-1 are the
  // port. IPv4 has its address at 2-5; IPv6 has the flow label at 2-5, the address at 6-21 and the
  // scope id at 22-25.
  std::array<uint8_t, 26> data{};

  // Family, port (network order), address bytes; IPv6 adds a zero flow label
  // and the zone as scope id when it is a decimal number below 2^32. The
  // invalid address fails with ERROR_INVALID_PARAMETER and changes nothing.
  Error SetAddrPort(const netip::Addr& addr, uint16_t port);
  // Also resets the port to 0, so a port set earlier is lost; use SetAddrPort to keep one.
  Error SetAddr(const netip::Addr& addr) { return SetAddrPort(addr, 0); }
  // A non-zero scope id comes back as a decimal zone: fe80::1%7 survives the round trip, while
  // fe80::1%eth0 was stored with scope 0 and returns as fe80::1.
  netip::Addr Addr() const;
  uint16_t Port() const;
  // Inside this struct the plain names Addr and AddrPort mean the methods, so the types need their
  // netip:: prefix.
  netip::AddrPort AddrPort() const { return {Addr(), Port()}; }
};
static_assert(sizeof(RawSockaddrInet) == 28);

struct IPAddressPrefix {
  RawSockaddrInet RawPrefix;
  // Nothing ties this to the family when it is written directly. Prefix() then gives an invalid
  // prefix for a length out of range, such as 33 with IPv4 or 129 with IPv6, so check IsValid() on
  // rows from elsewhere.
  uint8_t PrefixLength = 0;
  uint8_t reserved[3]{};

  Error SetPrefix(const netip::Prefix& prefix);
  netip::Prefix Prefix() const;
};
static_assert(sizeof(IPAddressPrefix) == 32);

struct MibUnicastIPAddressRow {
  RawSockaddrInet Address;
  // The address ends at 28 and the LUID needs an 8-byte boundary, hence four bytes of filler up to
  // 32. As a named member the filler is zeroed and not left indeterminate.
  uint32_t pad0 = 0;
  LUID InterfaceLUID;
  uint32_t InterfaceIndex = 0;
  // The trailing underscore keeps the member from taking over the name of its own type within the
  // struct.
  PrefixOrigin PrefixOrigin_ = 0;
  SuffixOrigin SuffixOrigin_ = 0;
  // Lifetimes are in seconds and 0xFFFFFFFF means without end, which the tests expect for
  // addresses added through a LUID. The default 0 is a lifetime that is already over.
  uint32_t ValidLifetime = 0;
  uint32_t PreferredLifetime = 0;
  uint8_t OnLinkPrefixLength = 0;
  uint8_t SkipAsSource = 0;
  uint8_t pad1[2]{};
  DadState DadState_ = 0;
  uint32_t ScopeID = 0;
  int64_t CreationTimeStamp = 0;

  // Belongs before the caller's own fields are filled in, so that its defaults stand only where
  // the caller chose nothing.
  Error Init();
  Error Set() const;
  Error Create() const;
  Error Delete() const;
  // Not const, unlike Set, Create and Delete, because the answer is read into this same row.
  Error get();
};
static_assert(sizeof(MibUnicastIPAddressRow) == 80);
static_assert(offsetof(MibUnicastIPAddressRow, InterfaceLUID) == 32);
// The size check alone would miss two fields of equal width that changed places or a gap that
// moved; the offset checks pin positions behind the filler.
static_assert(offsetof(MibUnicastIPAddressRow, DadState_) == 64);

struct MibIPforwardRow2 {
  LUID InterfaceLUID;
  uint32_t InterfaceIndex = 0;
  // Starts at 12 and ends at 44, where NextHop follows directly. This works without filler because
  // the address records need only 4-byte alignment.
  IPAddressPrefix DestinationPrefix;
  RawSockaddrInet NextHop;
  uint8_t SitePrefixLength = 0;
  uint8_t pad0[3]{};
  uint32_t ValidLifetime = 0;
  uint32_t PreferredLifetime = 0;
  // The route's own share of the cost. Windows adds the interface metric to it when it ranks
  // routes.
  uint32_t Metric = 0;
  RouteProtocol Protocol = 0;
  uint8_t Loopback = 0;
  uint8_t AutoconfigureAddress = 0;
  uint8_t Publish = 0;
  uint8_t Immortal = 0;
  uint32_t Age = 0;
  RouteOrigin Origin = 0;

  Error Init();
  Error Set() const;
  Error Create() const;
  Error Delete() const;
  Error get();
};
static_assert(sizeof(MibIPforwardRow2) == 104);
static_assert(offsetof(MibIPforwardRow2, NextHop) == 44);
static_assert(offsetof(MibIPforwardRow2, Metric) == 84);

struct MibIPInterfaceRow {
  AddressFamily Family = 0;
  uint8_t pad0[6]{};
  LUID InterfaceLUID;
  uint32_t InterfaceIndex = 0;
  uint32_t MaxReassemblySize = 0;
  uint64_t InterfaceIdentifier = 0;
  uint32_t MinRouterAdvertisementInterval = 0;
  uint32_t MaxRouterAdvertisementInterval = 0;
  uint8_t AdvertisingEnabled = 0;
  uint8_t ForwardingEnabled = 0;
  uint8_t WeakHostSend = 0;
  uint8_t WeakHostReceive = 0;
  uint8_t UseAutomaticMetric = 0;
  uint8_t UseNeighborUnreachabilityDetection = 0;
  uint8_t ManagedAddressConfigurationSupported = 0;
  uint8_t OtherStatefulConfigurationSupported = 0;
  uint8_t AdvertiseDefaultRoute = 0;
  // Nine one-byte flags fill 40 to 48; three more bytes bring the next 32-bit field to 52.
  uint8_t pad1[3]{};
  RouterDiscoveryBehavior RouterDiscoveryBehavior_ = 0;
  uint32_t DadTransmits = 0;
  uint32_t BaseReachableTime = 0;
  uint32_t RetransmitTime = 0;
  uint32_t PathMTUDiscoveryTimeout = 0;
  LinkLocalAddressBehavior LinkLocalAddressBehavior_ = 0;
  uint32_t LinkLocalAddressTimeout = 0;
  uint32_t ZoneIndices[16]{};
  // Four bytes wide here but one byte in MibIPforwardRow2, so a copy between the two must narrow
  // or widen it.
  uint32_t SitePrefixLength = 0;
  uint32_t Metric = 0;
  uint32_t NLMTU = 0;
  uint8_t Connected = 0;
  uint8_t SupportsWakeUpPatterns = 0;
  uint8_t SupportsNeighborDiscovery = 0;
  uint8_t SupportsRouterDiscovery = 0;
  uint32_t ReachableTime = 0;
  OffloadRod TransmitOffload = 0;
  OffloadRod ReceiveOffload = 0;
  uint8_t DisableDefaultRoutes = 0;
  uint8_t pad2 = 0;

  Error Init();
  Error Set() const;
  // The read, with the site prefix length corrected (above 32 → 0 for
  // IPv4, above 128 → 128 for IPv6).
  Error get();
};
static_assert(sizeof(MibIPInterfaceRow) == 168);
static_assert(offsetof(MibIPInterfaceRow, RouterDiscoveryBehavior_) == 52);
static_assert(offsetof(MibIPInterfaceRow, SitePrefixLength) == 144);
static_assert(offsetof(MibIPInterfaceRow, Connected) == 156);

// Texts of the records: UTF-16 of at most max units (stopping at a zero)
// to UTF-8, and UTF-8 into out, cut to max - 1 units and ended by a zero.
std::string FromUTF16(const char16_t* s, size_t max);
// max counts the closing zero: "abc" with max 3 gives "ab". A character that needs two units is
// dropped whole when only one is left, and a byte that is not valid UTF-8 becomes one unit of the
// same value.
void ToUTF16(std::string_view text, char16_t* out, size_t max);

struct MibIfRow2 {
  LUID InterfaceLUID;
  uint32_t InterfaceIndex = 0;
  GUID InterfaceGUID;
  // 256 units and a closing zero. The two texts are lower-case because the methods Alias and
  // Description have the upper-case names.
  char16_t alias[257]{};
  char16_t description[257]{};
  // The one length for both 32-byte arrays below; there is no separate count for the permanent
  // address.
  uint32_t physicalAddressLength = 0;
  uint8_t physicalAddress[32]{};
  uint8_t permanentPhysicalAddress[32]{};
  uint32_t MTU = 0;
  IfType Type = 0;
  TunnelType TunnelType_ = 0;
  NdisMedium MediaType = 0;
  NdisPhysicalMedium PhysicalMediumType = 0;
  NetIfAccessType AccessType = 0;
  NetIfDirectionType DirectionType = 0;
  InterfaceAndOperStatusFlags InterfaceAndOperStatusFlags_ = 0;
  uint8_t pad0[3]{};
  IfOperStatus OperStatus = 0;
  NetIfAdminStatus AdminStatus = 0;
  NetIfMediaConnectState MediaConnectState = 0;
  GUID NetworkGUID;
  NetIfConnectionType ConnectionType = 0;
  // ConnectionType ends at 1188, and the 64-bit speeds need 1192.
  uint32_t pad1 = 0;
  // In bits per second. Linux gives megabits, so a sysfs speed of 1000 has to become 1000000000.
  uint64_t TransmitLinkSpeed = 0;
  uint64_t ReceiveLinkSpeed = 0;
  uint64_t InOctets = 0, InUcastPkts = 0, InNUcastPkts = 0, InDiscards = 0, InErrors = 0,
           InUnknownProtos = 0, InUcastOctets = 0, InMulticastOctets = 0, InBroadcastOctets = 0;
  uint64_t OutOctets = 0, OutUcastPkts = 0, OutNUcastPkts = 0, OutDiscards = 0, OutErrors = 0,
           OutUcastOctets = 0, OutMulticastOctets = 0, OutBroadcastOctets = 0, OutQLen = 0;

  std::string Alias() const;
  std::string Description() const;
  std::vector<uint8_t> PhysicalAddress() const;
  std::vector<uint8_t> PermanentPhysicalAddress() const;
  // Fills the private text fields (used by the system layer).
  void SetAlias(std::string_view text);
  void SetDescription(std::string_view text);
  void SetPhysicalAddress(const uint8_t* bytes, size_t n);

  Error get();
};
static_assert(sizeof(MibIfRow2) == 1352);
static_assert(offsetof(MibIfRow2, OperStatus) == 1156);
static_assert(offsetof(MibIfRow2, TransmitLinkSpeed) == 1192);

// SOCKET_ADDRESS
struct SocketAddress {
  // A borrowed pointer. In an adapter list it stays good only while the AdapterAddressesList that
  // owns the buffer lives.
  RawSockaddrInet* Sockaddr = nullptr;
  int32_t SockaddrLength = 0;
  uint32_t pad = 0;
};
static_assert(sizeof(SocketAddress) == 16);

// The DNS server, gateway and WINS chains share one layout.
struct IPAdapterDNSServerAddress {
  uint32_t Length = 0;
  uint32_t Reserved = 0;
  IPAdapterDNSServerAddress* Next = nullptr;
  SocketAddress Address;
};
using IPAdapterGatewayAddress = IPAdapterDNSServerAddress;
using IPAdapterWINSServerAddress = IPAdapterDNSServerAddress;
static_assert(sizeof(IPAdapterDNSServerAddress) == 32);

struct IPAdapterDNSSuffix {
  IPAdapterDNSSuffix* Next = nullptr;
  char16_t String[256]{};
};
static_assert(sizeof(IPAdapterDNSSuffix) == 520);

struct IPAdapterAddresses {
  uint32_t Length = 0;
  uint32_t IfIndex = 0;
  IPAdapterAddresses* Next = nullptr;
  char* AdapterName = nullptr;
  // The node types of these three chains are not declared here, so the pointers can't be followed
  // without a layout of one's own.
  void* FirstUnicastAddress = nullptr;
  void* FirstAnycastAddress = nullptr;
  void* FirstMulticastAddress = nullptr;
  IPAdapterDNSServerAddress* FirstDNSServerAddress = nullptr;
  char16_t* DNSSuffix = nullptr;
  char16_t* Description = nullptr;
  char16_t* FriendlyName = nullptr;
  // Only 8 bytes, against 32 in MibIfRow2, so a longer hardware address does not fit.
  uint8_t PhysicalAddress[8]{};
  uint32_t PhysicalAddressLength = 0;
  IPAAFlags Flags = 0;
  uint32_t MTU = 0;
  IfType IfType_ = 0;
  IfOperStatus OperStatus = 0;
  uint32_t IPv6IfIndex = 0;
  uint32_t ZoneIndices[16]{};
  void* FirstPrefix = nullptr;
  uint64_t TransmitLinkSpeed = 0;
  uint64_t ReceiveLinkSpeed = 0;
  IPAdapterWINSServerAddress* FirstWINSServerAddress = nullptr;
  IPAdapterGatewayAddress* FirstGatewayAddress = nullptr;
  uint32_t IPv4Metric = 0;
  uint32_t IPv6Metric = 0;
  LUID LUID_;
  SocketAddress DHCPv4Server;
  uint32_t CompartmentID = 0;
  GUID NetworkGUID;
  NetIfConnectionType ConnectionType = 0;
  TunnelType TunnelType_ = 0;
  SocketAddress DHCPv6Server;
  uint8_t DHCPv6ClientDUID[130]{};
  uint8_t pad0[2]{};
  uint32_t DHCPv6ClientDUIDLength = 0;
  uint32_t DHCPv6IAID = 0;
  IPAdapterDNSSuffix* FirstDNSSuffix = nullptr;
};
static_assert(sizeof(IPAdapterAddresses) == 448);
static_assert(offsetof(IPAdapterAddresses, FirstDNSServerAddress) == 48);
static_assert(offsetof(IPAdapterAddresses, LUID_) == 224);
// The compiler adds filler here itself: DHCPv6IAID ends at 436 and the pointer needs 440. The same
// happens before DHCPv6Server, from 276 to 280.
static_assert(offsetof(IPAdapterAddresses, FirstDNSSuffix) == 440);

// DNS_INTERFACE_SETTINGS, version 1.
inline constexpr uint64_t DNSSettingIPv6 = 0x1;
// The bits from here on tell which of the fields below count; a field whose bit is missing is
// ignored. DNSSettingIPv6 differs, as it picks the family that the settings are for.
inline constexpr uint64_t DNSSettingNameserver = 0x2;
inline constexpr uint64_t DNSSettingSearchList = 0x4;
inline constexpr uint64_t DNSSettingRegistrationEnabled = 0x8;
struct DNSInterfaceSettings {
  // Defaults to 0, so whoever fills the record has to set the version too.
  uint32_t Version = 0;
  uint32_t reserved = 0;
  uint64_t Flags = 0;
  // The strings are borrowed and zero-terminated; they must outlive the call that is given the
  // record.
  const char16_t* Domain = nullptr;
  const char16_t* NameServer = nullptr;
  const char16_t* SearchList = nullptr;
  uint32_t RegistrationEnabled = 0;
  uint32_t RegisterAdapterName = 0;
  uint32_t EnableLLMNR = 0;
  uint32_t QueryAdapterName = 0;
  const char16_t* ProfileNameServer = nullptr;
};
static_assert(sizeof(DNSInterfaceSettings) == 64);

// MIB_UNICASTIPADDRESS_TABLE and MIB_IPFORWARD_TABLE2: a count, then the
// rows from the next 8-byte boundary.
template <class Row>
struct MibTable {
  uint32_t NumEntries = 0;
  uint32_t pad = 0;
  // The struct itself is just the 8-byte header, so this is valid only for a table at the start of
  // a larger buffer, and only the first NumEntries rows may be read. With NumEntries 0 the pointer
  // must not be followed.
  Row* Rows() { return reinterpret_cast<Row*>(reinterpret_cast<uint8_t*>(this) + 8); }
};

// One route to add.
struct RouteData {
  netip::Prefix Destination;
  netip::Addr NextHop;
  uint32_t Metric = 0;
  // "{Destination:10.0.0.0/8 NextHop:10.0.0.1 Metric:5}"
  std::string String() const;
};

}  // namespace velkor::tun::internal::winipcfg
