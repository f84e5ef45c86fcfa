// The single-instance argument frame on any input: it never crashes, and a
// frame that decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/platform/singleinstance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkor::desktop::platform;
  std::string frame(reinterpret_cast<const char*>(data), size);
  auto args = DecodeArgs(frame);
  if (args.Ok() && EncodeArgs(args.Value()) != frame) std::abort();
  return 0;
}
