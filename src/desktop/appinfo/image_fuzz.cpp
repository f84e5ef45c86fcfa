// The image size check on any bytes: nothing larger than the limit is ever
// decoded, and what decodes has the size its header claimed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "desktop/appinfo/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkor::desktop::appinfo;
  std::span<const uint8_t> in(data, size);
  auto peek = PeekImageSize(in);
  auto img = DecodeImage(in, 64);
  if (img.Ok()) {
    const Image& i = img.Value();
    if (!peek || i.width != peek->width || i.height != peek->height || i.width > 64 || i.height > 64 ||
        i.rgba.size() != size_t(i.width) * size_t(i.height) * 4) {
      std::abort();
    }
  }
  return 0;
}
