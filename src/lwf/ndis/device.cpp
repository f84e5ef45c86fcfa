#include "lwf/ndis/device.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lwf/ndis/memory.h"

namespace velkor::lwf::ndis {

namespace {
struct Registered {
  std::u16string name, link;
  DEVICE_OBJECT* device;
};
std::mutex g_device_mu;
std::vector<Registered> g_devices;  // guarded by g_device_mu
constexpr uint32_t kDeviceTag = Tag("NDev");

// "\DosDevices\NAME" and "\\.\NAME" name the same link.
std::u16string LinkName(const char16_t* s) {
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
  std::lock_guard lock(g_device_mu);
  std::u16string name = attrs->DeviceName, link = LinkName(attrs->SymbolicName);
  for (const auto& d : g_devices) {
    if (d.name == name || d.link == link) return STATUS_OBJECT_NAME_COLLISION;
  }
  void* mem = ExAllocatePoolWithTag(sizeof(DEVICE_OBJECT) + attrs->ExtensionSize, kDeviceTag);
  if (mem == nullptr) return NDIS_STATUS_RESOURCES;
  auto* dev = new (mem) DEVICE_OBJECT;
  dev->DeviceExtension = attrs->ExtensionSize ? static_cast<uint8_t*>(mem) + sizeof(DEVICE_OBJECT) : nullptr;
  if (attrs->MajorFunctions != nullptr) {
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
    if (d.link == link) return d.device;
  }
  return nullptr;
}

int RegisteredDevices() {
  std::lock_guard lock(g_device_mu);
  return static_cast<int>(g_devices.size());
}

bool ProbeForRead(const void* address, uint64_t length, uint32_t alignment) {
  if (length == 0) return true;
  auto a = reinterpret_cast<uintptr_t>(address);
  if (a == 0 || a + length < a) return false;
  return alignment <= 1 || a % alignment == 0;
}

bool ProbeForWrite(void* address, uint64_t length, uint32_t alignment) {
  return ProbeForRead(address, length, alignment);
}

}  // namespace velkor::lwf::ndis
