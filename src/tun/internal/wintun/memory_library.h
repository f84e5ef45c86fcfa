// The loader path of the binding: the library is a DLL image held in
// memory (in the program's read-only data), mapped by the in-memory loader
// on first use; its functions take the Windows x64 calling convention.
#pragma once

#include <cstdint>
#include <span>

#include "tun/internal/wintun/dll.h"

namespace velkor::tun::internal::wintun {

// image must outlive the loader.
LibraryLoader MemoryLoader(std::span<const uint8_t> image);

}  // namespace velkor::tun::internal::wintun
