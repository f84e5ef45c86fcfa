// Driver entry and unload. Entry builds the state in a fixed order and undoes
// what it did on any failure; unload resets every adapter still listed before
// the packet pool goes, so every queued record is back in the pool when it is
// freed.
#include "lwf/globals.h"

namespace velkor::lwf {

// Brings the driver up and takes it down around one shared state object. Entry reads the service
// parameters, builds the record pool and adapter slots, registers the filter handlers with NDIS
// and opens the control device to clients last. Unload starts from the client side, then detaches
// from NDIS, and frees the memory that adapters and queues used at the end. The state object
// outlives an unload, so a later entry in the same process finds it again.
DRIVER_GLOBALS Globals;

namespace {
constexpr uint32_t kZero = 0;

// Called by the registry query for each value, with entry pointing at the Globals field to fill. A
// value of another type or shorter than 4 bytes leaves the field alone, and success is returned
// even then because an error would end the query before the remaining values.
NTSTATUS StoreDword(const char*, uint32_t type, const void* data, uint32_t length, void*, void* entry) {
  if (type == REG_DWORD && data != nullptr && length >= 4) *static_cast<uint32_t*>(entry) = *static_cast<const uint32_t*>(data);
  return STATUS_SUCCESS;
}

void ReadParameters() {
  Globals.MTUDecrement = Globals.StartupMode = Globals.PoolSize = 0;
  // One entry for the subkey, three for the values, and a fifth left unfilled to end the table.
  RTL_QUERY_REGISTRY_TABLE table[5];
  // Moves the query into the Parameters subkey of the service key, where the entries after it are
  // looked up.
  table[0].Flags = RTL_QUERY_REGISTRY_SUBKEY;
  table[0].Name = "Parameters";
  const char* names[3] = {"MTUDecrement", "StartupMode", "PoolSize"};
  uint32_t* fields[3] = {&Globals.MTUDecrement, &Globals.StartupMode, &Globals.PoolSize};
  for (int i = 0; i < 3; i++) {
    RTL_QUERY_REGISTRY_TABLE& e = table[i + 1];
    e.QueryRoutine = StoreDword;
    e.Flags = RTL_QUERY_REGISTRY_NOEXPAND;
    e.Name = names[i];
    e.EntryContext = fields[i];
    // For a missing value the query calls StoreDword with this default, a 4-byte zero.
    e.DefaultType = REG_DWORD;
    e.DefaultData = &kZero;
    e.DefaultLength = sizeof kZero;
  }
  // Looked up by name at run time, because a direct import would keep the driver from loading on a
  // system that lacks the routine.
  auto query = reinterpret_cast<RtlQueryRegistryValuesFn>(MmGetSystemRoutineAddress("RtlQueryRegistryValuesEx"));
  if (query == nullptr) query = RtlQueryRegistryValues;
  // Missing keys and values of another type leave the parameters at 0.
  (void)query(RTL_REGISTRY_SERVICES, "VELKOR", table, nullptr, nullptr);
}

NDIS_FILTER_DRIVER_CHARACTERISTICS Characteristics() {
  NDIS_FILTER_DRIVER_CHARACTERISTICS c;
  c.Header.Type = NDIS_OBJECT_TYPE_FILTER_DRIVER_CHARACTERISTICS;
  c.Header.Revision = 2;
  c.Header.Size = sizeof c;
  c.MajorNdisVersion = 6;
  c.MinorNdisVersion = 50;
  c.MajorDriverVersion = 3;
  c.MinorDriverVersion = 1;
  c.Flags = 0;
  c.FriendlyName = kFriendlyName;
  // NDIS matches this name with the NetCfgInstanceId in the installation file, so the two must
  // change together.
  c.UniqueName = kUniqueName;
  c.ServiceName = kServiceName;
  c.SetOptionsHandler = FilterSetOptions;
  c.SetFilterModuleOptionsHandler = FilterSetModuleOptions;
  c.AttachHandler = FilterAttach;
  c.DetachHandler = FilterDetach;
  c.RestartHandler = FilterRestart;
  c.PauseHandler = FilterPause;
  // Lists the filter sends or indicates itself come back through the complete and return handlers,
  // so these belong with the send and receive handlers.
  c.SendNetBufferListsHandler = FilterSendNetBufferLists;
  c.SendNetBufferListsCompleteHandler = FilterSendNetBufferListsComplete;
  c.CancelSendNetBufferListsHandler = FilterCancelSendNetBufferLists;
  c.ReceiveNetBufferListsHandler = FilterReceiveNetBufferLists;
  c.ReturnNetBufferListsHandler = FilterReturnNetBufferLists;
  c.OidRequestHandler = FilterOidRequest;
  c.OidRequestCompleteHandler = FilterOidRequestComplete;
  c.CancelOidRequestHandler = FilterCancelOidRequest;
  c.DevicePnPEventNotifyHandler = FilterDevicePnPEventNotify;
  c.NetPnPEventHandler = FilterNetPnPEvent;
  c.StatusHandler = FilterStatus;
  return c;
}
}  // namespace

// Windows does not call DriverUnload after a failed entry, so each failure path below must release
// everything built so far.
NTSTATUS DriverEntry(DRIVER_OBJECT* driver, const UNICODE_STRING*) {
  NTSTATUS s = StaticFiltersInitialize();
  if (!NT_SUCCESS(s)) return s;
  ReadParameters();
  if (!NT_SUCCESS(PoolInitialize())) {
    StaticFiltersFree();
    return STATUS_UNSUCCESSFUL;
  }
  Globals.DriverObject = driver;
  driver->DriverUnload = DriverUnload;
  Globals.AdapterHead = nullptr;
  Globals.OpenHandles = 0;
  if (!InitAdapterSlots()) {
    PoolFree();
    StaticFiltersFree();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NDIS_FILTER_DRIVER_CHARACTERISTICS chars = Characteristics();
  // NDIS may attach adapters before this call returns, so the record pool, the empty adapter list
  // and the slots must be ready by now.
  s = NdisFRegisterFilterDriver(driver, driver, &chars, &Globals.FilterDriverHandle);
  if (s != NDIS_STATUS_SUCCESS) {
    FreeAdapterSlots();
    PoolFree();
    StaticFiltersFree();
    return s;
  }
  NET_BUFFER_LIST_POOL_PARAMETERS pp;
  pp.ProtocolId = 0;
  // Each list comes with one net buffer and 9014 bytes of data, room for a 9000-byte MTU and the
  // 14-byte Ethernet header.
  pp.fAllocateNetBuffer = true;
  pp.ContextSize = 0;
  pp.PoolTag = kTagRecords;
  pp.DataSize = kMaxFrame;
  Globals.NetBufferListPool = NdisAllocateNetBufferListPool(Globals.FilterDriverHandle, &pp);
  if (Globals.NetBufferListPool == nullptr) {
    NdisFDeregisterFilterDriver(Globals.FilterDriverHandle);
    Globals.FilterDriverHandle = nullptr;
    FreeAdapterSlots();
    PoolFree();
    StaticFiltersFree();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  s = FilterRegisterDevice();
  if (s != NDIS_STATUS_SUCCESS) {
    // Deregistering comes first because it detaches the attached modules, which still need the
    // slots and pools freed after it.
    NdisFDeregisterFilterDriver(Globals.FilterDriverHandle);
    Globals.FilterDriverHandle = nullptr;
    NdisFreeNetBufferListPool(Globals.NetBufferListPool);
    Globals.NetBufferListPool = nullptr;
    FreeAdapterSlots();
    PoolFree();
    StaticFiltersFree();
    return s;
  }
  return STATUS_SUCCESS;
}

void DriverUnload(DRIVER_OBJECT*) {
  // The device goes first so that no new client request arrives; fast I/O then unlocks and unmaps
  // the client sections before the packet path is taken apart.
  FilterDeregisterDevice();
  FastIoUnload();
  if (Globals.FilterDriverHandle != nullptr) NdisFDeregisterFilterDriver(Globals.FilterDriverHandle);
  Globals.FilterDriverHandle = nullptr;
  // Adapters first: their queued records go back before the pool is freed.
  ResetAllAdapters();
  StaticFiltersReset();
  // The pointers are swapped for null under the lock and the references dropped outside it, so
  // code that takes the lock finds either a referenced event or none.
  NdisAcquireSpinLock(&Globals.GlobalEventsLock);
  KEVENT* events[2] = {Globals.WanEvent, Globals.AdapterListChangeEvent};
  Globals.WanEvent = Globals.AdapterListChangeEvent = nullptr;
  NdisReleaseSpinLock(&Globals.GlobalEventsLock);
  for (KEVENT* e : events) ObDereferenceObject(e);
  if (Globals.NetBufferListPool != nullptr) NdisFreeNetBufferListPool(Globals.NetBufferListPool);
  Globals.NetBufferListPool = nullptr;
  PoolFree();
  // Reset by hand, since a static object is not constructed anew for the next load.
  Globals.Pool.Total = 0;
  FreeAdapterSlots();
  StaticFiltersFree();
  Globals.DriverObject = nullptr;
}

uint32_t ParamMTUDecrement() { return Globals.MTUDecrement; }
uint32_t ParamStartupMode() { return Globals.StartupMode; }
uint32_t ParamPoolSize() { return Globals.PoolSize; }

}  // namespace velkor::lwf
