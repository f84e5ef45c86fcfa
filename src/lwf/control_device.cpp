// The control device: open handles are counted, and when the last one closes
// every adapter is reset. Device-control requests are refused until the
// request table is served.
#include "lwf/globals.h"

namespace velkor::lwf {

namespace {
struct DeviceExtension {
  uint32_t Signature;
  uint32_t Pad;
  NDIS_HANDLE FilterDriverHandle;
};
static_assert(sizeof(DeviceExtension) == 16);

NTSTATUS DeviceCreateClose(DEVICE_OBJECT*, IRP* irp) {
  if (irp->MajorFunction == IRP_MJ_CREATE) InterlockedIncrement(&Globals.OpenHandles);
  else if (irp->MajorFunction == IRP_MJ_CLOSE) InterlockedDecrement(&Globals.OpenHandles);
  if (ReadAcquire(&Globals.OpenHandles) == 0) {
    ResetAllAdapters();
    StaticFiltersReset();
  }
  irp->Status = STATUS_SUCCESS;
  irp->Information = 0;
  return STATUS_SUCCESS;
}

NTSTATUS DeviceControlDispatch(DEVICE_OBJECT*, IRP* irp) {
  irp->Status = irp->FileObject == nullptr ? STATUS_UNSUCCESSFUL : STATUS_INVALID_PARAMETER;
  irp->Information = 0;
  return irp->Status;
}
}  // namespace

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
  auto* ext = static_cast<DeviceExtension*>(Globals.DeviceObject->DeviceExtension);
  ext->Signature = kDeviceSignature;
  ext->FilterDriverHandle = Globals.FilterDriverHandle;
  return NDIS_STATUS_SUCCESS;
}

void FilterDeregisterDevice() {
  if (Globals.DeviceHandle != nullptr) NdisDeregisterDeviceEx(Globals.DeviceHandle);
  Globals.DeviceHandle = nullptr;
  Globals.DeviceObject = nullptr;
}

}  // namespace velkor::lwf
