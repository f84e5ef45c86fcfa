// Fuzz target: one datagram of sock_diag replies. Reading must never crash
// or read past the input, and every socket it gives comes from a whole
// message of the asked sequence.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/winiphlpapi/sock_diag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<velkor::common::winiphlpapi::ProcSocket> out;
  uint32_t seq = size >= 12 ? uint32_t(data[8]) | uint32_t(data[9]) << 8 | uint32_t(data[10]) << 16 |
                                  uint32_t(data[11]) << 24
                            : 0;
  // An exact-size copy, so ASan sees any read past the end.
  std::vector<uint8_t> copy(data, data + size);
  auto r = velkor::common::winiphlpapi::ParseDiagReplies(copy, seq, out);
  if (out.size() > size / (16 + 72)) __builtin_trap();
  if (r.err && !r.done) __builtin_trap();
  return 0;
}
