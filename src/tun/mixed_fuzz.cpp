// libFuzzer target: arbitrary bytes as one packet read by the mixed stack
// (the system stack's TCP and ICMP handling, UDP into the userspace stack).
#include <cstddef>
#include <cstdint>

#include "tun/mixed_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velkor::tun::FuzzMixedInput(data, size);
  return 0;
}
