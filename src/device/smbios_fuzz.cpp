// Fuzz target: any bytes walked as an SMBIOS table and read as a
// --dump-bin file. Must never read outside the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "device/device_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkor::device;
  (void)ParseSMBIOS(std::span<const uint8_t>(data, size));
  (void)ReadHardware(FirmwareTableFromDump(std::vector<uint8_t>(data, data + size)));
  return 0;
}
