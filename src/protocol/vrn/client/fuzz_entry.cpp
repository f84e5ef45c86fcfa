/*
 * Forwards each libFuzzer input unchanged to the client's fuzz entry and returns its result.
 */
#include "protocol/vrn/client/client_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return velkor::protocol::vrn::client::fuzz::VELKOR_CLIENT_FUZZ_ENTRY(data, size);
}
