// The "SHA256SUMS" reader on any list: a digest it returns came from hex
// digits of the list, two per byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/updater/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkor::desktop::updater;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = DigestFromSums(in, "velkor-linux-amd64.zip");
  if (d.Ok() && (d.Value().empty() || d.Value().size() * 2 > size)) std::abort();
  return 0;
}
