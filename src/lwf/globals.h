// The driver-wide state record and the per-adapter record. Lock order:
// adapter-list lock, then a queue lock or an adapter's fields lock, then the
// pool lock (innermost).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lwf/driver.h"
#include "lwf/records/records.h"

namespace velkor::lwf {

using namespace ndis;

// A packet record, laid out as the client's record so it is copied as one
// block; the first 16 bytes link it into the free list or a queue.
#pragma pack(push, 2)
struct PacketRecord {
  PacketRecord* Flink;
  PacketRecord* Blink;
  uint32_t DeviceFlags;
  uint32_t Length;
  uint32_t Flags;
  uint32_t M8021q;
  uint32_t FilterID;
  uint32_t Reserved[4];
  uint8_t Buffer[kMaxFrame];
};
#pragma pack(pop)
static_assert(sizeof(PacketRecord) == records::kIntermediateBufferSize && sizeof(PacketRecord) == kRecordSize);
static_assert(offsetof(PacketRecord, DeviceFlags) == records::kIbDeviceFlags);
static_assert(offsetof(PacketRecord, Length) == records::kIbLength);
static_assert(offsetof(PacketRecord, Flags) == records::kIbFlags);
static_assert(offsetof(PacketRecord, M8021q) == records::kIbM8021q);
static_assert(offsetof(PacketRecord, FilterID) == records::kIbFilterID);
static_assert(offsetof(PacketRecord, Reserved) == records::kIbReserved);
static_assert(offsetof(PacketRecord, Buffer) == records::kIbBuffer);

// First-in first-out list of records through their links.
struct RecordList {
  PacketRecord* Head = nullptr;
  PacketRecord* Tail = nullptr;
};
inline void Append(RecordList* l, PacketRecord* r) {
  r->Flink = nullptr;
  r->Blink = l->Tail;
  if (l->Tail) l->Tail->Flink = r;
  else l->Head = r;
  l->Tail = r;
}
inline PacketRecord* PopHead(RecordList* l) {
  PacketRecord* r = l->Head;
  if (r == nullptr) return nullptr;
  l->Head = r->Flink;
  if (l->Head) l->Head->Blink = nullptr;
  else l->Tail = nullptr;
  r->Flink = r->Blink = nullptr;
  return r;
}

struct PacketPool {
  int32_t Total = 0;
  RecordList Free;
  int32_t FreeCount = 0;
  int32_t InUse = 0;
  NDIS_SPIN_LOCK Lock;
};

struct AdapterQueue {
  NDIS_SPIN_LOCK Lock;
  RecordList Records;  // guarded by Lock
  uint32_t Mode = 0;   // atomic
  uint32_t Count = 0;  // guarded by Lock
  KEVENT* PacketEvent = nullptr;        // guarded by Lock
  KEVENT* FilterChangeEvent = nullptr;  // guarded by Lock
};

inline constexpr size_t kStoredOffloadSize = 180;

// A request of the driver's own, with the device request it answers, if any.
struct INTERNAL_OID_REQUEST {
  INTERNAL_OID_REQUEST* Next;
  NDIS_OID_REQUEST Request;
  IRP* Device;
};

inline constexpr size_t kRasLinkInfoSize = 2072, kRasProtocolBufferMax = 2048, kMaxRasLinks = 256;
inline constexpr size_t kRasLinksSize = 4 + kRasLinkInfoSize * kMaxRasLinks;
static_assert(kRasLinksSize == 530436);
struct RasLinkRecord {
  RasLinkRecord* Next;
  uint8_t Info[kRasLinkInfoSize];
};

struct FILTER_MODULE {
  FILTER_MODULE* Flink = nullptr;  // adapter list
  FILTER_MODULE* Blink = nullptr;
  NDIS_HANDLE FilterHandle = nullptr;
  UNICODE_STRING ModuleName, MiniportInstanceName, MiniportName;
  uint32_t MiniportIfIndex = 0;
  NDIS_SPIN_LOCK ForwardedRequestLock;
  NDIS_OID_REQUEST* ForwardedRequest = nullptr;
  int32_t State = 0;
  int32_t OutstandingIndications = 0;
  int32_t OutstandingSends = 0;
  int32_t RequestReferences = 0;
  NDIS_SPIN_LOCK InternalRequestLock;
  int32_t InternalRequests = 0;  // pending requests of the driver's own
  char AnsiName[256] = {};
  // The fields the OID and status paths change while the control device
  // reads them: a reader sees each one whole.
  NDIS_SPIN_LOCK FieldsLock;
  uint8_t WanRemoteAddress[6] = {}, WanLocalAddress[6] = {};  // guarded by FieldsLock
  uint32_t WanLinkSpeed = 0;                                  // guarded by FieldsLock
  uint8_t CurrentAddress[6] = {};                             // guarded by FieldsLock
  uint32_t Medium = 0;
  uint16_t MTU = 0;  // guarded by FieldsLock
  INTERNAL_OID_REQUEST* PendingRequests = nullptr;  // guarded by InternalRequestLock
  // The offload parameters (first byte 0x80 once prepared) go down in one
  // module-owned request, one in flight at a time, so the packet path that
  // asks for them allocates nothing.
  NDIS_OID_REQUEST OffloadRequest;
  uint8_t OffloadParameters[kOffloadParametersSize] = {};  // guarded by ForwardedRequestLock
  uint8_t OffloadSent[kOffloadParametersSize] = {};
  int32_t OffloadInFlight = 0;
  uint32_t CoalescingOffRequests = 0;
  // The adapter's offload record as last indicated, with the offloads taken out.
  alignas(8) uint8_t StoredOffload[kStoredOffloadSize] = {};  // guarded by FieldsLock
  uint32_t StoredOffloadSize = 0;                             // guarded by FieldsLock
  int32_t OffloadStored = 0, OffloadAnnounced = 0;
  NDIS_SPIN_LOCK RasLock;
  RasLinkRecord* RasLinks = nullptr;  // guarded by RasLock, in arrival order
  AdapterQueue Queue;
  uint32_t Slot = 0;
  uint64_t Handle = 0;
};

struct AdapterSlot {
  FILTER_MODULE* Module;
  uint32_t Generation;
};

struct DRIVER_GLOBALS {
  uint32_t MTUDecrement = 0, StartupMode = 0, PoolSize = 0;
  PacketPool Pool;
  DRIVER_OBJECT* DriverObject = nullptr;
  NDIS_HANDLE FilterDriverHandle = nullptr;
  NDIS_HANDLE NetBufferListPool = nullptr;
  NDIS_HANDLE DeviceHandle = nullptr;
  DEVICE_OBJECT* DeviceObject = nullptr;
  NDIS_SPIN_LOCK AdapterListLock;
  FILTER_MODULE* AdapterHead = nullptr;  // guarded by AdapterListLock, most recent first
  AdapterSlot* Slots = nullptr;           // guarded by AdapterListLock
  NDIS_SPIN_LOCK GlobalEventsLock;
  KEVENT* WanEvent = nullptr;                // guarded by GlobalEventsLock
  KEVENT* AdapterListChangeEvent = nullptr;  // guarded by GlobalEventsLock
  int32_t OpenHandles = 0;
};

extern DRIVER_GLOBALS Globals;

inline bool IsIpMedium(const FILTER_MODULE* m) { return m->Medium == NdisMediumWirelessWan || m->Medium == NdisMediumIP; }

// Pool build and teardown (entry and unload).
NTSTATUS PoolInitialize();
void PoolFree();
inline void ReturnRecord(PacketRecord* r) {
  if (r->Reserved[1]) PoolReturn(reinterpret_cast<uint8_t*>(r));
  else PoolReturnCounted(reinterpret_cast<uint8_t*>(r));
}

// Modules.
void InitAdapterQueue(AdapterQueue* q, uint32_t mode);
void ResetAdapterQueue(AdapterQueue* q);
void DeliverQueued(FILTER_MODULE* m, RecordList* records);
void SignalAdapterListChange();
NDIS_STATUS FilterAttach(NDIS_HANDLE filterHandle, NDIS_HANDLE driverContext, NDIS_FILTER_ATTACH_PARAMETERS* p);
void FilterDetach(NDIS_HANDLE moduleContext);
NDIS_STATUS FilterRestart(NDIS_HANDLE moduleContext, NDIS_FILTER_RESTART_PARAMETERS* p);
NDIS_STATUS FilterPause(NDIS_HANDLE moduleContext, NDIS_FILTER_PAUSE_PARAMETERS* p);
NDIS_STATUS FilterSetOptions(NDIS_HANDLE driverHandle, NDIS_HANDLE driverContext);
NDIS_STATUS FilterSetModuleOptions(NDIS_HANDLE moduleContext);
void FilterCancelSendNetBufferLists(NDIS_HANDLE moduleContext, void* cancelId);
void FilterDevicePnPEventNotify(NDIS_HANDLE moduleContext, NET_DEVICE_PNP_EVENT* e);
NDIS_STATUS FilterNetPnPEvent(NDIS_HANDLE moduleContext, NET_PNP_EVENT_NOTIFICATION* e);
bool InitAdapterSlots();
void FreeAdapterSlots();

// Packet path.
void FilterSendNetBufferLists(NDIS_HANDLE moduleContext, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port,
                              uint32_t flags);
void FilterReceiveNetBufferLists(NDIS_HANDLE moduleContext, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port,
                                 uint32_t count, uint32_t flags);
uint32_t ClassifyOutgoing(FILTER_MODULE* m, PacketRecord* r, uint32_t mode);
uint32_t ClassifyIncoming(FILTER_MODULE* m, PacketRecord* r, uint32_t mode);
void FilterSendNetBufferListsComplete(NDIS_HANDLE moduleContext, NET_BUFFER_LIST* lists, uint32_t flags);
void FilterReturnNetBufferLists(NDIS_HANDLE moduleContext, NET_BUFFER_LIST* lists, uint32_t flags);

// Static filter table and decision caches: built at entry, consulted by the
// classifiers. Action 3 means no filter decided.
NTSTATUS StaticFiltersInitialize();
void StaticFiltersReset();
void StaticFiltersFree();
uint32_t ApplyStaticFilters(FILTER_MODULE* m, PacketRecord* r);
uint32_t StaticFilterMatch(FILTER_MODULE* m, PacketRecord* r);
// Table requests; filters are 184-byte client records.
NTSTATUS StaticFilterAdd(const uint8_t* filter, bool front);
NTSTATUS StaticFilterInsert(uint32_t position, const uint8_t* filter);
NTSTATUS StaticFilterRemove(uint32_t index);
NTSTATUS StaticFilterSetTable(const uint8_t* filters, uint32_t count);
uint32_t StaticFilterGetCount();
// A copy of the table into a buffer of `length` bytes; false when it does
// not fit. With resetStats the counters restart at the seconds counter.
bool StaticFilterGetTable(uint8_t* buffer, uint32_t length, bool resetStats);
void SetFlowCacheState(uint32_t on);
void SetFragmentCacheState(uint32_t on);
uint32_t SecondsSince1980();

// Fast I/O sections. Deliver is false when none is registered (the records
// are then still the caller's); otherwise every record was written or dropped.
NTSTATUS FastIoInitialize(FILE_OBJECT* fo, const uint8_t* in, uint32_t inLength);
NTSTATUS FastIoAddSecondary(FILE_OBJECT* fo, const uint8_t* in, uint32_t inLength);
bool FastIoDeliver(FILTER_MODULE* m, RecordList* recs);
bool FastIoOwnerIs(FILE_OBJECT* fo);
// The owner's handle closes: the owner is cleared and every section released.
void FastIoCloseOwner(FILE_OBJECT* fo);
void FastIoRelease();
void FastIoUnload();

// OID requests.
NDIS_STATUS FilterOidRequest(NDIS_HANDLE moduleContext, NDIS_OID_REQUEST* request);
void FilterOidRequestComplete(NDIS_HANDLE moduleContext, NDIS_OID_REQUEST* request, NDIS_STATUS status);
void FilterCancelOidRequest(NDIS_HANDLE moduleContext, void* requestId);
void FilterStatus(NDIS_HANDLE moduleContext, NDIS_STATUS_INDICATION* status);
void RequestCoalescingOff(FILTER_MODULE* m);
// Offloads: prepared at attach from the adapter's default configuration,
// pushed at the end of attach and at every restart.
void PrepareOffloadParameters(FILTER_MODULE* m, const NDIS_OFFLOAD* offered);
void PushOffloadParameters(FILTER_MODULE* m);
void AnnounceStoredOffload(FILTER_MODULE* m);
void DisableTaskOffloads(NDIS_OFFLOAD* o);
// A client's OID request (codes 0x830020E0 set, 0x830020E4 query): completes
// the device request, or leaves it pending and returns STATUS_PENDING.
NTSTATUS ClientOidRequest(IRP* irp);
// Fills a 530436-byte RasLinks reply.
void GetRasLinks(FILTER_MODULE* m, uint8_t* out);
void FreeRasLinks(FILTER_MODULE* m);
NTSTATUS SetWanEvent(uint64_t eventHandle);
NTSTATUS SetFilterChangeEvent(FILTER_MODULE* m, uint64_t eventHandle);

// An event slot takes the event of a handle (none for 0) under lock and lets
// the old one go; a handle that cannot be referenced leaves the slot empty
// and gives the failure.
NTSTATUS ReplaceEvent(KEVENT** slot, NDIS_SPIN_LOCK* lock, uint64_t eventHandle);

// Control device.
NDIS_STATUS FilterRegisterDevice();
void FilterDeregisterDevice();

}  // namespace velkor::lwf
