// Filter modules: attach, restart, pause, detach, the adapter list and its
// handle table. The list and the table are guarded by the adapter-list lock;
// states, counters and references change with interlocked operations, and a
// lookup takes its reference before it reads the state, so a pause that has
// set the state either sees the reference or makes the lookup fail.
#include <cstring>

#include "lwf/globals.h"
#include "lwf/records/le.h"

namespace velkor::lwf {

namespace {
// Takes a filter module through its life and hands out referenced pointers to it. FilterAttach
// allocates the module, gives it a slot and a handle and lists it as paused; FilterRestart sets it
// running, FilterPause waits for its counters to drain, and FilterDetach unlinks and frees it.
// Lookups by handle or by queued packets raise RequestReferences, and the caller must give that
// back through ReleaseAdapter, or the next pause never ends. InitAdapterSlots has to succeed
// before the first attach. The queue and field locks are taken inside the adapter-list lock.
constexpr uint32_t kPauseStepUs = 30000;

// Places a name in the space behind the module and moves the cursor past it for the next one.
// Lengths are in bytes and the cursor counts 2-byte units, hence the division. No terminator is
// stored, so readers must go by Length.
void CopyName(UNICODE_STRING* dst, const UNICODE_STRING& src, char16_t** cursor) {
  dst->Buffer = *cursor;
  dst->Length = src.Length;
  dst->MaximumLength = src.Length;
  if (src.Length != 0 && src.Buffer != nullptr) std::memcpy(*cursor, src.Buffer, src.Length);
  *cursor += src.Length / 2;
}

// The low half is the slot plus one, so a handle is never zero: slot 0 in generation 1 gives
// 0x0000000100000001.
uint64_t MakeHandle(uint32_t slot, uint32_t generation) { return uint64_t(generation) << 32 | (slot + 1); }

// The module a handle names, or nullptr; caller holds the adapter-list lock.
FILTER_MODULE* SlotModule(uint64_t handle) {
  uint64_t low = handle & 0xFFFFFFFF;
  // Valid low halves run from 1 to kAdapterSlots; this check must come before the subtraction used
  // as an index.
  if (low == 0 || low > kAdapterSlots || Globals.Slots == nullptr) return nullptr;
  const AdapterSlot& s = Globals.Slots[low - 1];
  return s.Module != nullptr && s.Generation == uint32_t(handle >> 32) ? s.Module : nullptr;
}

// Compares addresses without reading through `m`, so it can be asked about a module that may
// already be gone.
bool IsListed(const FILTER_MODULE* m) {
  for (FILTER_MODULE* p = Globals.AdapterHead; p != nullptr; p = p->Flink) {
    if (p == m) return true;
  }
  return false;
}

// Returns the first running module from `p` onwards that has queued packets, with a reference
// taken for the caller. The caller must hold the adapter-list lock.
FILTER_MODULE* FirstWithPacketsFrom(FILTER_MODULE* p) {
  for (; p != nullptr; p = p->Flink) {
    if (ReadAcquire(&p->State) != kStateRunning) continue;
    // The Dpr form needs the raised IRQL that holding the adapter-list lock provides. The count is
    // only a snapshot: the queue may be empty by the time the caller reads it.
    NdisDprAcquireSpinLock(&p->Queue.Lock);
    uint32_t n = p->Queue.Count;
    NdisDprReleaseSpinLock(&p->Queue.Lock);
    if (n != 0) {
      InterlockedIncrement(&p->RequestReferences);
      return p;
    }
  }
  return nullptr;
}
}  // namespace

bool InitAdapterSlots() {
  Globals.Slots = static_cast<AdapterSlot*>(ExAllocatePoolWithTag(sizeof(AdapterSlot) * kAdapterSlots, kTagAdapters));
  if (Globals.Slots == nullptr) return false;
  // Generations start at 1, so the high half of a handle is not zero either.
  for (uint32_t i = 0; i < kAdapterSlots; i++) Globals.Slots[i] = {nullptr, 1};
  return true;
}

void FreeAdapterSlots() {
  ExFreePoolWithTag(Globals.Slots, kTagAdapters);
  // With the table gone, SlotModule answers nullptr for any handle.
  Globals.Slots = nullptr;
}

void SignalAdapterListChange() {
  // ReplaceEvent swaps the pointer under this lock and drops the old reference afterwards, so the
  // event cannot go away during KeSetEvent.
  NdisAcquireSpinLock(&Globals.GlobalEventsLock);
  if (Globals.AdapterListChangeEvent != nullptr) KeSetEvent(Globals.AdapterListChangeEvent, 0, false);
  NdisReleaseSpinLock(&Globals.GlobalEventsLock);
}

// Swaps the event in a slot and returns the status of the handle lookup. The lookup runs before
// the spin lock is taken because it needs passive level. A zero handle clears the slot and
// succeeds.
NTSTATUS ReplaceEvent(KEVENT** slot, NDIS_SPIN_LOCK* lock, uint64_t eventHandle) {
  KEVENT* ev = nullptr;
  NTSTATUS s = STATUS_SUCCESS;
  // A handle that cannot be referenced still empties the slot: the caller
  // meant to replace the old event, which must not stay signalled.
  if (eventHandle != 0) s = ObReferenceObjectByHandle(eventHandle, &ev);
  if (!NT_SUCCESS(s)) ev = nullptr;
  NdisAcquireSpinLock(lock);
  KEVENT* old = *slot;
  *slot = ev;
  NdisReleaseSpinLock(lock);
  ObDereferenceObject(old);
  return s;
}

NTSTATUS SetAdapterListEvent(uint64_t eventHandle) {
  return ReplaceEvent(&Globals.AdapterListChangeEvent, &Globals.GlobalEventsLock, eventHandle);
}

NDIS_STATUS FilterAttach(NDIS_HANDLE filterHandle, NDIS_HANDLE driverContext, NDIS_FILTER_ATTACH_PARAMETERS* p) {
  if (driverContext != Globals.DriverObject) return STATUS_INVALID_PARAMETER;
  size_t names = size_t(p->FilterModuleGuidName.Length) + p->BaseMiniportInstanceName.Length +
                 p->BaseMiniportName.Length;
  // One block holds the module and its three names, so a single free releases them all.
  void* mem = ExAllocatePoolWithTag(sizeof(FILTER_MODULE) + names, kTagAdapters);
  if (mem == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* m = new (mem) FILTER_MODULE;
  m->Medium = p->MiniportMediaType;
  auto* cursor = reinterpret_cast<char16_t*>(m + 1);
  CopyName(&m->ModuleName, p->FilterModuleGuidName, &cursor);
  CopyName(&m->MiniportInstanceName, p->BaseMiniportInstanceName, &cursor);
  CopyName(&m->MiniportName, p->BaseMiniportName, &cursor);
  // Stops one short of the array, leaving its last byte unwritten; characters outside ASCII become
  // '?'.
  for (size_t i = 0; i < m->MiniportName.Length / 2 && i + 1 < sizeof m->AnsiName; i++) {
    char16_t c = m->MiniportName.Buffer[i];
    m->AnsiName[i] = c < 0x80 ? char(c) : '?';
  }
  // Both address fields take six bytes, so a longer hardware address is cut.
  size_t alen = p->MacAddressLength > 6 ? 6 : p->MacAddressLength;
  std::memcpy(m->Medium == NdisMedium802_3 ? m->CurrentAddress : m->WanLocalAddress, p->CurrentMacAddress, alen);
  m->MiniportIfIndex = p->BaseMiniportIfIndex;
  m->FilterHandle = filterHandle;

  NDIS_FILTER_ATTRIBUTES attrs;
  attrs.Header.Type = NDIS_OBJECT_TYPE_FILTER_ATTRIBUTES;
  attrs.Header.Revision = 1;
  attrs.Header.Size = sizeof attrs;
  NDIS_STATUS s = NdisFSetAttributes(filterHandle, m, &attrs);
  // The module is not listed yet, so it can be destroyed and freed without a lock.
  if (s != NDIS_STATUS_SUCCESS) {
    m->~FILTER_MODULE();
    ExFreePoolWithTag(m, kTagAdapters);
    return s;
  }
  // Set before the module is listed, so the packet lookups skip it until FilterRestart.
  m->State = kStatePaused;
  m->MTU = kMaxMTU;
  InitAdapterQueue(&m->Queue, Globals.StartupMode);

  NdisAcquireSpinLock(&Globals.AdapterListLock);
  uint32_t slot = kAdapterSlots;
  for (uint32_t i = 0; i < kAdapterSlots; i++) {
    if (Globals.Slots[i].Module == nullptr) {
      slot = i;
      break;
    }
  }
  if (slot == kAdapterSlots) {
    NdisReleaseSpinLock(&Globals.AdapterListLock);
    m->~FILTER_MODULE();
    ExFreePoolWithTag(m, kTagAdapters);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The slot, handle and links change under one hold of the lock, so a lookup sees the module
  // completely or not at all.
  Globals.Slots[slot].Module = m;
  m->Slot = slot;
  m->Handle = MakeHandle(slot, Globals.Slots[slot].Generation);
  m->Flink = Globals.AdapterHead;
  if (m->Flink) m->Flink->Blink = m;
  Globals.AdapterHead = m;
  NdisReleaseSpinLock(&Globals.AdapterListLock);
  PrepareOffloadParameters(m, p->DefaultOffloadConfiguration);
  PushOffloadParameters(m);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS FilterRestart(NDIS_HANDLE ctx, NDIS_FILTER_RESTART_PARAMETERS* p) {
  auto* m = static_cast<FILTER_MODULE*>(ctx);
  if (p != nullptr && p->RestartAttributes != nullptr) {
    NDIS_RESTART_GENERAL_ATTRIBUTES& g = p->RestartAttributes->Data;
    // The module keeps the clamped MTU and the layers above are told a smaller one. With 1500 from
    // below, a decrement of 40 and a kMaxMTU of at least 1500, m->MTU is 1500 and MtuSize becomes
    // 1460. A decrement as large as the MTU gives 0 instead of wrapping.
    uint32_t mtu = g.MtuSize > kMaxMTU ? kMaxMTU : g.MtuSize;
    NdisAcquireSpinLock(&m->FieldsLock);
    m->MTU = static_cast<uint16_t>(mtu);
    NdisReleaseSpinLock(&m->FieldsLock);
    g.MtuSize = mtu > Globals.MTUDecrement ? mtu - Globals.MTUDecrement : 0;
    g.LookaheadSize = 128;
  }
  AnnounceStoredOffload(m);
  PushOffloadParameters(m);
  // Comes after the MTU and offload work, and before the signal, so whoever wakes and reads the
  // list finds the adapter running.
  InterlockedExchange(&m->State, kStateRunning);
  SignalAdapterListChange();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS FilterPause(NDIS_HANDLE ctx, NDIS_FILTER_PAUSE_PARAMETERS*) {
  auto* m = static_cast<FILTER_MODULE*>(ctx);
  // The state must change before the waits, or new lookups could keep raising the counters.
  InterlockedExchange(&m->State, kStatePausing);
  while (ReadAcquire(&m->OutstandingSends) != 0) NdisMSleep(kPauseStepUs);
  while (ReadAcquire(&m->OutstandingIndications) != 0) NdisMSleep(kPauseStepUs);
  while (ReadAcquire(&m->RequestReferences) != 0) NdisMSleep(kPauseStepUs);
  while (ReadAcquire(&m->InternalRequests) != 0) NdisMSleep(kPauseStepUs);
  // Reached only when each of the four counters has been seen at zero. The waits have no timeout,
  // so one lost decrement blocks the pause for good.
  InterlockedExchange(&m->State, kStatePaused);
  return NDIS_STATUS_SUCCESS;
}

void FilterDetach(NDIS_HANDLE ctx) {
  auto* m = static_cast<FILTER_MODULE*>(ctx);
  // No counters are checked here: NDIS detaches only a paused module, and FilterPause has already
  // drained it. Unlinking comes first so that no lookup can find the module while it is torn down.
  NdisAcquireSpinLock(&Globals.AdapterListLock);
  if (m->Blink) m->Blink->Flink = m->Flink;
  else Globals.AdapterHead = m->Flink;
  if (m->Flink) m->Flink->Blink = m->Blink;
  // A new generation: handles of this module never name a later one.
  AdapterSlot& s = Globals.Slots[m->Slot];
  s.Module = nullptr;
  // Slot 2 first yields 0x0000000100000003, and after a detach 0x0000000200000003, so the old
  // handle fails the comparison in SlotModule. The wrap goes to 1 to keep zero unused.
  s.Generation = s.Generation == 0xFFFFFFFF ? 1 : s.Generation + 1;
  NdisReleaseSpinLock(&Globals.AdapterListLock);
  ResetAdapterQueue(&m->Queue);
  FreeRasLinks(m);
  m->~FILTER_MODULE();
  ExFreePoolWithTag(m, kTagAdapters);
  SignalAdapterListChange();
}

NDIS_STATUS FilterSetOptions(NDIS_HANDLE driverHandle, NDIS_HANDLE driverContext) {
  if (driverHandle != Globals.FilterDriverHandle || driverContext != Globals.DriverObject) {
    return STATUS_INVALID_PARAMETER;
  }
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS FilterSetModuleOptions(NDIS_HANDLE) { return NDIS_STATUS_SUCCESS; }
void FilterCancelSendNetBufferLists(NDIS_HANDLE ctx, void* cancelId) {
  NdisFCancelSendNetBufferLists(static_cast<FILTER_MODULE*>(ctx)->FilterHandle, cancelId);
}
void FilterDevicePnPEventNotify(NDIS_HANDLE ctx, NET_DEVICE_PNP_EVENT* e) {
  NdisFDevicePnPEventNotify(static_cast<FILTER_MODULE*>(ctx)->FilterHandle, e);
}
NDIS_STATUS FilterNetPnPEvent(NDIS_HANDLE ctx, NET_PNP_EVENT_NOTIFICATION* e) {
  return NdisFNetPnPEvent(static_cast<FILTER_MODULE*>(ctx)->FilterHandle, e);
}

FILTER_MODULE* FindAdapterByHandle(uint64_t handle) {
  // FilterDetach unlinks under the same lock, so the module cannot be freed between the slot
  // lookup and the increment.
  NdisAcquireSpinLock(&Globals.AdapterListLock);
  FILTER_MODULE* m = SlotModule(handle);
  if (m != nullptr) {
    InterlockedIncrement(&m->RequestReferences);
    if (ReadAcquire(&m->State) < kStateRunning) {
      InterlockedDecrement(&m->RequestReferences);
      m = nullptr;
    }
  }
  NdisReleaseSpinLock(&Globals.AdapterListLock);
  return m;
}

FILTER_MODULE* FirstAdapterWithPackets() {
  NdisAcquireSpinLock(&Globals.AdapterListLock);
  FILTER_MODULE* m = FirstWithPacketsFrom(Globals.AdapterHead);
  NdisReleaseSpinLock(&Globals.AdapterListLock);
  return m;
}

// Continues after `module`, or returns nullptr if it has left the list. The reference on `module`
// is not dropped here; the caller still has to release it.
FILTER_MODULE* NextAdapterWithPackets(FILTER_MODULE* module) {
  NdisAcquireSpinLock(&Globals.AdapterListLock);
  FILTER_MODULE* m = IsListed(module) ? FirstWithPacketsFrom(module->Flink) : nullptr;
  NdisReleaseSpinLock(&Globals.AdapterListLock);
  return m;
}

void ReleaseAdapter(FILTER_MODULE* m) {
  // Accepts nullptr, so the result of a failed lookup can be passed straight in.
  if (m != nullptr) InterlockedDecrement(&m->RequestReferences);
}

uint64_t AdapterHandleOf(const FILTER_MODULE* m) { return m->Handle; }

void ResetAllAdapters() {
  NdisAcquireSpinLock(&Globals.AdapterListLock);
  for (FILTER_MODULE* m = Globals.AdapterHead; m != nullptr; m = m->Flink) ResetAdapterQueue(&m->Queue);
  NdisReleaseSpinLock(&Globals.AdapterListLock);
}

void BuildAdapterList(uint8_t* buffer) {
  using namespace records;
  // If the allocation below fails, the caller still gets a list with a count of zero.
  std::memset(buffer, 0, kTcpAdapterListSize);
  auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(kTcpAdapterListSize, kTagRecords));
  if (block == nullptr) return;
  uint32_t n = 0;
  NdisAcquireSpinLock(&Globals.AdapterListLock);
  for (FILTER_MODULE* m = Globals.AdapterHead; m != nullptr && n < kMaxAdapters; m = m->Flink, n++) {
    // Parallel arrays: the adapter at n = 1 has its handle 8 bytes into kTalHandles and its MTU 2
    // bytes into kTalMTU. New modules join at the head, so the latest attached comes first.
    std::memcpy(block + kTalNames + n * kAdapterNameSize, m->AnsiName, kAdapterNameSize);
    Put64(block + kTalHandles + 8 * n, m->Handle);
    Put32(block + kTalMedium + 4 * n, m->Medium);
    NdisAcquireSpinLock(&m->FieldsLock);
    std::memcpy(block + kTalAddress + 6 * n, m->Medium == NdisMedium802_3 ? m->CurrentAddress : m->WanLocalAddress, 6);
    Put16(block + kTalMTU + 2 * n, m->MTU);
    NdisReleaseSpinLock(&m->FieldsLock);
  }
  NdisReleaseSpinLock(&Globals.AdapterListLock);
  Put32(block + kTalCount, n);
  // Copied after the locks are released, so the caller's buffer is not touched while a spin lock
  // is held.
  std::memcpy(buffer, block, kTcpAdapterListSize);
  ExFreePoolWithTag(block, kTagRecords);
}

ModuleCounters CountersOf(FILTER_MODULE* m) {
  NdisAcquireSpinLock(&m->FieldsLock);
  uint16_t mtu = m->MTU;
  NdisReleaseSpinLock(&m->FieldsLock);
  // Each counter is read separately, so the values need not belong to the same moment.
  return {ReadAcquire(&m->State), ReadAcquire(&m->OutstandingSends), ReadAcquire(&m->OutstandingIndications),
          ReadAcquire(&m->RequestReferences), mtu};
}

uint32_t CoalescingOffRequests(FILTER_MODULE* m) { return ReadAcquireU(&m->CoalescingOffRequests); }

}  // namespace velkor::lwf
