// Maps a 64-bit Windows DLL image held in memory into the process without
// the system loader: headers and sections, base relocations, imports
// through the (stand-in) system loader, page protections, the function
// table, TLS callbacks and the entry point, called with the Windows x64
// calling convention, and exports by name. Once per process the system's
// RtlPcToFileHeader is redirected for code inside images loaded this way.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/exceptions/error.h"

namespace velkor::tun::internal::wintun::memmod {

inline constexpr uint16_t kImageDOSSignature = 0x5A4D;
inline constexpr uint32_t kImageNTSignature = 0x00004550;
inline constexpr uint16_t kImageFileMachineAMD64 = 0x8664;
inline constexpr uint16_t kImageFileDLL = 0x2000;

struct IMAGE_DATA_DIRECTORY {
  uint32_t VirtualAddress;
  uint32_t Size;
};

struct IMAGE_FILE_HEADER {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
static_assert(sizeof(IMAGE_FILE_HEADER) == 20);

struct IMAGE_OPTIONAL_HEADER {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint64_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint64_t SizeOfStackReserve;
  uint64_t SizeOfStackCommit;
  uint64_t SizeOfHeapReserve;
  uint64_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
  IMAGE_DATA_DIRECTORY DataDirectory[16];
};
static_assert(sizeof(IMAGE_OPTIONAL_HEADER) == 240);

struct IMAGE_NT_HEADERS {
  uint32_t Signature;
  IMAGE_FILE_HEADER FileHeader;
  IMAGE_OPTIONAL_HEADER OptionalHeader;
};
static_assert(sizeof(IMAGE_NT_HEADERS) == 264);

class Module {
 public:
  ~Module();  // does not Free: a loaded library stays unless freed
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  Result<uintptr_t> ProcAddressByName(const std::string& name) const;
  // Runs the entry point with process detach if it was initialised, and
  // releases the imported libraries, the image memory, the blocked blocks,
  // the image's address range and its function table. Idempotent.
  void Free();

  uintptr_t Base() const { return codeBase_; }
  uint64_t PreferredBase() const { return preferredBase_; }
  size_t Size() const { return size_; }
  bool Initialized() const { return initialized_; }

 private:
  friend Result<std::unique_ptr<Module>> LoadLibrary(std::span<const uint8_t> image);
  Module() = default;
  IMAGE_NT_HEADERS Headers() const;
  Error Load(std::span<const uint8_t> image);
  Error CopySections(std::span<const uint8_t> image);
  Error Relocate(int64_t delta);
  Error BuildImportTable();
  Error FinalizeSections();
  Error BuildNameExports();

  uintptr_t headers_ = 0;  // the NT headers inside the mapped image
  uintptr_t codeBase_ = 0;
  std::vector<uintptr_t> modules_;
  bool initialized_ = false;
  bool isDLL_ = false;
  std::map<std::string, uint16_t> nameExports_;
  uintptr_t entry_ = 0;
  std::vector<uintptr_t> blockedMemory_;
  uint64_t preferredBase_ = 0;
  size_t size_ = 0;
  uintptr_t functionTable_ = 0;
  bool rangeAdded_ = false;
};

// On error nothing of the image stays allocated.
Result<std::unique_ptr<Module>> LoadLibrary(std::span<const uint8_t> image);

// How many times the RtlPcToFileHeader redirection was installed (0 or 1).
int RedirectionInstalls();

}  // namespace velkor::tun::internal::wintun::memmod
