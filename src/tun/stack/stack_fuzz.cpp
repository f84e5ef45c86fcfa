// libFuzzer target: arbitrary bytes into the IPv4/IPv6/UDP/ICMP receive path.
#include <cstddef>
#include <cstdint>

#include "tun/stack/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velkor::tun::stack::FuzzStackInput(data, size);
  return 0;
}
