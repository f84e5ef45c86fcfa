// libFuzzer target: TCP segments into the stack's TCP path.
#include <cstddef>
#include <cstdint>

#include "tun/stack/tcpadapter/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velkor::tun::stack::tcpadapter::FuzzTCPInput(data, size);
  return 0;
}
