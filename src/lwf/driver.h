// The packet filter driver core: entry and unload, the adapter modules, the
// packet record pool, the packet path and injection. Written against the
// NDIS-shaped layer only, built without exceptions or RTTI, and allocating
// only through the layer's tagged pool (never on the packet path).
#pragma once

#include <cstdint>

#include "lwf/ndis/ndis.h"

namespace velkor::lwf {

using ndis::NDIS_HANDLE;
using ndis::NDIS_STATUS;
using ndis::NET_BUFFER_LIST;
using ndis::NTSTATUS;

inline constexpr uint32_t kTagRecords = ndis::Tag("NdRd");
inline constexpr uint32_t kTagAdapters = ndis::Tag("Filt");

inline constexpr int32_t kBasePoolSize = 2048;
inline constexpr uint32_t kMaxFrame = 9014;
inline constexpr uint32_t kRecordSize = 9066;
inline constexpr uint16_t kMaxMTU = 9000;
// Attached adapters the handle table can name at once.
inline constexpr uint32_t kAdapterSlots = 1024;

inline constexpr int32_t kStatePaused = 3, kStatePausing = 2, kStateRunning = 6;

inline constexpr uint32_t MODE_SEND_REDIRECT = 0x01;
inline constexpr uint32_t MODE_RECV_REDIRECT = 0x02;
inline constexpr uint32_t MODE_SEND_LISTEN = 0x04;
inline constexpr uint32_t MODE_RECV_LISTEN = 0x08;
inline constexpr uint32_t MODE_RECV_NOT_FOR_US = 0x10;
inline constexpr uint32_t MODE_LOOPBACK_FILTER = 0x20;
inline constexpr uint32_t MODE_LOOPBACK_BLOCK = 0x40;

inline constexpr uint32_t DECISION_PASS = 1;
inline constexpr uint32_t DECISION_DROP = 2;
inline constexpr uint32_t DECISION_REDIRECT = 3;
inline constexpr uint32_t DECISION_LISTEN = 4;
inline constexpr uint32_t DECISION_NOT_FOR_US = 5;

inline constexpr const char16_t* kFriendlyName = u"Velkor NDIS LightWeight Filter";
inline constexpr const char16_t* kUniqueName = u"{060C8D54-44F3-4E56-9A18-F581268A3B21}";
inline constexpr const char16_t* kServiceName = u"VELKOR";
inline constexpr const char16_t* kDeviceName = u"\\Device\\VELKOR";
inline constexpr const char16_t* kSymbolicName = u"\\DosDevices\\VELKOR";
inline constexpr uint32_t kDeviceSignature = 0x46544452;  // "RDTF" as a little-endian u32

struct FILTER_MODULE;

// Entry and unload.
NTSTATUS DriverEntry(ndis::DRIVER_OBJECT* driver, const ndis::UNICODE_STRING* registryPath);
void DriverUnload(ndis::DRIVER_OBJECT* driver);
// The service parameters as read at entry.
uint32_t ParamMTUDecrement();
uint32_t ParamStartupMode();
uint32_t ParamPoolSize();

// Packet record pool. A record is 9066 bytes laid out as the client's packet
// record.
uint8_t* PoolTakeCounted();
uint8_t* PoolTake();
void PoolReturnCounted(uint8_t* record);
void PoolReturn(uint8_t* record);
int32_t GetIntermediateBufferPoolSize();
int32_t PoolFreeCount();
int32_t PoolInUse();

// Adapters. Handles are opaque: a slot and its generation, so a handle of a
// detached adapter never names a later one. A found module carries a request
// reference until ReleaseAdapter.
FILTER_MODULE* FindAdapterByHandle(uint64_t handle);
FILTER_MODULE* FirstAdapterWithPackets();
FILTER_MODULE* NextAdapterWithPackets(FILTER_MODULE* module);
void ReleaseAdapter(FILTER_MODULE* module);
uint64_t AdapterHandleOf(const FILTER_MODULE* module);
void ResetAllAdapters();
// The event set after every restart and detach; handle 0 unregisters.
NTSTATUS SetAdapterListEvent(uint64_t eventHandle);
// Fills an 8836-byte adapter list report.
void BuildAdapterList(uint8_t* buffer);

// Modes and queues of a found module.
void SetAdapterMode(FILTER_MODULE* m, uint32_t mode);
uint32_t GetAdapterMode(FILTER_MODULE* m);
// Event handle 0 unregisters.
NTSTATUS SetPacketEvent(FILTER_MODULE* m, uint64_t eventHandle);
// Copies the oldest record into the caller's record (52 + Length bytes).
NTSTATUS ReadPacket(FILTER_MODULE* m, uint8_t* record);
NTSTATUS ReadPackets(FILTER_MODULE* m, uint8_t* const* records, uint32_t count, uint32_t* read);
NTSTATUS ReadPacketsUnsorted(uint8_t* const* records, uint32_t count, uint32_t* read);
void FlushAdapterPacketQueue(FILTER_MODULE* m);
uint32_t GetAdapterPacketQueueSize(FILTER_MODULE* m);

// Injection of caller records. The single operations report whether the
// packet went out; the multi-record ones set `accepted` to the records that
// went out, fail when any record was refused (sorted) and, for unsorted
// requests, succeed whenever any record went out so that no caller re-sends
// what was injected.
bool SendRecordToAdapter(FILTER_MODULE* m, const uint8_t* record);
bool IndicateRecordToStack(FILTER_MODULE* m, const uint8_t* record);
NTSTATUS SendRecordsToAdapter(FILTER_MODULE* m, const uint8_t* const* records, uint32_t count, uint32_t* accepted);
NTSTATUS IndicateRecordsToStack(FILTER_MODULE* m, const uint8_t* const* records, uint32_t count,
                                uint32_t* accepted);
NTSTATUS SendRecordsUnsorted(const uint8_t* const* records, uint32_t count, uint32_t* accepted);
NTSTATUS IndicateRecordsUnsorted(const uint8_t* const* records, uint32_t count, uint32_t* accepted);

// Counters of a module, for tests and the host.
struct ModuleCounters {
  int32_t state, outstandingSends, outstandingIndications, requestReferences;
  uint16_t mtu;
};
ModuleCounters CountersOf(FILTER_MODULE* m);
// Coalescing-off requests the module has sent down.
uint32_t CoalescingOffRequests(FILTER_MODULE* m);

// Installation text and version resource of the driver file.
const char* InfText();
const char* VersionResourceText();

}  // namespace velkor::lwf
