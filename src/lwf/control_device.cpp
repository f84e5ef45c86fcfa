// The control device: open handles are counted, the last close resets every
// adapter and the static filter table, and device-control requests go
// through one table of codes with their minimum lengths. Input and output
// share the system buffer; addresses inside requests are the caller's and
// are probed before they are touched.
#include "lwf/globals.h"
#include "lwf/records/le.h"

namespace velkor::lwf {

namespace {
using records::Get32;
using records::Get64;
using records::Put32;

// GetVersion copies this value out whole, and the request-table test compares all 32 bits, so a
// change here needs the same change there.
constexpr uint32_t kDriverVersion = 0x06013000;
// These two codes bypass DispatchRequest because ClientOidRequest needs the IRP itself: the
// adapter may answer after the call has returned pending.
constexpr uint32_t kIoctlOidSet = 0x830020E0, kIoctlOidQuery = 0x830020E4;
// Both fast I/O requests need the file object as owner of the sections, which the rows of
// DispatchRequest never receive.
constexpr uint32_t kIoctlFastIoInit = 0x83002120, kIoctlFastIoAdd = 0x83002130;

// NDIS allocates this block from the ExtensionSize given at registration. Pad puts the handle
// explicitly at offset 8, giving 4 + 4 + 8 = 16 bytes.
struct DeviceExtension {
  uint32_t Signature;
  uint32_t Pad;
  NDIS_HANDLE FilterDriverHandle;
};
static_assert(sizeof(DeviceExtension) == 16);

// Serves create, close and cleanup. Cleanup matches neither branch, so the count moves only on
// create and close, and a handle that has been cleaned up but not closed still counts as open.
NTSTATUS DeviceCreateClose(DEVICE_OBJECT*, IRP* irp) {
  if (irp->MajorFunction == IRP_MJ_CREATE) {
    InterlockedIncrement(&Globals.OpenHandles);
  } else if (irp->MajorFunction == IRP_MJ_CLOSE) {
    // Only the close of the owning file object ends fast I/O; closing another handle leaves it
    // running. It ends before the count drops, so a last-close reset comes after it.
    if (FastIoOwnerIs(irp->FileObject)) FastIoCloseOwner(irp->FileObject);
    InterlockedDecrement(&Globals.OpenHandles);
  }
  // With two handles open, the first close leaves 1 and nothing is reset; the second leaves 0, and
  // modes, queues, adapter events and filter rules all go. A create has just raised the count, so
  // it does not normally get here with 0.
  if (ReadAcquire(&Globals.OpenHandles) == 0) {
    ResetAllAdapters();
    StaticFiltersReset();
  }
  irp->Status = STATUS_SUCCESS;
  irp->Information = 0;
  IoCompleteRequest(irp, 0);
  return STATUS_SUCCESS;
}

// The operations of one handle-based row: the adapter is looked up and
// released around `op`.
template <typename Op>
bool WithAdapter(const uint8_t* buf, Op op) {
  // The adapter handle is the first 8 bytes of every request that comes here, so the caller must
  // already have checked the input length. A handle that matches no adapter fails the request
  // without running op, and op must not keep m, which is released as soon as it returns.
  FILTER_MODULE* m = FindAdapterByHandle(Get64(buf));
  if (m == nullptr) return false;
  bool ok = op(m);
  ReleaseAdapter(m);
  return ok;
}

// An array of record addresses in caller memory, probed for reading.
uint8_t* const* CallerArray(const uint8_t* buf, uint32_t count) {
  // The probe covers only the array of addresses, not the records they point to; the functions
  // that take the array deal with each record, as ReadPacketsUnsorted does with ProbeRecord.
  auto* a = reinterpret_cast<uint8_t* const*>(Get64(buf));
  if (count == 0 || a == nullptr || !ProbeForRead(a, uint64_t(count) * 8, 1)) return nullptr;
  return a;
}

// op selects the direction: 0 reads from the adapters, 1 sends to them, and any other value
// indicates up the stack. The count field carries the number requested on the way in and the
// number done on the way out.
bool UnsortedRequest(uint8_t* buf, uint64_t* info, int op) {
  uint32_t count = Get32(buf + records::kUnsortedCount);
  uint8_t* const* a = CallerArray(buf, count);
  if (a == nullptr) return false;
  uint32_t done = 0;
  NTSTATUS s;
  if (op == 0) s = ReadPacketsUnsorted(a, count, &done);
  else if (op == 1) s = SendRecordsUnsorted(a, count, &done);
  else s = IndicateRecordsUnsorted(a, count, &done);
  // A failure leaves both the count field and info as they were. Partial work is no failure for a
  // read: 5 requested with 2 queued succeeds and returns 2.
  if (!NT_SUCCESS(s)) return false;
  Put32(buf + records::kUnsortedCount, done);
  *info = records::kUnsortedOutputSize;
  return true;
}

// One row of the request table; false fails the request with no output.
bool DispatchRequest(uint32_t code, uint8_t* buf, uint32_t in, uint32_t out, uint64_t* info) {
  using namespace records;
  *info = 0;
  // Shared by the rows with an inline array of record addresses. The fixed part must be present
  // before the count can be read, and the count must fit the input before op may walk the array.
  auto multi = [&](auto op) {
    if (in < kEmrMinInput) return false;
    uint32_t n = Get32(buf + kEmrNumber);
    // The product is taken in 64 bits because the caller chooses n. In 32 bits, n = 0x20000000
    // would give 0 and pass the check with no addresses present.
    if (uint64_t(in) < kEmrPackets + 8 * uint64_t(n)) return false;
    return WithAdapter(buf, [&](FILTER_MODULE* m) { return op(m, n); });
  };
  switch (code) {
    case 0x830020C0:  // GetVersion
      if (out < 4) return false;
      Put32(buf, kDriverVersion);
      *info = 4;
      return true;
    case 0x830020C4:  // GetTcpipBoundAdaptersInfo
      if (out < kTcpAdapterListSize) return false;
      BuildAdapterList(buf);
      *info = kTcpAdapterListSize;
      return true;
    case 0x830020C8:  // SendPacketToAdapter
    case 0x830020CC:  // SendPacketToMstcp
      if (in < kEtherRequestSize) return false;
      return WithAdapter(buf, [&](FILTER_MODULE* m) {
        auto* rec = reinterpret_cast<const uint8_t*>(Get64(buf + kErBuffer));
        return code == 0x830020C8 ? SendRecordToAdapter(m, rec) : IndicateRecordToStack(m, rec);
      });
    case 0x830020D0:  // ReadPacket
      if (in < kEtherRequestSize || out < kEtherRequestSize) return false;
      *info = kEtherRequestSize;
      // info is set before the lookup because the result of WithAdapter is returned directly. If
      // that is false, DeviceControlDispatch reports 0 bytes whatever info holds.
      return WithAdapter(buf, [&](FILTER_MODULE* m) {
        return NT_SUCCESS(ReadPacket(m, reinterpret_cast<uint8_t*>(Get64(buf + kErBuffer))));
      });
    case 0x830020D4:  // SetAdapterMode
      if (in < kAdapterModeSize) return false;
      return WithAdapter(buf, [&](FILTER_MODULE* m) {
        SetAdapterMode(m, Get32(buf + kAmFlags));
        return true;
      });
    case 0x830020D8:  // FlushAdapterPacketQueue
      if (in < 8) return false;
      return WithAdapter(buf, [](FILTER_MODULE* m) {
        FlushAdapterPacketQueue(m);
        return true;
      });
    case 0x830020DC:  // SetPacketEvent
    case 0x8300211C:  // SetAdapterFilterChangeEvent
      if (in < kAdapterEventSize) return false;
      return WithAdapter(buf, [&](FILTER_MODULE* m) {
        // Event handle 0 succeeds and empties the slot. A handle that cannot be referenced fails
        // the request, but the slot is left empty then too.
        uint64_t ev = Get64(buf + 8);
        return NT_SUCCESS(code == 0x830020DC ? SetPacketEvent(m, ev) : SetFilterChangeEvent(m, ev));
      });
    case 0x830020E8:  // SetWANEvent
      // The length test must stay first: it keeps Get64 away from a buffer that is short or
      // absent.
      return in >= kEventSize && NT_SUCCESS(SetWanEvent(Get64(buf)));
    case 0x830020EC:  // SetAdapterListChangeEvent
      return in >= kEventSize && NT_SUCCESS(SetAdapterListEvent(Get64(buf)));
    case 0x830020F0:  // GetAdapterPacketQueueSize
      if (in < 8 || out < 4) return false;
      *info = 4;
      return WithAdapter(buf, [&](FILTER_MODULE* m) {
        // The result overwrites the low half of the adapter handle in the shared buffer, which is
        // fine only because WithAdapter has already looked the handle up.
        Put32(buf, GetAdapterPacketQueueSize(m));
        return true;
      });
    case 0x830020F4:  // GetAdapterMode
      if (in < kAdapterModeSize || out < kAdapterModeSize) return false;
      *info = kAdapterModeSize;
      return WithAdapter(buf, [&](FILTER_MODULE* m) {
        Put32(buf + kAmFlags, GetAdapterMode(m));
        return true;
      });
    case 0x830020F8: {  // SetPacketFilterTable
      // One whole rule must be present before the count is read; then the count must fit. An input
      // with room for one rule but n = 2 is refused rather than read past its end.
      if (in < kSftFilters + kStaticFilterSize) return false;
      uint32_t n = Get32(buf + kSftSize);
      if (n == 0 || uint64_t(in) < kSftFilters + uint64_t(kStaticFilterSize) * n) return false;
      return NT_SUCCESS(StaticFilterSetTable(buf + kSftFilters, n));
    }
    case 0x830020FC:  // ResetPacketFilterTable
      StaticFiltersReset();
      return true;
    case 0x83002100:  // GetPacketFilterTableSize
      if (out < 4) return false;
      Put32(buf, StaticFilterGetCount());
      *info = 4;
      return true;
    case 0x83002104:  // GetPacketFilterTable
    case 0x83002108:  // GetPacketFilterTableResetStats
      // The table is written for the output length the caller gave, and that length is what is
      // reported back. An empty table can therefore be read with length 0 and no buffer.
      if (!StaticFilterGetTable(buf, out, code == 0x83002108)) return false;
      *info = out;
      return true;
    case 0x8300210C:  // GetRasLinks
      if (in < 8 || out < kRasLinksSize) return false;
      *info = kRasLinksSize;
      return WithAdapter(buf, [&](FILTER_MODULE* m) {
        GetRasLinks(m, buf);
        return true;
      });
    case 0x83002110:  // SendPacketsToAdapter
    case 0x83002114:  // SendPacketsToMstcp
      return multi([&](FILTER_MODULE* m, uint32_t n) {
        auto* recs = reinterpret_cast<const uint8_t* const*>(buf + kEmrPackets);
        uint32_t accepted = 0;
        NTSTATUS s = code == 0x83002110 ? SendRecordsToAdapter(m, recs, n, &accepted)
                                        : IndicateRecordsToStack(m, recs, n, &accepted);
        return NT_SUCCESS(s);
      });
    case 0x83002118:  // ReadPackets
      // The reply is the whole request with its success count updated, so the output must be at
      // least as long as the input.
      if (out < in) return false;
      *info = in;
      return multi([&](FILTER_MODULE* m, uint32_t n) {
        uint32_t read = 0;
        // Returning before Put32 keeps the caller's success count unchanged when nothing was read.
        if (!NT_SUCCESS(ReadPackets(m, reinterpret_cast<uint8_t* const*>(buf + kEmrPackets), n, &read))) return false;
        Put32(buf + kEmrSuccess, read);
        return true;
      });
    case 0x83002124:  // ReadPacketsUnsorted
    case 0x83002128:  // SendPacketsToAdaptersUnsorted
    case 0x8300212C:  // SendPacketsToMstcpUnsorted
      if (in < kUnsortedOutputSize || out < kUnsortedOutputSize) return false;
      return UnsortedRequest(buf, info, code == 0x83002124 ? 0 : code == 0x83002128 ? 1 : 2);
    case 0x83002134:  // GetIntermediateBufferPoolSize
      if (out < 4) return false;
      Put32(buf, uint32_t(GetIntermediateBufferPoolSize()));
      *info = 4;
      return true;
    case 0x83002138:  // AddStaticFilterFront
    case 0x8300213C:  // AddStaticFilterBack
      return in >= kStaticFilterSize && NT_SUCCESS(StaticFilterAdd(buf, code == 0x83002138));
    case 0x83002140:  // RemoveStaticFilter
      return in >= 4 && NT_SUCCESS(StaticFilterRemove(Get32(buf)));
    case 0x83002148:  // InsertStaticFilter
      // The position comes first and the rule follows at offset 4. Position 0 inserts at the
      // front, the current count appends, and anything beyond is refused.
      return in >= kPositionedFilterSize && NT_SUCCESS(StaticFilterInsert(Get32(buf), buf + 4));
    case 0x8300214C:  // SetPacketFilterCacheState
      if (in < 4) return false;
      SetFlowCacheState(Get32(buf));
      return true;
    case 0x83002150:  // SetPacketFragmentCacheState
      if (in < 4) return false;
      SetFragmentCacheState(Get32(buf));
      return true;
    default:
      return false;
  }
}

// Returns the status argument and not irp->Status, since the IRP may no longer exist once
// IoCompleteRequest has been called.
NTSTATUS Complete(IRP* irp, NTSTATUS status, uint64_t info) {
  irp->Status = status;
  irp->Information = info;
  IoCompleteRequest(irp, 0);
  return status;
}

NTSTATUS DeviceControlDispatch(DEVICE_OBJECT*, IRP* irp) {
  // Checked ahead of every code, so such a request gets STATUS_UNSUCCESSFUL, not the
  // STATUS_INVALID_PARAMETER that a refused row gives.
  if (irp->FileObject == nullptr) return Complete(irp, STATUS_UNSUCCESSFUL, 0);
  const uint32_t code = irp->IoControlCode;
  auto* buf = static_cast<uint8_t*>(irp->SystemBuffer);
  // ClientOidRequest completes the IRP on its own, now or later. Passing its result through
  // Complete would complete the IRP twice.
  if (code == kIoctlOidSet || code == kIoctlOidQuery) return ClientOidRequest(irp);
  if (code == kIoctlFastIoInit || code == kIoctlFastIoAdd) {
    NTSTATUS s = code == kIoctlFastIoInit ? FastIoInitialize(irp->FileObject, buf, irp->InputBufferLength)
                                          : FastIoAddSecondary(irp->FileObject, buf, irp->InputBufferLength);
    return Complete(irp, s, 0);
  }
  // Every row checks its lengths before it touches the buffer, which is
  // absent when both are 0.
  uint64_t info = 0;
  bool ok = DispatchRequest(code, buf, irp->InputBufferLength, irp->OutputBufferLength, &info);
  // Every refused row looks the same to the client. ReadPacket on an empty queue returns
  // STATUS_UNSUCCESSFUL, for example, but the client sees STATUS_INVALID_PARAMETER and 0 bytes.
  return ok ? Complete(irp, STATUS_SUCCESS, info) : Complete(irp, STATUS_INVALID_PARAMETER, 0);
}
}  // namespace

// Globals.FilterDriverHandle must be set before this runs, as both the registration and the
// extension use it. Slots left null in the table belong to major functions the driver does not
// handle.
NDIS_STATUS FilterRegisterDevice() {
  DRIVER_DISPATCH table[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
  table[IRP_MJ_CREATE] = table[IRP_MJ_CLOSE] = table[IRP_MJ_CLEANUP] = DeviceCreateClose;
  table[IRP_MJ_DEVICE_CONTROL] = table[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DeviceControlDispatch;
  NDIS_DEVICE_OBJECT_ATTRIBUTES attrs;
  attrs.DeviceName = kDeviceName;
  attrs.SymbolicName = kSymbolicName;
  attrs.MajorFunctions = table;
  attrs.ExtensionSize = sizeof(DeviceExtension);
  NDIS_STATUS s = NdisRegisterDeviceEx(Globals.FilterDriverHandle, &attrs, &Globals.DeviceObject, &Globals.DeviceHandle);
  if (s != NDIS_STATUS_SUCCESS) return s;
  // The device object, and the extension with it, exists only after a successful registration,
  // hence the early return above.
  auto* ext = static_cast<DeviceExtension*>(Globals.DeviceObject->DeviceExtension);
  ext->Signature = kDeviceSignature;
  ext->FilterDriverHandle = Globals.FilterDriverHandle;
  return NDIS_STATUS_SUCCESS;
}

// Clearing the handle makes a second call skip NdisDeregisterDeviceEx.
void FilterDeregisterDevice() {
  if (Globals.DeviceHandle != nullptr) NdisDeregisterDeviceEx(Globals.DeviceHandle);
  Globals.DeviceHandle = nullptr;
  Globals.DeviceObject = nullptr;
}

}  // namespace velkor::lwf
