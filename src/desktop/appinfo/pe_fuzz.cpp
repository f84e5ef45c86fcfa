// The resource reader on any bytes: the tree, every version block's
// lookups and every icon group and image stay inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "desktop/appinfo/pe.h"
#include "desktop/appinfo/winicon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkor::desktop::appinfo;
  std::span<const uint8_t> in(data, size);
  auto res = ReadResources(in);
  if (!res) {
    // Not a PE file: the bytes are tried as a version block and an icon.
    (void)QueryVersionValue(in, "\\StringFileInfo\\040904b0\\FileDescription");
    (void)QueryVersionValue(in, "\\VarFileInfo\\Translation");
    if (auto g = ReadGroupIcon(in)) (void)NearestIconEntry(*g, 48);
    if (auto icon = DecodeIconResource(in, 48, 48)) {
      if (icon->hbmColor->bgra.size() != 48 * 48 * 4) std::abort();
    }
    return 0;
  }
  for (const auto& r : *res) {
    if (r.data.data() < data || r.data.data() + r.data.size() > data + size) std::abort();
    if (r.type == kResourceVersion) {
      (void)QueryVersionValue(r.data, "\\VarFileInfo\\Translation");
      (void)QueryVersionValue(r.data, "\\StringFileInfo\\040904e4\\FileDescription");
    } else if (r.type == kResourceGroupIcon) {
      if (auto g = ReadGroupIcon(r.data)) (void)NearestIconEntry(*g, 48);
    } else if (r.type == kResourceIcon) {
      (void)DecodeIconResource(r.data, 48, 48);
    }
  }
  return 0;
}
