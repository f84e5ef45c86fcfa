/*
 * Plays the I/O manager inside one process: a client call on a handle is turned into an IRP on the
 * caller's stack, run through the device's MajorFunction table on the calling thread, and its
 * result copied back. A handle leads to a FILE_OBJECT, which points at a DEVICE_OBJECT, and device
 * control and close check that this device is still registered before they dispatch. Devices,
 * handles, completion and caller ranges have a mutex each, and none of them is held while a driver
 * routine runs, so the routine can probe memory or complete requests without deadlock.
 */
#include "lwf/ndis/device.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lwf/ndis/memory.h"

namespace velkor::lwf::ndis {

namespace {
// The link is stored as LinkName leaves it, without its path, so a lookup has to strip its
// argument the same way before comparing.
struct Registered {
  std::u16string name, link;
  DEVICE_OBJECT* device;
};
std::mutex g_device_mu;
std::vector<Registered> g_devices;  // guarded by g_device_mu
constexpr uint32_t kDeviceTag = Tag("NDev");
constexpr uint32_t kMdlTag = Tag("IMdl");

// Completion is signalled under one mutex, so a waiter cannot return (and
// free its request) while the completing thread still touches it.
std::mutex g_irp_mu;
// Shared by all pending requests: a completion wakes every waiter, and each one checks the
// Completed flag of its own IRP.
std::condition_variable g_irp_cv;

std::mutex g_handle_mu;
std::map<uint64_t, FILE_OBJECT*> g_open;  // guarded by g_handle_mu
// Values step by 4 (0x1000, 0x1004) and a closed one is not handed out again, so a stale handle is
// simply not found.
uint64_t g_next_handle = 0x1000;          // guarded by g_handle_mu

// Caller-registered ranges. Never destroyed: threads that end after the
// process's static destructors ran (their thread-local scratch unregisters
// on the way out) would reach a destroyed list.
struct CallerRanges {
  std::mutex mu;
  std::vector<std::pair<uintptr_t, size_t>> ranges;  // guarded by mu
};
CallerRanges& Ranges() {
  static auto* ranges = new CallerRanges();
  return *ranges;
}

// Depth of user-mode requests on this thread: their addresses are probed
// against the registered memory.
thread_local int t_user_request = 0;

// Compares the pointer without following it, so it can be asked about a device that has already
// been freed.
bool DeviceRegistered(const DEVICE_OBJECT* dev) {
  std::lock_guard lock(g_device_mu);
  for (const auto& d : g_devices) {
    if (d.device == dev) return true;
  }
  return false;
}

bool InCallerMemory(uintptr_t a, uint64_t length) {
  CallerRanges& r = Ranges();
  std::lock_guard lock(r.mu);
  for (const auto& [b, n] : r.ranges) {
    // Written with subtractions so that no sum can overflow. With b = 0x1000 and n = 0x100,
    // address 0x10F0 and length 0x10 pass (0xF0 <= 0xF0), while length 0x11 fails (0xF0 <= 0xEF).
    // The range must fit in one entry; two adjacent entries are not joined.
    if (a >= b && length <= n && a - b <= n - length) return true;
  }
  return false;
}

NTSTATUS Dispatch(DEVICE_OBJECT* dev, IRP* irp) {
  DRIVER_DISPATCH f = dev->MajorFunction[irp->MajorFunction];
  // A routine the device left out fails the request, so a device without a create routine cannot
  // be opened.
  if (f == nullptr) return STATUS_INVALID_PARAMETER;
  return f(dev, irp);
}

// "\DosDevices\NAME" and "\\.\NAME" name the same link.
std::u16string LinkName(const char16_t* s) {
  // A null name becomes the empty string, and a name without a backslash is kept whole.
  std::u16string n = s == nullptr ? u"" : s;
  size_t i = n.rfind(u'\\');
  return i == std::u16string::npos ? n : n.substr(i + 1);
}
}  // namespace

NDIS_STATUS NdisRegisterDeviceEx(NDIS_HANDLE, const NDIS_DEVICE_OBJECT_ATTRIBUTES* attrs, DEVICE_OBJECT** device,
                                 NDIS_HANDLE* deviceHandle) {
  *device = nullptr;
  *deviceHandle = nullptr;
  if (attrs == nullptr || attrs->DeviceName == nullptr || attrs->SymbolicName == nullptr) {
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  // Held from the name check to the insertion, so two threads cannot both register the same name.
  std::lock_guard lock(g_device_mu);
  std::u16string name = attrs->DeviceName, link = LinkName(attrs->SymbolicName);
  for (const auto& d : g_devices) {
    if (d.name == name || d.link == link) return STATUS_OBJECT_NAME_COLLISION;
  }
  // One block holds the device followed by its extension, so the extension needs no free of its
  // own and dies with the device.
  void* mem = ExAllocatePoolWithTag(sizeof(DEVICE_OBJECT) + attrs->ExtensionSize, kDeviceTag);
  if (mem == nullptr) return NDIS_STATUS_RESOURCES;
  auto* dev = new (mem) DEVICE_OBJECT;
  dev->DeviceExtension = attrs->ExtensionSize ? static_cast<uint8_t*>(mem) + sizeof(DEVICE_OBJECT) : nullptr;
  if (attrs->MajorFunctions != nullptr) {
    // The table is copied, so the caller's array need not outlive this call.
    std::memcpy(dev->MajorFunction, attrs->MajorFunctions, sizeof dev->MajorFunction);
  }
  g_devices.push_back({name, link, dev});
  *device = dev;
  *deviceHandle = dev;
  return NDIS_STATUS_SUCCESS;
}

void NdisDeregisterDeviceEx(NDIS_HANDLE h) {
  std::lock_guard lock(g_device_mu);
  for (auto it = g_devices.begin(); it != g_devices.end(); ++it) {
    if (it->device == h) {
      // The object was built by placement new in pool memory, so it is destroyed by hand before
      // the block is freed. File objects still open keep the old pointer; DeviceRegistered then
      // turns their requests away.
      it->device->~DEVICE_OBJECT();
      ExFreePoolWithTag(it->device, kDeviceTag);
      g_devices.erase(it);
      return;
    }
  }
}

DEVICE_OBJECT* FindDevice(const char16_t* symbolicName) {
  std::lock_guard lock(g_device_mu);
  std::u16string link = LinkName(symbolicName);
  for (const auto& d : g_devices) {
    // No reference is taken: the pointer is good until the device is deregistered.
    if (d.link == link) return d.device;
  }
  return nullptr;
}

int RegisteredDevices() {
  std::lock_guard lock(g_device_mu);
  return static_cast<int>(g_devices.size());
}

bool ProbeForRead(const void* address, uint64_t length, uint32_t alignment) {
  // An empty range passes whatever its address, null included.
  if (length == 0) return true;
  auto a = reinterpret_cast<uintptr_t>(address);
  // The sum is smaller than the address when the range wraps: 0xFFFFFFFFFFFFFFF0 plus 0x20 gives
  // 0x10.
  if (a == 0 || a + length < a) return false;
  if (alignment > 1 && a % alignment != 0) return false;
  // The depth belongs to the thread, so a driver thread that works on a pended request later is
  // not held to the registered ranges.
  return t_user_request == 0 || InCallerMemory(a, length);
}

bool ProbeForWrite(void* address, uint64_t length, uint32_t alignment) {
  // Registered ranges carry no access rights, so reading and writing are judged alike.
  return ProbeForRead(address, length, alignment);
}

MDL* IoAllocateMdl(void* address, uint32_t length) {
  void* mem = ExAllocatePoolWithTag(sizeof(MDL), kMdlTag);
  if (mem == nullptr) return nullptr;
  auto* mdl = new (mem) MDL;
  mdl->MappedSystemVa = static_cast<uint8_t*>(address);
  mdl->ByteCount = length;
  return mdl;
}

NTSTATUS MmProbeAndLockPages(MDL* mdl) {
  // Call it on the thread that dispatches the request if the address is to be checked against
  // registered memory.
  return ProbeForWrite(mdl->MappedSystemVa, mdl->ByteCount, 1) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

void MmUnlockPages(MDL*) {}

void IoFreeMdl(MDL* mdl) {
  if (mdl == nullptr) return;
  mdl->~MDL();
  ExFreePoolWithTag(mdl, kMdlTag);
}

// Status and Information must be set before this call, because the waiter reads them as soon as it
// wakes. The IRP lives on the waiter's stack, so it must not be touched afterwards.
void IoCompleteRequest(IRP* irp, int) {
  std::lock_guard lock(g_irp_mu);
  irp->Completed.store(1);
  g_irp_cv.notify_all();
}

HANDLE CreateFile(const char16_t* name) {
  std::u16string n = name == nullptr ? u"" : name;
  // FindDevice would accept any path before the name, so the user-mode prefix is enforced here.
  if (n.rfind(u"\\\\.\\", 0) != 0) return INVALID_HANDLE_VALUE;
  DEVICE_OBJECT* dev = FindDevice(name);
  if (dev == nullptr) return INVALID_HANDLE_VALUE;
  // Made before the dispatch so that the create routine can see it in the IRP; it gets a handle
  // only once the create has succeeded.
  auto* fo = new FILE_OBJECT{dev};
  IRP irp;
  irp.MajorFunction = IRP_MJ_CREATE;
  irp.FileObject = fo;
  NTSTATUS s = Dispatch(dev, &irp);
  // STATUS_PENDING counts as a success for NT_SUCCESS, so without this line an unfinished create
  // would yield a handle.
  if (s == STATUS_PENDING) s = STATUS_UNSUCCESSFUL;  // no create of ours pends
  if (!NT_SUCCESS(s)) {
    delete fo;
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard lock(g_handle_mu);
  HANDLE h = g_next_handle;
  g_next_handle += 4;
  g_open[h] = fo;
  return h;
}

FILE_OBJECT* HandleFileObject(HANDLE h) {
  std::lock_guard lock(g_handle_mu);
  auto it = g_open.find(h);
  return it == g_open.end() ? nullptr : it->second;
}

NTSTATUS DeviceIoControl(HANDLE h, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                         uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  FILE_OBJECT* fo = HandleFileObject(h);
  if (fo == nullptr || !DeviceRegistered(fo->DeviceObject)) return STATUS_INVALID_HANDLE;
  if ((inLength != 0 && in == nullptr) || (outLength != 0 && out == nullptr)) return STATUS_ACCESS_VIOLATION;
  // The system buffer: one per thread, reused up to 64 KiB, so the packet
  // requests of a client allocate nothing.
  thread_local std::vector<uint8_t> reused;
  std::vector<uint8_t> large;
  // Input and output share the buffer, so the larger length decides: 16 bytes in and 64 out need
  // 64.
  const size_t need = std::max(inLength, outLength);
  std::vector<uint8_t>& system = need <= (64u << 10) ? reused : large;
  if (system.size() < need) system.resize(need);
  IRP irp;
  irp.MajorFunction = IRP_MJ_DEVICE_CONTROL;
  irp.IoControlCode = code;
  irp.SystemBuffer = need == 0 ? nullptr : system.data();
  irp.InputBufferLength = inLength;
  irp.OutputBufferLength = outLength;
  irp.FileObject = fo;
  if (inLength != 0) std::memcpy(system.data(), in, inLength);
  // Clears what the input does not cover, bytes 16 to 63 in that case, so data left by an earlier
  // request on this thread cannot reach the output.
  if (need > inLength) std::memset(system.data() + inLength, 0, need - inLength);
  // A count rather than a flag, so the end of a nested request leaves the outer one marked as user
  // mode.
  t_user_request++;
  NTSTATUS s = Dispatch(fo->DeviceObject, &irp);
  t_user_request--;
  if (s == STATUS_PENDING) {
    std::unique_lock lock(g_irp_mu);
    // The predicate covers a completion that came before the wait began. Returning earlier would
    // destroy the IRP while the driver still holds it.
    g_irp_cv.wait(lock, [&] { return irp.Completed.load() != 0; });
  } else {
    // For a request that did not pend, the routine's return value replaces whatever it stored in
    // Status.
    irp.Status = s;
  }
  if (NT_SUCCESS(irp.Status) && outLength != 0) {
    // Information is capped by the caller's buffer: 100 reported against 64 available copies 64.
    // On failure nothing is copied and the returned count stays 0.
    uint64_t n = std::min<uint64_t>(irp.Information, outLength);
    std::memcpy(out, system.data(), n);
    if (returned != nullptr) *returned = uint32_t(n);
  }
  return irp.Status;
}

NTSTATUS CloseHandle(HANDLE h) {
  FILE_OBJECT* fo;
  {
    std::lock_guard lock(g_handle_mu);
    auto it = g_open.find(h);
    if (it == g_open.end()) return STATUS_INVALID_HANDLE;
    fo = it->second;
    // Removed before the routines run, so a second close of the same handle finds nothing and the
    // file object is freed once.
    g_open.erase(it);
  }
  if (DeviceRegistered(fo->DeviceObject)) {
    for (int major : {IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
      IRP irp;
      irp.MajorFunction = major;
      irp.FileObject = fo;
      // The result is ignored and the IRP ends with this iteration, so both routines have to
      // finish before they return.
      Dispatch(fo->DeviceObject, &irp);
    }
  }
  delete fo;
  return STATUS_SUCCESS;
}

void RegisterCallerMemory(const void* address, size_t length) {
  CallerRanges& r = Ranges();
  std::lock_guard lock(r.mu);
  r.ranges.emplace_back(reinterpret_cast<uintptr_t>(address), length);
}

void UnregisterCallerMemory(const void* address) {
  CallerRanges& r = Ranges();
  std::lock_guard lock(r.mu);
  auto a = reinterpret_cast<uintptr_t>(address);
  // Matches the start address alone and drops every entry that has it, including repeated
  // registrations.
  std::erase_if(r.ranges, [a](const auto& e) { return e.first == a; });
}

int OpenDeviceHandles() {
  std::lock_guard lock(g_handle_mu);
  return static_cast<int>(g_open.size());
}

}  // namespace velkor::lwf::ndis
