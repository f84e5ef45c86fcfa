// The processor-specific variants behind Checksum, for tests and benchmarks.
// Each returns the value of the definition for every length below 512 KiB.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::tun::internal::tschecksum {

using ChecksumFunc = uint16_t (*)(const uint8_t* data, size_t length, uint16_t initial);

uint16_t ChecksumAMD64(const uint8_t* data, size_t length, uint16_t initial);
uint16_t ChecksumSSE2(const uint8_t* data, size_t length, uint16_t initial);
uint16_t ChecksumAVX2(const uint8_t* data, size_t length, uint16_t initial);

bool HasSSE2();
bool HasAVX2();  // AVX, AVX2 and BMI2

// The variant chosen at start-up.
ChecksumFunc Selected();
const char* SelectedName();

}  // namespace velkor::tun::internal::tschecksum
