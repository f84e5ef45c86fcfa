// Loading: check the headers, map the image (at its preferred base or
// anywhere, inside one 4 GiB block), copy headers and sections, relocate,
// bind imports, protect, register the function table and the address
// range, redirect RtlPcToFileHeader once, run TLS callbacks and the entry
// point. Any failure after the mapping frees the module. Fields of the
// image are read and written with memcpy at their offsets.
#include "tun/internal/wintun/memmod/memmod.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <strings.h>

#include "common/exceptions/exceptions.h"
#include "common/format/format.h"
#include "common/winerror/winerror.h"
#include "tun/internal/wintun/memmod/winapi.h"

namespace velkor::tun::internal::wintun::memmod {

namespace exceptions = common::exceptions;
namespace winerror = common::winerror;

namespace {

// Indexes into the optional header's DataDirectory array, fixed by the PE format.
constexpr int kDirExport = 0, kDirImport = 1, kDirException = 3, kDirBaseReloc = 5, kDirTLS = 9;
// One entry of the section table. The code reads its fields by offset: 8 virtual size, 12 RVA, 16
// raw size, 20 file offset, 36 characteristics.
constexpr uint32_t kSectionSize = 40;
constexpr uint32_t kScnCntInitializedData = 0x40;
constexpr uint32_t kScnCntUninitializedData = 0x80;
constexpr uint32_t kScnMemDiscardable = 0x02000000;
constexpr uint32_t kScnMemNotCached = 0x04000000;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemRead = 0x40000000;
constexpr uint32_t kScnMemWrite = 0x80000000;
constexpr uint32_t kDLLProcessAttach = 1, kDLLProcessDetach = 0;

// Copying instead of dereferencing allows unaligned addresses and avoids aliasing trouble. There
// is no bounds check, so the caller must know that the whole T is mapped.
template <class T>
T Rd(uintptr_t a) {
  T v;
  std::memcpy(&v, reinterpret_cast<const void*>(a), sizeof v);
  return v;
}
template <class T>
void Wr(uintptr_t a, T v) {
  std::memcpy(reinterpret_cast<void*>(a), &v, sizeof v);
}
// Reads from the file bytes, not the mapped image. The caller must already have checked that off +
// sizeof(T) fits in b.
template <class T>
T RdAt(std::span<const uint8_t> b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// Division rather than masking, so a need not be a power of two, but it must not be 0.
// AlignUp(0x1234, 0x1000) is 0x2000, and 0x2000 stays 0x2000.
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
uint64_t AlignDown(uint64_t v, uint64_t a) { return v / a * a; }

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}
std::string Hex08(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// Call it straight after the failing call, because another system call in between may replace the
// thread's last error.
Error Last() { return winerror::WinError(winapi::GetLastError()); }

using DllEntry = int32_t(VELKOR_WINAPI*)(uintptr_t, uint32_t, uintptr_t);
using TLSCallback = void(VELKOR_WINAPI*)(uintptr_t, uint32_t, uintptr_t);

// The protection for (executable, readable, writeable).
constexpr uint32_t kProtectionFlags[2][2][2] = {
    {{winapi::kPageNoAccess, winapi::kPageWriteCopy}, {winapi::kPageReadOnly, winapi::kPageReadWrite}},
    {{winapi::kPageExecute, winapi::kPageExecuteWriteCopy},
     {winapi::kPageExecuteRead, winapi::kPageExecuteReadWrite}},
};

// Half-open: start belongs to the image, end does not.
struct AddressRange {
  uintptr_t start, end;
};
std::shared_mutex ranges_mu;  // guards ranges
// Load adds one range per mapped image and Free removes it; the hook only reads them, under the
// shared lock.
std::vector<AddressRange> ranges;

// The installation is tried once per process. Its result stays in redirect_error, so after a
// failure each later Load that gets this far returns the same error.
std::once_flag redirect_once;
Error redirect_error;
int redirect_installs = 0;
// This and redirect_slot are set before the hook is published, because the hook reads both without
// a lock.
uintptr_t original_rtl_pc_to_file_header = 0;
uintptr_t* redirect_slot = nullptr;

// Replaces a pc inside one of our images with the slot's content, which after installation is the
// address of this hook. That address lies in the host program, so the original function finds a
// module the system knows. Other addresses pass through unchanged.
uintptr_t VELKOR_WINAPI RtlPcToFileHeaderHook(uintptr_t pc, uintptr_t* base) {
  {
    std::shared_lock lock(ranges_mu);
    for (const auto& r : ranges) {
      if (pc >= r.start && pc < r.end) {
        // Inside one of our images: ask about the host program instead.
        pc = __atomic_load_n(redirect_slot, __ATOMIC_ACQUIRE);
        break;
      }
    }
  }
  // The block above has ended, so the ranges lock is not held during the call.
  return reinterpret_cast<uintptr_t(VELKOR_WINAPI*)(uintptr_t, uintptr_t*)>(original_rtl_pc_to_file_header)(pc,
                                                                                                          base);
}

// Finds the slot through which kernelbase calls ntdll's RtlPcToFileHeader and puts the hook there.
// The module is looked up without raising its reference count, so there is nothing to release
// afterwards.
Error InstallRedirection() {
  uintptr_t kb = 0;
  if (!winapi::GetModuleHandleEx(winapi::kGetModuleHandleExFlagUnchangedRefcount, "kernelbase.dll", &kb))
    return Last();
  auto* lib = reinterpret_cast<winapi::SystemLibrary*>(kb);
  bool found_dll = false;
  for (auto& imp : lib->imports) {
    // Library names compare without case, as on Windows; the function name below must match
    // exactly.
    if (strcasecmp(imp.library.c_str(), "ntdll.dll") != 0) continue;
    found_dll = true;
    if (imp.function != "RtlPcToFileHeader") continue;
    // The stand-in's slot is a writable variable of the host program.
    original_rtl_pc_to_file_header = __atomic_load_n(imp.slot, __ATOMIC_ACQUIRE);
    redirect_slot = imp.slot;
    // Comes last, with release order: a thread that acquires the hook's address from the slot also
    // sees the two variables set above.
    __atomic_store_n(imp.slot, reinterpret_cast<uintptr_t>(&RtlPcToFileHeaderHook), __ATOMIC_RELEASE);
    redirect_installs++;
    return {};
  }
  return exceptions::New(found_dll ? "RtlPcToFileHeader not found" : "ntdll.dll not found");
}

}  // namespace

int RedirectionInstalls() { return redirect_installs; }

// Returns a copy taken from the mapped image, so later writes to the image do not show in it.
// Valid only between the point where Load sets headers_ and Free.
IMAGE_NT_HEADERS Module::Headers() const { return Rd<IMAGE_NT_HEADERS>(headers_); }

Module::~Module() = default;

// Checks the headers against the size of the file before anything is allocated, so these early
// returns need no cleanup. Load relies on the checks and reads the same fields again without them.
Result<std::unique_ptr<Module>> LoadLibrary(std::span<const uint8_t> image) {
  if (image.size() < 64) return exceptions::New("Incomplete IMAGE_DOS_HEADER");
  uint16_t magic = RdAt<uint16_t>(image, 0);
  if (magic != kImageDOSSignature)
    return exceptions::New("Not an MS-DOS binary (provided: " + Hex(magic) + ", expected: " + Hex(kImageDOSSignature) +
                           ")");
  // The offset of the NT headers is signed. The negative case is ruled out first, because the cast
  // to size_t would turn it into a huge number.
  int32_t lfanew = RdAt<int32_t>(image, 60);
  if (lfanew < 0 || image.size() < size_t(lfanew) + sizeof(IMAGE_NT_HEADERS))
    return exceptions::New("Incomplete IMAGE_NT_HEADERS");
  auto nt = RdAt<IMAGE_NT_HEADERS>(image, size_t(lfanew));
  if (nt.Signature != kImageNTSignature)
    return exceptions::New("Not an NT binary (provided: " + Hex(nt.Signature) + ", expected: " +
                           Hex(kImageNTSignature) + ")");
  if (nt.FileHeader.Machine != kImageFileMachineAMD64)
    return exceptions::New("Foreign platform (provided: " + Hex(nt.FileHeader.Machine) + ", expected: " +
                           Hex(kImageFileMachineAMD64) + ")");
  const auto& oh = nt.OptionalHeader;
  if (oh.SectionAlignment & 1) return exceptions::New("Unaligned section");
  // Zero is even and passes the test above, but AlignUp and AlignDown divide by this value.
  if (oh.SectionAlignment == 0) return exceptions::New("Unaligned section");
  // 24 is the 4-byte signature plus the 20-byte file header. The section table starts after the
  // optional header's declared size, not after the size of our struct.
  size_t sections = size_t(lfanew) + 24 + nt.FileHeader.SizeOfOptionalHeader;
  if (image.size() < sections + size_t(nt.FileHeader.NumberOfSections) * kSectionSize)
    return exceptions::New("Incomplete headers");
  uint64_t lastEnd = 0;
  for (size_t i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
    size_t s = sections + i * kSectionSize;
    uint32_t va = RdAt<uint32_t>(image, s + 12), raw = RdAt<uint32_t>(image, s + 16);
    // A section without raw data counts as one alignment unit, the same amount CopySections clears
    // for it.
    uint64_t end = uint64_t(va) + (raw == 0 ? oh.SectionAlignment : raw);
    if (end > lastEnd) lastEnd = end;
  }
  uint64_t imageSize = AlignUp(oh.SizeOfImage, oh.SectionAlignment);
  // With an alignment of 0x1000, a last section at 0x3000 with 0x200 raw bytes ends at 0x3200, so
  // both sides must round to 0x4000. It follows that every section counted above ends within
  // size_.
  if (imageSize != AlignUp(lastEnd, oh.SectionAlignment)) return exceptions::New("Section is not page-aligned");

  std::unique_ptr<Module> m(new Module);
  m->isDLL_ = (nt.FileHeader.Characteristics & kImageFileDLL) != 0;
  // Kept here because Load overwrites ImageBase in the mapped headers with the real address.
  m->preferredBase_ = oh.ImageBase;
  m->size_ = imageSize;
  if (Error err = m->Load(image)) {
    // Needed explicitly, since the destructor releases nothing.
    m->Free();
    return err;
  }
  return m;
}

// Each resource is noted in a member once it is obtained, so an error can return at once and
// LoadLibrary's call to Free undoes what was done. The order of the steps matters: relocations and
// imports write to pages that FinalizeSections may make read-only, and all of them must be
// finished before code of the image runs.
Error Module::Load(std::span<const uint8_t> image) {
  int32_t lfanew = RdAt<int32_t>(image, 60);
  auto nt = RdAt<IMAGE_NT_HEADERS>(image, size_t(lfanew));
  const auto& oh = nt.OptionalHeader;

  uintptr_t base = 0;
  // Skips the preferred base when base plus size would overflow the address space.
  if (oh.ImageBase <= UINTPTR_MAX - size_)
    base = winapi::VirtualAlloc(uintptr_t(oh.ImageBase), size_, winapi::kMemReserve | winapi::kMemCommit,
                                winapi::kPageReadWrite);
  if (!base) base = winapi::VirtualAlloc(0, size_, winapi::kMemReserve | winapi::kMemCommit, winapi::kPageReadWrite);
  if (!base) return exceptions::Cause(Last(), "Error allocating code");
  codeBase_ = base;
  // Section addresses are kept as their low 32 bits: the image must lie in
  // one 4 GiB block.
  while ((codeBase_ >> 32) != ((codeBase_ + size_) >> 32)) {
    // The rejected block stays allocated so that the next attempt cannot return it again; Free
    // releases it. For example, a block at 0xFFFF0000 of 0x20000 bytes ends at 0x100010000, where
    // the upper halves are 0 and 1, so another is tried.
    blockedMemory_.push_back(codeBase_);
    codeBase_ = winapi::VirtualAlloc(0, size_, winapi::kMemReserve | winapi::kMemCommit, winapi::kPageReadWrite);
    if (!codeBase_)
      return exceptions::Cause(exceptions::Cause(Last(), "Error allocating memory block"), "Error reallocating code");
  }
  // Both the source and the destination of the copy below must hold SizeOfHeaders bytes.
  if (image.size() < oh.SizeOfHeaders || oh.SizeOfHeaders > size_) return exceptions::New("Incomplete headers");
  uintptr_t hdr = winapi::VirtualAlloc(codeBase_, oh.SizeOfHeaders, winapi::kMemCommit, winapi::kPageReadWrite);
  if (!hdr) return exceptions::Cause(Last(), "Error allocating headers");
  std::memcpy(reinterpret_cast<void*>(hdr), image.data(), oh.SizeOfHeaders);
  // From here on the headers are read from the mapped copy, so the NT headers must lie wholly
  // within the copied part.
  if (size_t(lfanew) + sizeof(IMAGE_NT_HEADERS) > oh.SizeOfHeaders) return exceptions::New("Incomplete headers");
  headers_ = hdr + size_t(lfanew);
  // The mapped header now gives the real base, while oh, read from the file, still has the
  // preferred one for the delta below.
  Wr<uint64_t>(headers_ + offsetof(IMAGE_NT_HEADERS, OptionalHeader) + offsetof(IMAGE_OPTIONAL_HEADER, ImageBase),
               codeBase_);

  if (Error err = CopySections(image)) return exceptions::Cause(err, "Error copying sections");
  // Preferred 0x180000000 and loaded at 0x1A0000000 gives 0x20000000. A lower address gives a
  // negative delta, which still works because the additions in Relocate wrap.
  int64_t delta = int64_t(codeBase_ - oh.ImageBase);
  if (delta != 0) {
    if (Error err = Relocate(delta)) return exceptions::Cause(err, "Error relocating module");
  }
  if (Error err = BuildImportTable()) return exceptions::Cause(err, "Error building import table");
  if (Error err = FinalizeSections()) return exceptions::Cause(err, "Error finalizing sections");

  auto dir = [&](int i) { return Headers().OptionalHeader.DataDirectory[i]; };
  // A function table entry is 12 bytes, so 0x1800 bytes make 512 entries. The table is registered
  // before any code of the image runs, so that exceptions there can be unwound.
  if (dir(kDirException).Size && dir(kDirException).VirtualAddress) {
    functionTable_ = codeBase_ + dir(kDirException).VirtualAddress;
    (void)winapi::RtlAddFunctionTable(functionTable_, dir(kDirException).Size / 12, codeBase_);
  }
  {
    // The range is entered before TLS callbacks and the entry point run, so the hook already
    // recognises calls from them.
    std::unique_lock lock(ranges_mu);
    ranges.push_back({codeBase_, codeBase_ + size_});
    rangeAdded_ = true;
  }
  std::call_once(redirect_once, [] { redirect_error = InstallRedirection(); });
  if (redirect_error) return redirect_error;

  if (dir(kDirTLS).VirtualAddress) {
    // Offset 24 of the 64-bit TLS directory holds the address of a null-terminated callback array.
    // It is an absolute address that relocation has already adjusted, so codeBase_ is not added.
    uintptr_t callbacks = Rd<uint64_t>(codeBase_ + dir(kDirTLS).VirtualAddress + 24);
    for (uintptr_t p = callbacks; p && Rd<uint64_t>(p); p += 8)
      reinterpret_cast<TLSCallback>(Rd<uint64_t>(p))(codeBase_, kDLLProcessAttach, 0);
  }
  if (oh.AddressOfEntryPoint) {
    entry_ = codeBase_ + oh.AddressOfEntryPoint;
    // For an image that is not a DLL the entry address is only stored, not called.
    if (isDLL_) {
      // On refusal initialized_ stays false, so Free will not send a process detach.
      if (!reinterpret_cast<DllEntry>(entry_)(codeBase_, kDLLProcessAttach, 0))
        return winerror::WinError(winerror::kErrorDLLInitFailed);
      initialized_ = true;
    }
  }
  (void)BuildNameExports();
  return {};
}

// Besides copying, this stores the low 32 bits of each section's address in the virtual size field
// of its mapped header. FinalizeSections reads them there, so it must run afterwards.
Error Module::CopySections(std::span<const uint8_t> image) {
  auto nt = Headers();
  uintptr_t s = headers_ + 24 + nt.FileHeader.SizeOfOptionalHeader;
  for (size_t i = 0; i < nt.FileHeader.NumberOfSections; ++i, s += kSectionSize) {
    uint32_t va = Rd<uint32_t>(s + 12), raw = Rd<uint32_t>(s + 16), ptr = Rd<uint32_t>(s + 20);
    if (raw == 0) {
      uint32_t n = nt.OptionalHeader.SectionAlignment;
      if (n == 0) continue;
      uintptr_t d = winapi::VirtualAlloc(codeBase_ + va, n, winapi::kMemCommit, winapi::kPageReadWrite);
      if (!d) return exceptions::Cause(Last(), "Error allocating section");
      std::memset(reinterpret_cast<void*>(d), 0, n);
      Wr<uint32_t>(s + 8, uint32_t(d));
      continue;
    }
    // The sum is 64-bit: 0xFFFFFF00 + 0x200 gives 0x100000100 and fails the check, where 32 bits
    // would wrap to 0x100.
    if (image.size() < uint64_t(ptr) + raw) return exceptions::New("Incomplete section");
    uintptr_t d = winapi::VirtualAlloc(codeBase_ + va, raw, winapi::kMemCommit, winapi::kPageReadWrite);
    if (!d) return exceptions::Cause(Last(), "Error allocating memory block");
    std::memcpy(reinterpret_cast<void*>(d), image.data() + ptr, raw);
    Wr<uint32_t>(s + 8, uint32_t(d));
  }
  return {};
}

// The table is a run of blocks, one per page: a page RVA, a block size that includes this 8-byte
// header, then 16-bit entries. Each entry names a place in the page whose stored address is moved
// by delta.
Error Module::Relocate(int64_t delta) {
  auto d = Headers().OptionalHeader.DataDirectory[kDirBaseReloc];
  if (d.Size == 0) return {};
  uint64_t end = uint64_t(d.VirtualAddress) + d.Size;
  if (end > size_) return exceptions::New("Relocations outside the image");
  uintptr_t p = codeBase_ + d.VirtualAddress;
  while (p + 8 <= codeBase_ + end) {
    uint32_t page = Rd<uint32_t>(p), blockSize = Rd<uint32_t>(p + 4);
    if (page == 0) break;
    // A size below 8 would make the entry count underflow, and a size of 0 would keep the loop on
    // the same block.
    if (blockSize < 8 || p + blockSize > codeBase_ + end) return exceptions::New("Relocations outside the image");
    uintptr_t dest = codeBase_ + page;
    for (uint32_t i = 0; i < (blockSize - 8) / 2; ++i) {
      uint16_t e = Rd<uint16_t>(p + 8 + 2 * i);
      // The top 4 bits are the type, the rest the offset in the page. 0xA1C8 in the block for page
      // 0x3000 is type 10 at RVA 0x31C8.
      uint32_t type = e >> 12, off = e & 0xFFF;
      uintptr_t t = dest + off;
      // 8 bytes is the widest change made below, so one check covers every type. Type 0 is padding
      // and writes nothing.
      if (type != 0 && uint64_t(page) + off + 8 > size_) return exceptions::New("Relocations outside the image");
      switch (type) {
        case 0: break;
        case 1: Wr<uint16_t>(t, uint16_t(Rd<uint16_t>(t) + uint16_t(uint64_t(delta) >> 16))); break;
        case 2: Wr<uint16_t>(t, uint16_t(Rd<uint16_t>(t) + uint16_t(delta))); break;
        case 3: Wr<uint32_t>(t, uint32_t(Rd<uint32_t>(t) + uint32_t(delta))); break;
        case 10: Wr<uint64_t>(t, Rd<uint64_t>(t) + uint64_t(delta)); break;
        case 7: {
          // ARM Thumb-2 MOVW/MOVT pair.
          uint32_t movw = Rd<uint32_t>(t);
          // The mask leaves out the immediate and register bits, so only the opcode is compared.
          if ((movw & 0x8000FBF0) != 0xF240) return exceptions::New("Wrong Thumb2 instruction " + Hex08(movw) + ", expected MOVW");
          // Gathers the 16-bit immediate from its four scattered fields: 0x2034F241 gives 0x1000 +
          // 0x200 + 0x34 = 0x1234.
          auto imm = [](uint32_t ins) {
            return ((ins << 1) & 0x0800) + ((ins << 12) & 0xF000) + ((ins >> 20) & 0x0700) + ((ins >> 16) & 0x00FF);
          };
          // The inverse of imm: keeps the opcode and destination register and spreads v over the
          // four fields.
          auto put = [](uint32_t ins, uint32_t v) {
            return (ins & 0x8F00FBF0) + ((v >> 1) & 0x0400) + ((v >> 12) & 0x000F) + ((v << 20) & 0x70000000) +
                   ((v << 16) & 0xFF0000);
          };
          // May exceed 16 bits: 0xF000 + 0x2000 is 0x11000, so MOVW gets 0x1000 and the carry of 1
          // goes into hiAdd for MOVT.
          uint32_t lo = imm(movw) + uint32_t(uint64_t(delta) & 0xFFFF);
          Wr<uint32_t>(t, put(movw, lo & 0xFFFF));
          uint32_t hiAdd = (lo >> 16) + uint32_t((uint64_t(delta) >> 16) & 0xFFFF);
          if (hiAdd) {
            uint32_t movt = Rd<uint32_t>(t + 4);
            if ((movt & 0x8000FBF0) != 0xF2C0)
              return exceptions::New("Wrong Thumb2 instruction " + Hex08(movt) + ", expected MOVT");
            uint32_t hi = imm(movt) + hiAdd;
            if (hi > 0xFFFF) return exceptions::New("Resulting immediate value won't fit: " + Hex08(hi));
            Wr<uint32_t>(t + 4, put(movt, hi));
          }
          break;
        }
        default: return exceptions::New("Unsupported relocation: " + std::to_string(type));
      }
    }
    p += blockSize;
  }
  return {};
}

// Walks the 20-byte import descriptors, loads each named library and writes the resolved addresses
// into its import address table. The pages must still be writable.
Error Module::BuildImportTable() {
  auto d = Headers().OptionalHeader.DataDirectory[kDirImport];
  if (d.Size == 0) return {};
  // Takes 64-bit values, so a 32-bit RVA near the top of its range cannot wrap past the check.
  auto inImage = [&](uint64_t rva, uint64_t n) { return rva + n <= size_; };
  for (uint64_t desc = d.VirtualAddress;; desc += 20) {
    if (!inImage(desc, 20)) return exceptions::New("Import descriptor outside the image");
    uint32_t lookup = Rd<uint32_t>(codeBase_ + desc), name = Rd<uint32_t>(codeBase_ + desc + 12),
             first = Rd<uint32_t>(codeBase_ + desc + 16);
    if (name == 0) break;
    if (!inImage(name, 1)) return exceptions::New("Import name outside the image");
    // The length is limited by the end of the image, so a name without a terminator does not run
    // past it.
    std::string lib(reinterpret_cast<const char*>(codeBase_ + name), strnlen(reinterpret_cast<const char*>(codeBase_ + name), size_ - name));
    uintptr_t h = winapi::LoadLibraryEx(lib.c_str(), winapi::kLoadLibrarySearchSystem32);
    if (!h) return exceptions::Cause(Last(), "Error loading module");
    // Without a lookup table the address table serves as both. That works because each entry is
    // read before it is overwritten.
    uint64_t thunk = lookup ? lookup : first;
    for (uint64_t i = 0;; ++i) {
      if (!inImage(thunk + 8 * i, 8) || !inImage(first + 8 * i, 8)) {
        winapi::FreeLibrary(h);
        return exceptions::New("Import thunk outside the image");
      }
      uint64_t v = Rd<uint64_t>(codeBase_ + thunk + 8 * i);
      if (v == 0) break;
      uintptr_t fn;
      // The top bit marks an import by ordinal: 0x8000000000000005 asks for ordinal 5, which
      // GetProcAddress takes in place of the name pointer.
      if (v >> 63) {
        fn = winapi::GetProcAddress(h, reinterpret_cast<const char*>(uintptr_t(v & 0xFFFF)));
      } else {
        // The entry points to a 2-byte hint followed by the name, so an entry of 0x5000 has its
        // name at 0x5002.
        uint64_t at = uint32_t(v) + 2ull;
        if (!inImage(at, 1)) {
          winapi::FreeLibrary(h);
          return exceptions::New("Import name outside the image");
        }
        std::string fname(reinterpret_cast<const char*>(codeBase_ + at), strnlen(reinterpret_cast<const char*>(codeBase_ + at), size_ - at));
        fn = winapi::GetProcAddress(h, fname.c_str());
      }
      if (!fn) {
        // Taken before FreeLibrary, which could change the last error.
        Error err = Last();
        winapi::FreeLibrary(h);
        return exceptions::Cause(err, "Error getting function address");
      }
      Wr<uint64_t>(codeBase_ + first + 8 * i, fn);
    }
    // The handle is recorded only once all its functions are bound. That is why the error paths
    // above free it themselves, and Free does not release it a second time.
    modules_.push_back(h);
  }
  return {};
}

// Protection works on whole pages, so sections that share one are collected into a group and get
// the union of their access rights. Each group is finished when a section starts on a fresh page.
Error Module::FinalizeSections() {
  auto nt = Headers();
  const uint32_t align = nt.OptionalHeader.SectionAlignment;
  // CopySections kept only the low halves of the addresses. As the image lies in one 4 GiB block,
  // they all share this upper half: 0xA0001000 with base 0x1A0000000 is 0x1A0001000.
  const uintptr_t hi = codeBase_ & 0xFFFFFFFF00000000ull;
  struct Group {
    uintptr_t address, aligned;
    uint64_t size;
    uint32_t characteristics;
    bool last;
  };
  // When a section has no raw data, the header's total for its kind of data is used instead.
  auto realSize = [&](uintptr_t s) -> uint64_t {
    uint32_t raw = Rd<uint32_t>(s + 16), ch = Rd<uint32_t>(s + 36);
    if (raw) return raw;
    if (ch & kScnCntInitializedData) return nt.OptionalHeader.SizeOfInitializedData;
    if (ch & kScnCntUninitializedData) return nt.OptionalHeader.SizeOfUninitializedData;
    return 0;
  };
  auto finalize = [&](const Group& g) -> Error {
    if (g.size == 0) return {};
    if (g.characteristics & kScnMemDiscardable) {
      // Pages are given back only if the group owns them entirely: it starts on an alignment
      // boundary and either fills its last unit or has no group after it. Otherwise they stay as
      // they are.
      if (g.address == g.aligned && (g.last || g.size % align == 0))
        (void)winapi::VirtualFree(g.address, g.size, winapi::kMemDecommit);
      return {};
    }
    // Writable without readable selects a write-copy protection, not plain read-write.
    uint32_t protect = kProtectionFlags[(g.characteristics & kScnMemExecute) ? 1 : 0]
                                       [(g.characteristics & kScnMemRead) ? 1 : 0]
                                       [(g.characteristics & kScnMemWrite) ? 1 : 0];
    if (g.characteristics & kScnMemNotCached) protect |= winapi::kPageNoCache;
    uint32_t old = 0;
    if (!winapi::VirtualProtect(g.address, g.size, protect, &old))
      return exceptions::Cause(Last(), "Error protecting memory page");
    return {};
  };
  uint16_t n = nt.FileHeader.NumberOfSections;
  if (n == 0) return {};
  uintptr_t s = headers_ + 24 + nt.FileHeader.SizeOfOptionalHeader;
  uintptr_t addr = uintptr_t(Rd<uint32_t>(s + 8)) | hi;
  Group g{addr, AlignDown(addr, align), realSize(s), Rd<uint32_t>(s + 36), false};
  // The address has been read above, so the field can now take a size again.
  Wr<uint32_t>(s + 8, uint32_t(g.size));
  for (uint16_t i = 1; i < n; ++i) {
    s += kSectionSize;
    uintptr_t a = uintptr_t(Rd<uint32_t>(s + 8)) | hi;
    uintptr_t aligned = AlignDown(a, align);
    uint64_t size = realSize(s);
    uint32_t ch = Rd<uint32_t>(s + 36);
    Wr<uint32_t>(s + 8, uint32_t(size));
    // With an alignment of 0x1000, a group from 0x1000 to 0x2200 and a section at 0x2400 share the
    // page at 0x2000, so they merge.
    if (g.aligned == aligned || g.address + g.size > aligned) {
      // A merged group stays discardable only if both parts are; otherwise dropping the shared
      // page would take away data still in use.
      if ((ch & kScnMemDiscardable) == 0 || (g.characteristics & kScnMemDiscardable) == 0)
        g.characteristics = (g.characteristics | ch) & ~kScnMemDiscardable;
      else
        g.characteristics |= ch;
      // Reaches from the group's start to the new section's end, including any gap between them.
      g.size = a + size - g.address;
      continue;
    }
    if (Error err = finalize(g)) return err;
    g = {a, aligned, size, ch, false};
  }
  // The loop finishes a group only when the next one begins, so the final group is left for here.
  g.last = true;
  return finalize(g);
}

// Maps each exported name to its index in the function table. Load ignores the error, so an image
// without exports still loads and ProcAddressByName reports the lack.
Error Module::BuildNameExports() {
  auto d = Headers().OptionalHeader.DataDirectory[kDirExport];
  if (d.Size == 0) return exceptions::New("No export table found");
  if (uint64_t(d.VirtualAddress) + 40 > size_) return exceptions::New("No export table found");
  uintptr_t e = codeBase_ + d.VirtualAddress;
  uint32_t nFuncs = Rd<uint32_t>(e + 20), nNames = Rd<uint32_t>(e + 24);
  uint32_t names = Rd<uint32_t>(e + 32), ordinals = Rd<uint32_t>(e + 36);
  if (nNames == 0 || nFuncs == 0) return exceptions::New("No functions exported");
  if (uint64_t(names) + 4ull * nNames > size_ || uint64_t(ordinals) + 2ull * nNames > size_)
    return exceptions::New("No functions exported");
  for (uint32_t i = 0; i < nNames; ++i) {
    uint32_t nameRVA = Rd<uint32_t>(codeBase_ + names + 4 * i);
    // One name outside the image is skipped without giving up the others.
    if (nameRVA >= size_) continue;
    std::string name(reinterpret_cast<const char*>(codeBase_ + nameRVA),
                     strnlen(reinterpret_cast<const char*>(codeBase_ + nameRVA), size_ - nameRVA));
    // If a name occurs twice, the later entry wins.
    nameExports_[name] = Rd<uint16_t>(codeBase_ + ordinals + 2 * i);
  }
  return {};
}

// Looks up the index, then reads the function's RVA from the mapped export table: index 3 is the 4
// bytes at funcs + 12. After Free codeBase_ is 0 and this returns an error.
Result<uintptr_t> Module::ProcAddressByName(const std::string& name) const {
  if (!codeBase_) return exceptions::New("No export table found");
  auto d = Headers().OptionalHeader.DataDirectory[kDirExport];
  if (d.Size == 0) return exceptions::New("No export table found");
  if (nameExports_.empty()) return exceptions::New("No functions exported by name");
  auto it = nameExports_.find(name);
  if (it == nameExports_.end()) return exceptions::New("Function not found by name");
  uintptr_t e = codeBase_ + d.VirtualAddress;
  uint32_t nFuncs = Rd<uint32_t>(e + 20), funcs = Rd<uint32_t>(e + 28);
  if (it->second >= nFuncs || uint64_t(funcs) + 4ull * (it->second + 1) > size_)
    return exceptions::New("Ordinal number too high");
  return codeBase_ + Rd<uint32_t>(codeBase_ + funcs + 4ull * it->second);
}

// Detach comes first, because the entry point may still use the imported libraries and needs the
// image mapped.
void Module::Free() {
  if (initialized_) {
    reinterpret_cast<DllEntry>(entry_)(codeBase_, kDLLProcessDetach, 0);
    initialized_ = false;
  }
  for (uintptr_t h : modules_) winapi::FreeLibrary(h);
  modules_.clear();
  if (functionTable_) {
    (void)winapi::RtlDeleteFunctionTable(functionTable_);
    functionTable_ = 0;
  }
  // Must happen while codeBase_ still identifies the range. Once the memory is released, other
  // code could be placed at these addresses, and the hook must not take it for ours.
  if (rangeAdded_) {
    std::unique_lock lock(ranges_mu);
    for (auto it = ranges.begin(); it != ranges.end(); ++it) {
      if (it->start == codeBase_) {
        ranges.erase(it);
        break;
      }
    }
    rangeAdded_ = false;
  }
  if (codeBase_) {
    (void)winapi::VirtualFree(codeBase_, 0, winapi::kMemRelease);
    codeBase_ = 0;
    headers_ = 0;
  }
  for (uintptr_t b : blockedMemory_) (void)winapi::VirtualFree(b, 0, winapi::kMemRelease);
  blockedMemory_.clear();
  nameExports_.clear();
}

}  // namespace velkor::tun::internal::wintun::memmod
