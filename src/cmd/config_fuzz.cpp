// libFuzzer entry over the configuration file reader with this build's type
// registries: any input is read or refused with an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/config.h"
#include "cmd/run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const velkor::runtime::Context ctx = velkor::cmd::BaseContext(velkor::runtime::Background());
  auto read = velkor::cmd::ReadConfig(ctx, std::string_view(reinterpret_cast<const char*>(data), size));
  (void)read;
  return 0;
}
