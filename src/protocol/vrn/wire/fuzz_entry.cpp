/*
 * Passes libFuzzer's input to the function that VELKOR_WIRE_FUZZ_ENTRY names.
 */
#include "protocol/vrn/wire/wire_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return velkor::protocol::vrn::wire::fuzz::VELKOR_WIRE_FUZZ_ENTRY(data, size);
}
