// libFuzzer entry over the fake-IP state decoder: whatever decodes must
// encode and decode back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "adapter/inbound.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velkor::adapter::FakeIPMetadata m;
  if (m.UnmarshalBinary(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  auto encoded = m.MarshalBinary();
  velkor::adapter::FakeIPMetadata again;
  if (!encoded.Ok() || again.UnmarshalBinary(*encoded) || !(again == m)) std::abort();
  return 0;
}
