// Filter-driver registration and the path between a filter module, the
// miniport below it and the protocols above it. The miniport side (the Linux
// host adapter, or a test's fake) implements `MiniportOps` and drives the
// filter through the Bind/Unbind/Protocol*/Miniport* calls; the filter calls
// the NdisF* functions, which end in those ops.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lwf/ndis/device.h"
#include "lwf/ndis/types.h"

namespace velkor::lwf::ndis {

inline constexpr uint32_t NDIS_OBJECT_TYPE_DEFAULT = 0x80;
inline constexpr uint32_t NDIS_OBJECT_TYPE_FILTER_DRIVER_CHARACTERISTICS = 0x8B;
inline constexpr uint32_t NDIS_OBJECT_TYPE_FILTER_ATTRIBUTES = 0x8D;
inline constexpr uint32_t OID_TCP_OFFLOAD_PARAMETERS = 0xFC01020C;

struct NDIS_OBJECT_HEADER {
  uint8_t Type = 0;
  uint8_t Revision = 0;
  uint16_t Size = 0;
};

inline constexpr uint32_t NDIS_REQUEST_QUERY = 0, NDIS_REQUEST_SET = 1, NDIS_REQUEST_METHOD = 12;

// Task offload checksum capabilities of one direction and family.
struct NDIS_CHECKSUM_IPV4 {
  uint32_t Encapsulation = 0, IpOptionsSupported = 0, TcpOptionsSupported = 0, TcpChecksum = 0, UdpChecksum = 0,
           IpChecksum = 0;
};
struct NDIS_CHECKSUM_IPV6 {
  uint32_t Encapsulation = 0, IpExtensionHeadersSupported = 0, TcpOptionsSupported = 0, TcpChecksum = 0,
           UdpChecksum = 0;
};
// An adapter's offload record as announced in status indications and the
// attach parameters; the later revisions add fields at the end.
struct NDIS_OFFLOAD {
  NDIS_OBJECT_HEADER Header;
  NDIS_CHECKSUM_IPV4 IPv4Transmit, IPv4Receive;
  NDIS_CHECKSUM_IPV6 IPv6Transmit, IPv6Receive;
  uint32_t LsoV1IPv4Encapsulation = 0, LsoV1IPv4MaxOffloadSize = 0;
  uint32_t IPsecV1Encapsulation = 0, IPsecV1Flags = 0;
  uint32_t LsoV2IPv4Encapsulation = 0, LsoV2IPv4MaxOffloadSize = 0;
  uint32_t LsoV2IPv6Encapsulation = 0, LsoV2IPv6MaxOffloadSize = 0;
  uint32_t Flags = 0;
  // revision 2
  uint32_t IPsecV2Encapsulation = 0, IPsecV2Flags = 0;
  // revision 3
  uint32_t RscIPv4Enabled = 0, RscIPv6Enabled = 0;
  uint32_t GreEncapsulatedOffload = 0;
  // revision 4
  uint32_t EncapsulationTypes = 0, EncapsulationFlags = 0;
};
inline constexpr uint16_t NDIS_SIZEOF_OFFLOAD_REVISION_1 = offsetof(NDIS_OFFLOAD, IPsecV2Encapsulation);
static_assert(sizeof(NDIS_OFFLOAD) <= 180 && NDIS_SIZEOF_OFFLOAD_REVISION_1 >= 112);

// Offload parameters (32 bytes): one byte per switch, 0 meaning no change.
inline constexpr size_t kOpIPv4Checksum = 4, kOpTcpIPv4Checksum = 5, kOpUdpIPv4Checksum = 6, kOpTcpIPv6Checksum = 7,
                        kOpUdpIPv6Checksum = 8, kOpLsoV1 = 9, kOpIPsecV1 = 10, kOpLsoV2IPv4 = 11, kOpLsoV2IPv6 = 12,
                        kOpFlags = 16, kOpIPsecV2 = 20, kOpIPsecV2IPv4 = 21, kOpRscIPv4 = 22, kOpRscIPv6 = 23,
                        kOpEncapsulatedPacketTaskOffload = 24, kOffloadParametersSize = 32;

struct NDIS_OID_REQUEST {
  NDIS_OBJECT_HEADER Header;
  uint32_t RequestType = 0;  // 0 query, 1 set, 12 method
  NDIS_PORT_NUMBER PortNumber = 0;
  uint32_t RequestId = 0;
  NDIS_HANDLE RequestHandle = nullptr;
  uint32_t Oid = 0;
  void* InformationBuffer = nullptr;
  uint32_t InformationBufferLength = 0;
  uint32_t BytesWritten = 0, BytesRead = 0, BytesNeeded = 0;
  uint32_t OutputBufferLength = 0, MethodId = 0;  // method requests
  void* SourceReserved[2] = {};                   // the issuer's own use
};

struct NDIS_FILTER_ATTACH_PARAMETERS {
  NDIS_STRING FilterModuleGuidName;
  NDIS_STRING BaseMiniportInstanceName;
  NDIS_STRING BaseMiniportName;
  uint32_t BaseMiniportIfIndex = 0;
  uint32_t MiniportMediaType = NdisMedium802_3;
  uint16_t MacAddressLength = 6;
  uint8_t CurrentMacAddress[32] = {};
  uint32_t MtuSize = 1500;
  NDIS_OFFLOAD* DefaultOffloadConfiguration = nullptr;
};

struct NDIS_RESTART_GENERAL_ATTRIBUTES {
  NDIS_OBJECT_HEADER Header;
  uint32_t MtuSize = 0;
  uint32_t LookaheadSize = 0;
};
struct NDIS_RESTART_ATTRIBUTES {
  NDIS_RESTART_ATTRIBUTES* Next = nullptr;
  uint32_t Oid = 0;
  NDIS_RESTART_GENERAL_ATTRIBUTES Data;  // the general attributes record
};
struct NDIS_FILTER_RESTART_PARAMETERS {
  uint32_t MiniportMediaType = NdisMedium802_3;
  NDIS_RESTART_ATTRIBUTES* RestartAttributes = nullptr;
};
struct NDIS_FILTER_PAUSE_PARAMETERS {
  uint32_t PauseReason = 0;
};
struct NDIS_FILTER_ATTRIBUTES {
  NDIS_OBJECT_HEADER Header;
  uint32_t Flags = 0;
};
struct NET_PNP_EVENT_NOTIFICATION {
  uint32_t NetEvent = 0;
};
struct NET_DEVICE_PNP_EVENT {
  uint32_t DevicePnPEvent = 0;
};
struct NDIS_STATUS_INDICATION {
  NDIS_OBJECT_HEADER Header;
  NDIS_STATUS StatusCode = 0;
  void* StatusBuffer = nullptr;
  uint32_t StatusBufferSize = 0;
};

// Handlers in the order of the characteristics record.
struct NDIS_FILTER_DRIVER_CHARACTERISTICS {
  NDIS_OBJECT_HEADER Header;
  uint8_t MajorNdisVersion = 0, MinorNdisVersion = 0;
  uint8_t MajorDriverVersion = 0, MinorDriverVersion = 0;
  uint32_t Flags = 0;
  const char16_t* FriendlyName = nullptr;
  const char16_t* UniqueName = nullptr;
  const char16_t* ServiceName = nullptr;
  NDIS_STATUS (*SetOptionsHandler)(NDIS_HANDLE driverHandle, NDIS_HANDLE driverContext) = nullptr;
  NDIS_STATUS (*SetFilterModuleOptionsHandler)(NDIS_HANDLE moduleContext) = nullptr;
  NDIS_STATUS (*AttachHandler)(NDIS_HANDLE filterHandle, NDIS_HANDLE driverContext,
                               NDIS_FILTER_ATTACH_PARAMETERS* params) = nullptr;
  void (*DetachHandler)(NDIS_HANDLE moduleContext) = nullptr;
  NDIS_STATUS (*RestartHandler)(NDIS_HANDLE moduleContext, NDIS_FILTER_RESTART_PARAMETERS* params) = nullptr;
  NDIS_STATUS (*PauseHandler)(NDIS_HANDLE moduleContext, NDIS_FILTER_PAUSE_PARAMETERS* params) = nullptr;
  void (*SendNetBufferListsHandler)(NDIS_HANDLE moduleContext, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port,
                                    uint32_t flags) = nullptr;
  void (*SendNetBufferListsCompleteHandler)(NDIS_HANDLE moduleContext, NET_BUFFER_LIST* lists,
                                            uint32_t flags) = nullptr;
  void (*CancelSendNetBufferListsHandler)(NDIS_HANDLE moduleContext, void* cancelId) = nullptr;
  void (*ReceiveNetBufferListsHandler)(NDIS_HANDLE moduleContext, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port,
                                       uint32_t count, uint32_t flags) = nullptr;
  void (*ReturnNetBufferListsHandler)(NDIS_HANDLE moduleContext, NET_BUFFER_LIST* lists, uint32_t flags) = nullptr;
  NDIS_STATUS (*OidRequestHandler)(NDIS_HANDLE moduleContext, NDIS_OID_REQUEST* request) = nullptr;
  void (*OidRequestCompleteHandler)(NDIS_HANDLE moduleContext, NDIS_OID_REQUEST* request,
                                    NDIS_STATUS status) = nullptr;
  void (*CancelOidRequestHandler)(NDIS_HANDLE moduleContext, void* requestId) = nullptr;
  void (*DevicePnPEventNotifyHandler)(NDIS_HANDLE moduleContext, NET_DEVICE_PNP_EVENT* event) = nullptr;
  NDIS_STATUS (*NetPnPEventHandler)(NDIS_HANDLE moduleContext, NET_PNP_EVENT_NOTIFICATION* event) = nullptr;
  void (*StatusHandler)(NDIS_HANDLE moduleContext, NDIS_STATUS_INDICATION* status) = nullptr;
};

// What the adapter below and the protocols above do with lists the filter
// hands on. Lists sent down come back through MiniportSendComplete; lists
// indicated up without the resources flag come back through ProtocolReturn.
class MiniportOps {
 public:
  virtual ~MiniportOps() = default;
  virtual void SendToWire(NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port, uint32_t flags) = 0;
  virtual void IndicateToProtocols(NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port, uint32_t count,
                                   uint32_t flags) = 0;
  virtual void ReturnToMiniport(NET_BUFFER_LIST* lists, uint32_t flags) = 0;
  virtual void CompleteToProtocols(NET_BUFFER_LIST* lists, uint32_t flags) = 0;
  // An OID request of the filter's own; NDIS_STATUS_PENDING completes later
  // through MiniportOidComplete.
  virtual NDIS_STATUS OidRequest(NDIS_OID_REQUEST* request) = 0;
  // The completion of a protocol's request that the filter kept pending, and
  // status indications the filter passes up.
  virtual void CompleteOidToProtocols(NDIS_OID_REQUEST*, NDIS_STATUS) {}
  virtual void IndicateStatusToProtocols(const NDIS_STATUS_INDICATION*) {}
};

struct Binding;  // one filter module over one adapter

// Filter side.
NDIS_STATUS NdisFRegisterFilterDriver(DRIVER_OBJECT* driver, NDIS_HANDLE driverContext,
                                      const NDIS_FILTER_DRIVER_CHARACTERISTICS* chars, NDIS_HANDLE* handle);
// Pauses and detaches every attached module before it returns.
void NdisFDeregisterFilterDriver(NDIS_HANDLE handle);
NDIS_STATUS NdisFSetAttributes(NDIS_HANDLE filterHandle, NDIS_HANDLE moduleContext,
                               const NDIS_FILTER_ATTRIBUTES* attrs);
void NdisFSendNetBufferLists(NDIS_HANDLE filterHandle, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port,
                             uint32_t flags);
void NdisFSendNetBufferListsComplete(NDIS_HANDLE filterHandle, NET_BUFFER_LIST* lists, uint32_t flags);
void NdisFIndicateReceiveNetBufferLists(NDIS_HANDLE filterHandle, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port,
                                        uint32_t count, uint32_t flags);
void NdisFReturnNetBufferLists(NDIS_HANDLE filterHandle, NET_BUFFER_LIST* lists, uint32_t flags);
NDIS_STATUS NdisFOidRequest(NDIS_HANDLE filterHandle, NDIS_OID_REQUEST* request);
void NdisFOidRequestComplete(NDIS_HANDLE filterHandle, NDIS_OID_REQUEST* request, NDIS_STATUS status);
void NdisFIndicateStatus(NDIS_HANDLE filterHandle, NDIS_STATUS_INDICATION* status);
void NdisFCancelOidRequest(NDIS_HANDLE filterHandle, void* requestId);
void NdisFCancelSendNetBufferLists(NDIS_HANDLE filterHandle, void* cancelId);
void NdisFDevicePnPEventNotify(NDIS_HANDLE filterHandle, NET_DEVICE_PNP_EVENT* event);
NDIS_STATUS NdisFNetPnPEvent(NDIS_HANDLE filterHandle, NET_PNP_EVENT_NOTIFICATION* event);

// Miniport side. Bind attaches and restarts a module (nullptr and the status
// when the filter refused it or no filter is registered); Unbind pauses and
// detaches it, and frees the binding.
Binding* BindAdapter(const NDIS_FILTER_ATTACH_PARAMETERS* params, MiniportOps* ops, NDIS_STATUS* status);
void UnbindAdapter(Binding* b);
NDIS_STATUS RestartModule(Binding* b, NDIS_FILTER_RESTART_PARAMETERS* params);
NDIS_STATUS PauseModule(Binding* b);
void ProtocolSend(Binding* b, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port, uint32_t flags);
void ProtocolReturn(Binding* b, NET_BUFFER_LIST* lists, uint32_t flags);
void MiniportReceive(Binding* b, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port, uint32_t count, uint32_t flags);
void MiniportSendComplete(Binding* b, NET_BUFFER_LIST* lists, uint32_t flags);
void MiniportOidComplete(Binding* b, NDIS_OID_REQUEST* request, NDIS_STATUS status);
// A protocol's request through the filter; NDIS_STATUS_PENDING completes it
// later through CompleteOidToProtocols.
NDIS_STATUS ProtocolOidRequest(Binding* b, NDIS_OID_REQUEST* request);
void MiniportStatus(Binding* b, NDIS_STATUS_INDICATION* status);
// The registered filter's characteristics (nullptr when none) and its modules.
const NDIS_FILTER_DRIVER_CHARACTERISTICS* RegisteredFilter();
int BoundAdapters();

}  // namespace velkor::lwf::ndis
