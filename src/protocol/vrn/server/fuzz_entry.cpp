/*
 * Passes each libFuzzer input unchanged to the server's fuzz entry.
 */
#include "protocol/vrn/server/server_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return velkor::protocol::vrn::server::fuzz::VELKOR_SERVER_FUZZ_ENTRY(data, size);
}
