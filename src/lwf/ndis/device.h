// Driver objects, control devices, request records and probing of the
// caller's memory. A registered device is found by its symbolic link name
// ("\\.\NAME" from user mode) in one process-wide table.
#pragma once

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

// One request: its major function and, for device control, the code and the
// caller's buffers. Information is the number of output bytes written.
struct IRP {
  int MajorFunction = 0;
  uint32_t IoControlCode = 0;
  void* InputBuffer = nullptr;
  uint32_t InputBufferLength = 0;
  void* OutputBuffer = nullptr;
  uint32_t OutputBufferLength = 0;
  void* FileObject = nullptr;  // the opening handle
  NTSTATUS Status = STATUS_SUCCESS;
  uint64_t Information = 0;
};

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

// Checks that a caller's buffer can be read or written: a null address or a
// range that wraps the address space fails. (The caller's memory is this
// process's; a real system would also check it is user memory.)
bool ProbeForRead(const void* address, uint64_t length, uint32_t alignment);
bool ProbeForWrite(void* address, uint64_t length, uint32_t alignment);

}  // namespace velkor::lwf::ndis
