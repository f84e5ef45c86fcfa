// RFC 1071 ones' complement sum over a byte sequence, seeded with a partial
// sum. The result is not complemented: callers store NOT the final sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velkor::tun::internal::tschecksum {

// Sum of data taken as big-endian 16-bit words (an odd last byte is the high
// byte of a word), added to initial with end-around carry.
uint16_t Checksum(std::span<const uint8_t> data, uint16_t initial);

}  // namespace velkor::tun::internal::tschecksum
