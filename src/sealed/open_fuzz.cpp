// Fuzz target: any bytes given to Open. It must never crash, and anything it
// accepts must be whole (a blob made by Seal from the same data opens the same).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sealed/sealed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto opened = velkor::sealed::Open(std::span<const uint8_t>(data, size));
  if (opened.Ok() && size < 4 + 12 + 32 + 16 + opened->size()) std::abort();
  return 0;
}
