// Registry values as a driver queries them, read from the system's registry
// store (a key is a directory, a value a file holding its type and text).
#pragma once

#include <cstdint>
#include <string>

#include "lwf/ndis/types.h"

namespace velkor::lwf::ndis {

inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_DWORD = 4;

inline constexpr uint32_t RTL_REGISTRY_SERVICES = 1;
inline constexpr uint32_t RTL_QUERY_REGISTRY_SUBKEY = 0x00000001;
inline constexpr uint32_t RTL_QUERY_REGISTRY_NOEXPAND = 0x00000010;

using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(const char* valueName, uint32_t valueType, const void* valueData,
                                                 uint32_t valueLength, void* context, void* entryContext);

// One entry of a query table; the table ends with an entry without routine
// and name.
struct RTL_QUERY_REGISTRY_TABLE {
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine = nullptr;
  uint32_t Flags = 0;
  const char* Name = nullptr;
  void* EntryContext = nullptr;
  uint32_t DefaultType = REG_NONE;
  const void* DefaultData = nullptr;
  uint32_t DefaultLength = 0;
};

using RtlQueryRegistryValuesFn = NTSTATUS (*)(uint32_t relativeTo, const char* path, RTL_QUERY_REGISTRY_TABLE* table,
                                              void* context, void* environment);

// Runs the table against the key path (backslashes) below the services root:
// a SUBKEY entry moves to that subkey; each value entry calls its routine with
// the stored value, or with its default when the value is missing. A missing
// key gives STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS RtlQueryRegistryValues(uint32_t relativeTo, const char* path, RTL_QUERY_REGISTRY_TABLE* table, void* context,
                                void* environment);
// Looks a system routine up by name ("RtlQueryRegistryValuesEx"); nullptr when
// the system does not offer it. Tests can hide it.
void* MmGetSystemRoutineAddress(const char* name);
void HideSystemRoutine(const char* name, bool hide);

// Store paths and writers for installers and tests.
inline constexpr const char* kServicesRoot = "SYSTEM\\CurrentControlSet\\Services";
// The store's directory of a key below HKEY_LOCAL_MACHINE; empty for a path
// that could leave the store.
std::string RegistryKeyDir(const std::string& path);
bool RegistrySetDword(const std::string& keyPath, const std::string& name, uint32_t value);
bool RegistrySetString(const std::string& keyPath, const std::string& name, const std::string& value);
bool RegistryDeleteKey(const std::string& keyPath);

}  // namespace velkor::lwf::ndis
