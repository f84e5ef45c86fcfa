// The Windows memory and loader services the in-memory loader calls, on
// Linux: VirtualAlloc and friends over mmap/mprotect (each reservation is
// tracked so a commit inside it is an mprotect and a release unmaps it
// whole), a stand-in system loader with a table of libraries of our own
// (LoadLibraryEx, GetProcAddress, FreeLibrary, GetModuleHandleEx), and the
// function-table registry (RtlAddFunctionTable). Failures return 0 and
// leave a Windows code as the thread's last error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velkor::tun::internal::wintun::memmod::winapi {

#define VELKOR_WINAPI __attribute__((ms_abi))

inline constexpr uint32_t kMemCommit = 0x1000;
inline constexpr uint32_t kMemReserve = 0x2000;
inline constexpr uint32_t kMemDecommit = 0x4000;
inline constexpr uint32_t kMemRelease = 0x8000;
inline constexpr uint32_t kPageNoAccess = 0x01;
inline constexpr uint32_t kPageReadOnly = 0x02;
inline constexpr uint32_t kPageReadWrite = 0x04;
inline constexpr uint32_t kPageWriteCopy = 0x08;
inline constexpr uint32_t kPageExecute = 0x10;
inline constexpr uint32_t kPageExecuteRead = 0x20;
inline constexpr uint32_t kPageExecuteReadWrite = 0x40;
inline constexpr uint32_t kPageExecuteWriteCopy = 0x80;
inline constexpr uint32_t kPageNoCache = 0x200;
inline constexpr uint32_t kLoadLibrarySearchSystem32 = 0x800;
inline constexpr uint32_t kGetModuleHandleExFlagUnchangedRefcount = 2;

// The thread's last Windows error, shared with the Wintun layer and the
// stand-in kernel32's GetLastError/SetLastError.
uint32_t GetLastError();
void SetLastError(uint32_t code);

uintptr_t VirtualAlloc(uintptr_t address, size_t size, uint32_t type, uint32_t protect);
bool VirtualFree(uintptr_t address, size_t size, uint32_t type);
bool VirtualProtect(uintptr_t address, size_t size, uint32_t protect, uint32_t* old);
// Reservations alive, for tests.
size_t LiveAllocations();

// A stand-in system library: exports by name and by ordinal, and the
// import slots it holds (library, function) -> slot.
struct SystemLibrary {
  std::string name;
  std::map<std::string, uintptr_t> exports;
  std::map<uint16_t, uintptr_t> ordinals;
  struct Import {
    std::string library, function;
    uintptr_t* slot;
  };
  std::vector<Import> imports;
  int refs = 0;
};

// Adds (or replaces) a library of the stand-in system directory.
void RegisterSystemLibrary(SystemLibrary lib);
uintptr_t LoadLibraryEx(const char* name, uint32_t flags);
// An ordinal is passed as a "name" below 0x10000, as on Windows.
uintptr_t GetProcAddress(uintptr_t module, const char* name);
bool FreeLibrary(uintptr_t module);
bool GetModuleHandleEx(uint32_t flags, const char* name, uintptr_t* module);
// References held on a stand-in library, for tests.
int LibraryRefs(const char* name);

bool RtlAddFunctionTable(uintptr_t table, uint32_t count, uint64_t base);
bool RtlDeleteFunctionTable(uintptr_t table);
struct FunctionTable {
  uintptr_t table;
  uint32_t count;
  uint64_t base;
};
std::vector<FunctionTable> FunctionTables();

// kernelbase's RtlPcToFileHeader, called through its import slot from
// ntdll: the base of the host module holding pc, or 0.
uintptr_t KernelbaseRtlPcToFileHeader(uintptr_t pc, uintptr_t* base);

}  // namespace velkor::tun::internal::wintun::memmod::winapi
