/*
 * Carries out Windows memory and loader calls with mmap, mprotect and tables held in this process.
 * Memory calls on an existing range first find the reservation around it, then widen the range to
 * whole pages. A module handle is the address of a library's entry in a map, which stays put while
 * other entries are added. Reservations, libraries and function tables have separate mutexes, and
 * the memory and library calls report failure through Fail, which sets the calling thread's last
 * error.
 */
#include "tun/internal/wintun/memmod/winapi.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "common/winerror/winerror.h"

namespace velkor::tun::internal::wintun::memmod::winapi {

namespace winerror = common::winerror;

namespace {

// The imported K32 functions and the host's own GetLastError use this one variable, so an error
// set inside a loaded image is visible to the host on the same thread.
thread_local uint32_t last_error = 0;

// The rounding masks below rely on the page size being a power of two.
uintptr_t PageSize() {
  static const uintptr_t p = uintptr_t(sysconf(_SC_PAGESIZE));
  return p;
}

// The mask drops modifiers above the low byte: kPageReadWrite with kPageNoCache is 0x204, which
// gives 0x04. Combined access bits such as 0x06 match no case and give -1, which callers refuse.
int Prot(uint32_t protect) {
  switch (protect & 0xFF) {
    case kPageNoAccess: return PROT_NONE;
    case kPageReadOnly: return PROT_READ;
    case kPageReadWrite:
    case kPageWriteCopy: return PROT_READ | PROT_WRITE;
    case kPageExecute: return PROT_EXEC;
    case kPageExecuteRead: return PROT_READ | PROT_EXEC;
    case kPageExecuteReadWrite:
    case kPageExecuteWriteCopy: return PROT_READ | PROT_WRITE | PROT_EXEC;
    default: return -1;
  }
}

std::mutex mem_mu;  // guards reservations
std::map<uintptr_t, size_t> reservations;  // base -> size

// The reservation holding [a, a + n), or end.
std::map<uintptr_t, size_t>::iterator Holding(uintptr_t a, size_t n) {
  // upper_bound finds the first base above a, so the entry before it is the only candidate. With
  // bases 0x10000 and 0x30000 and a = 0x20000, the candidate is 0x10000; if it is 0x4000 long it
  // ends at 0x14000 and the range is refused.
  auto it = reservations.upper_bound(a);
  if (it == reservations.begin()) return reservations.end();
  --it;
  // The first test catches a sum that wraps, which would look small and pass the second. A range
  // spanning two neighbouring reservations is refused too.
  if (a + n < a || a + n > it->first + it->second) return reservations.end();
  return it;
}

// Page range of [a, a + n), inside its reservation.
bool Pages(uintptr_t a, size_t n, uintptr_t& start, size_t& len) {
  // With 4096-byte pages, a = 0x11234 and n = 0x1000 give start 0x11000, end 0x13000 and len
  // 0x2000. Reservations begin and end on page boundaries, so widening a range that lies inside
  // one cannot leave it.
  start = a & ~(PageSize() - 1);
  uintptr_t end = (a + n + PageSize() - 1) & ~(PageSize() - 1);
  len = end - start;
  return true;
}

// The 0 serves as a null address or handle, and as false in the functions that return bool.
uintptr_t Fail(uint32_t code) {
  last_error = code;
  return 0;
}

std::mutex lib_mu;  // guards libraries
std::map<std::string, SystemLibrary>& Libraries();

std::string Lower(const char* s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative char values.
  for (auto& c : out) c = char(tolower(uint8_t(c)));
  return out;
}

std::mutex table_mu;  // guards tables
std::vector<FunctionTable> tables;

// The stand-in system's own functions.
uint32_t VELKOR_WINAPI K32GetLastError() { return last_error; }
void VELKOR_WINAPI K32SetLastError(uint32_t code) { last_error = code; }

uintptr_t VELKOR_WINAPI NtRtlPcToFileHeader(uintptr_t pc, uintptr_t* base) {
  Dl_info info;
  uintptr_t b = 0;
  // dladdr knows just the modules of the dynamic linker, so an address in an image mapped by
  // VirtualAlloc gives 0.
  if (dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_fbase) b = reinterpret_cast<uintptr_t>(info.dli_fbase);
  *base = b;
  return b;
}

// Calls go through this variable, so storing another function's address here redirects them.
uintptr_t kernelbase_rtl_pc_slot = reinterpret_cast<uintptr_t>(&NtRtlPcToFileHeader);

std::map<std::string, SystemLibrary>& Libraries() {
  // Built once on first use and not destroyed at exit, so handles into the map stay valid during
  // shutdown.
  static auto* libs = [] {
    auto* m = new std::map<std::string, SystemLibrary>;
    SystemLibrary k32{"kernel32.dll", {}, {}, {}, 0};
    k32.exports["GetLastError"] = reinterpret_cast<uintptr_t>(&K32GetLastError);
    k32.exports["SetLastError"] = reinterpret_cast<uintptr_t>(&K32SetLastError);
    (*m)["kernel32.dll"] = k32;
    SystemLibrary nt{"ntdll.dll", {}, {}, {}, 0};
    nt.exports["RtlPcToFileHeader"] = reinterpret_cast<uintptr_t>(&NtRtlPcToFileHeader);
    (*m)["ntdll.dll"] = nt;
    // Starts with one reference, so GetModuleHandleEx finds it without a load; the two libraries
    // above start at 0 and count as not loaded.
    SystemLibrary kb{"kernelbase.dll", {}, {}, {}, 1};
    // The spelling differs from the "ntdll.dll" key, so a search of the imports has to ignore
    // case.
    kb.imports.push_back({"NTDLL.dll", "RtlPcToFileHeader", &kernelbase_rtl_pc_slot});
    (*m)["kernelbase.dll"] = kb;
    return m;
  }();
  return *libs;
}

}  // namespace

uint32_t GetLastError() { return last_error; }
void SetLastError(uint32_t code) { last_error = code; }

uintptr_t VirtualAlloc(uintptr_t address, size_t size, uint32_t type, uint32_t protect) {
  int prot = Prot(protect);
  if (size == 0 || prot < 0) return Fail(winerror::kErrorInvalidParameter);
  std::lock_guard lock(mem_mu);
  if (address && !(type & kMemReserve)) {
    // A commit inside a reservation.
    if (Holding(address, size) == reservations.end()) return Fail(winerror::kErrorInvalidAddress);
    uintptr_t start;
    size_t len;
    Pages(address, size, start, len);
    // The pages were mapped when the range was reserved, so a commit just opens access; committing
    // again keeps their contents.
    if (mprotect(reinterpret_cast<void*>(start), len, prot) != 0) return Fail(winerror::kErrorInvalidAddress);
    return address;
  }
  if (!(type & kMemReserve)) return Fail(winerror::kErrorInvalidParameter);
  if (address & (PageSize() - 1)) return Fail(winerror::kErrorInvalidAddress);
  size_t len = (size + PageSize() - 1) & ~(PageSize() - 1);
  // MAP_FIXED_NOREPLACE fails when the range is occupied, where MAP_FIXED would silently replace
  // whatever is mapped there.
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | (address ? MAP_FIXED_NOREPLACE : 0);
  // A reserve without a commit holds the addresses but leaves them inaccessible.
  void* p = mmap(reinterpret_cast<void*>(address), len, (type & kMemCommit) ? prot : PROT_NONE, flags, -1, 0);
  if (p == MAP_FAILED) return Fail(address ? winerror::kErrorInvalidAddress : winerror::kErrorNotEnoughMemory);
  if (address && reinterpret_cast<uintptr_t>(p) != address) {  // a kernel that took the address as a hint
    munmap(p, len);
    return Fail(winerror::kErrorInvalidAddress);
  }
  reservations[reinterpret_cast<uintptr_t>(p)] = len;
  return reinterpret_cast<uintptr_t>(p);
}

bool VirtualFree(uintptr_t address, size_t size, uint32_t type) {
  std::lock_guard lock(mem_mu);
  if (type == kMemRelease) {
    auto it = reservations.find(address);
    // A release takes the exact base and size 0, as on Windows; part of a reservation cannot be
    // released.
    if (size != 0 || it == reservations.end()) return Fail(winerror::kErrorInvalidParameter);
    munmap(reinterpret_cast<void*>(it->first), it->second);
    reservations.erase(it);
    return true;
  }
  if (type != kMemDecommit || Holding(address, size) == reservations.end())
    return Fail(winerror::kErrorInvalidParameter);
  uintptr_t start;
  size_t len;
  Pages(address, size, start, len);
  // Drops the contents, so pages committed again read as zero. The range stays reserved.
  madvise(reinterpret_cast<void*>(start), len, MADV_DONTNEED);
  mprotect(reinterpret_cast<void*>(start), len, PROT_NONE);
  return true;
}

bool VirtualProtect(uintptr_t address, size_t size, uint32_t protect, uint32_t* old) {
  int prot = Prot(protect);
  if (prot < 0) return Fail(winerror::kErrorInvalidParameter);
  std::lock_guard lock(mem_mu);
  if (Holding(address, size) == reservations.end()) return Fail(winerror::kErrorInvalidAddress);
  uintptr_t start;
  size_t len;
  Pages(address, size, start, len);
  if (mprotect(reinterpret_cast<void*>(start), len, prot) != 0) return Fail(winerror::kErrorInvalidAddress);
  if (old) *old = kPageReadWrite;
  return true;
}

size_t LiveAllocations() {
  std::lock_guard lock(mem_mu);
  return reservations.size();
}

void RegisterSystemLibrary(SystemLibrary lib) {
  std::lock_guard lock(lib_mu);
  std::string key = Lower(lib.name.c_str());
  // Assigning over an existing key reuses the map entry, so handles already given out stay valid
  // but now see the new exports and reference count.
  Libraries()[key] = std::move(lib);
}

uintptr_t LoadLibraryEx(const char* name, uint32_t flags) {
  std::lock_guard lock(lib_mu);
  auto it = Libraries().find(Lower(name));
  if (it == Libraries().end()) return Fail(winerror::kErrorModNotFound);
  it->second.refs++;
  return reinterpret_cast<uintptr_t>(&it->second);
}

uintptr_t GetProcAddress(uintptr_t module, const char* name) {
  std::lock_guard lock(lib_mu);
  auto* lib = reinterpret_cast<SystemLibrary*>(module);
  if (!lib) return Fail(winerror::kErrorInvalidHandle);
  uintptr_t n = reinterpret_cast<uintptr_t>(name);
  // Tested before the name is read as a string, since an ordinal is not a readable address: 7
  // looks up ordinals[7].
  if (n < 0x10000) {
    auto it = lib->ordinals.find(uint16_t(n));
    return it == lib->ordinals.end() ? Fail(winerror::kErrorProcNotFound) : it->second;
  }
  auto it = lib->exports.find(name);
  return it == lib->exports.end() ? Fail(winerror::kErrorProcNotFound) : it->second;
}

bool FreeLibrary(uintptr_t module) {
  std::lock_guard lock(lib_mu);
  auto* lib = reinterpret_cast<SystemLibrary*>(module);
  // Refusing at 0 keeps the count from going negative. The entry itself stays in the table, so it
  // can be loaded again.
  if (!lib || lib->refs == 0) return Fail(winerror::kErrorInvalidHandle);
  lib->refs--;
  return true;
}

bool GetModuleHandleEx(uint32_t flags, const char* name, uintptr_t* module) {
  std::lock_guard lock(lib_mu);
  auto it = Libraries().find(Lower(name));
  // A registered library without references counts as not loaded and fails like an unknown one.
  if (it == Libraries().end() || it->second.refs == 0) return Fail(winerror::kErrorModNotFound);
  // With the flag set the caller borrows the handle and must not pass it to FreeLibrary.
  if (!(flags & kGetModuleHandleExFlagUnchangedRefcount)) it->second.refs++;
  *module = reinterpret_cast<uintptr_t>(&it->second);
  return true;
}

int LibraryRefs(const char* name) {
  std::lock_guard lock(lib_mu);
  auto it = Libraries().find(Lower(name));
  // -1 means an unknown name, as opposed to 0 for a known library that nobody holds.
  return it == Libraries().end() ? -1 : it->second.refs;
}

bool RtlAddFunctionTable(uintptr_t table, uint32_t count, uint64_t base) {
  std::lock_guard lock(table_mu);
  tables.push_back({table, count, base});
  return true;
}

bool RtlDeleteFunctionTable(uintptr_t table) {
  std::lock_guard lock(table_mu);
  for (auto it = tables.begin(); it != tables.end(); ++it) {
    if (it->table == table) {
      tables.erase(it);
      // Returns at once because erase has invalidated the iterator.
      return true;
    }
  }
  return false;
}

std::vector<FunctionTable> FunctionTables() {
  std::lock_guard lock(table_mu);
  return tables;
}

uintptr_t KernelbaseRtlPcToFileHeader(uintptr_t pc, uintptr_t* base) {
  // Read atomically because the slot can be replaced while other threads call through it.
  auto fn = reinterpret_cast<uintptr_t(VELKOR_WINAPI*)(uintptr_t, uintptr_t*)>(
      __atomic_load_n(&kernelbase_rtl_pc_slot, __ATOMIC_ACQUIRE));
  return fn(pc, base);
}

}  // namespace velkor::tun::internal::wintun::memmod::winapi
