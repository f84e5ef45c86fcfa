// Driver objects, control devices, request records and probing of the
// caller's memory. A registered device is found by its symbolic link name
// ("\\.\NAME" from user mode) in one process-wide table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lwf/ndis/types.h"

namespace velkor::lwf::ndis {

inline constexpr int IRP_MJ_CREATE = 0x00;
inline constexpr int IRP_MJ_CLOSE = 0x02;
inline constexpr int IRP_MJ_DEVICE_CONTROL = 0x0e;
inline constexpr int IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0f;
inline constexpr int IRP_MJ_CLEANUP = 0x12;
inline constexpr int IRP_MJ_MAXIMUM_FUNCTION = 0x1b;

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;

inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;

// The object behind one open handle of a device.
struct FILE_OBJECT {
  DEVICE_OBJECT* DeviceObject = nullptr;
};

// One request: its major function and, for device control, the code and the
// one system buffer that input and output share (buffered transfer: the
// input is copied in, Information bytes are copied out on success).
// Information is the number of output bytes written.
struct IRP {
  int MajorFunction = 0;
  uint32_t IoControlCode = 0;
  void* SystemBuffer = nullptr;  // nullptr when both lengths are 0
  uint32_t InputBufferLength = 0;
  uint32_t OutputBufferLength = 0;
  FILE_OBJECT* FileObject = nullptr;  // the opening handle
  NTSTATUS Status = STATUS_SUCCESS;
  uint64_t Information = 0;
  bool PendingReturned = false;
  std::atomic<uint32_t> Completed{0};
};

// A dispatch routine that returns STATUS_PENDING marks the request pending
// first and completes it later, from any thread.
inline void IoMarkIrpPending(IRP* irp) { irp->PendingReturned = true; }
void IoCompleteRequest(IRP* irp, int priorityBoost);

using DRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp);
using DRIVER_UNLOAD = void (*)(DRIVER_OBJECT* driver);

struct DRIVER_OBJECT {
  DRIVER_UNLOAD DriverUnload = nullptr;
  DRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
};

struct DEVICE_OBJECT {
  DRIVER_OBJECT* DriverObject = nullptr;
  void* DeviceExtension = nullptr;
  DRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
};

struct NDIS_DEVICE_OBJECT_ATTRIBUTES {
  const char16_t* DeviceName = nullptr;
  const char16_t* SymbolicName = nullptr;
  DRIVER_DISPATCH* MajorFunctions = nullptr;  // IRP_MJ_MAXIMUM_FUNCTION + 1 entries
  uint32_t ExtensionSize = 0;
};

// Registers a control device under its names; a name in use is refused with
// STATUS_OBJECT_NAME_COLLISION.
NDIS_STATUS NdisRegisterDeviceEx(NDIS_HANDLE filterDriverHandle, const NDIS_DEVICE_OBJECT_ATTRIBUTES* attrs,
                                 DEVICE_OBJECT** device, NDIS_HANDLE* deviceHandle);
void NdisDeregisterDeviceEx(NDIS_HANDLE deviceHandle);
// The device registered under a symbolic link name ("VELKOR"), or nullptr.
DEVICE_OBJECT* FindDevice(const char16_t* symbolicName);
int RegisteredDevices();

// Probing of the caller's memory. Inside a device request sent through the
// user-side calls below, the caller is user mode and an address is good only
// when the whole range lies in memory the caller registered; outside one
// (the driver's own callers) a null address or a range that wraps fails.
bool ProbeForRead(const void* address, uint64_t length, uint32_t alignment);
bool ProbeForWrite(void* address, uint64_t length, uint32_t alignment);
// Memory descriptors over caller memory: describe, probe and lock (the probe
// above), map (the same address: the caller is this process), unlock, free.
MDL* IoAllocateMdl(void* address, uint32_t length);
NTSTATUS MmProbeAndLockPages(MDL* mdl);
void MmUnlockPages(MDL* mdl);
void IoFreeMdl(MDL* mdl);

// ---- User side: the calls a client process makes on a control device.
using HANDLE = uint64_t;
inline constexpr HANDLE INVALID_HANDLE_VALUE = ~uint64_t(0);
// Opens "\\.\NAME": a file object of its own per handle, then the
// device's create routine. INVALID_HANDLE_VALUE when no such device exists
// or the create failed.
HANDLE CreateFile(const char16_t* name);
// One buffered request; waits while the driver keeps it pending. Returns the
// request's status and sets `returned` to the bytes copied to `out`.
NTSTATUS DeviceIoControl(HANDLE h, uint32_t code, const void* in, uint32_t inLength, void* out,
                         uint32_t outLength, uint32_t* returned);
// Cleanup, then close; the file object is freed after both.
NTSTATUS CloseHandle(HANDLE h);
// The file object of an open handle (tests), or nullptr.
FILE_OBJECT* HandleFileObject(HANDLE h);
// Memory the client lets the driver touch through addresses in requests.
void RegisterCallerMemory(const void* address, size_t length);
void UnregisterCallerMemory(const void* address);
// Open handles of every device.
int OpenDeviceHandles();

}  // namespace velkor::lwf::ndis
