// Entry points of the checksum routine for the packet layer.
#pragma once

#include <cstdint>
#include <span>

#include "common/exceptions/error.h"
#include "tun/internal/tschecksum/checksum.h"

namespace velkor::tun::internal::gtcpip::checksum {

// Ones' complement sum of data added to initial, not complemented.
inline uint16_t Checksum(std::span<const uint8_t> data, uint16_t initial) {
  return tschecksum::Checksum(data, initial);
}

// Writes v big-endian into the first two bytes of dst.
inline void Put(std::span<uint8_t> dst, uint16_t v) {
  if (dst.size() < 2) velkor::Panic("checksum: short destination");
  dst[0] = static_cast<uint8_t>(v >> 8);
  dst[1] = static_cast<uint8_t>(v);
}

// Ones' complement addition of two partial sums.
inline uint16_t Combine(uint16_t a, uint16_t b) {
  uint32_t v = uint32_t(a) + b;
  return static_cast<uint16_t>((v & 0xFFFF) + (v >> 16));
}

}  // namespace velkor::tun::internal::gtcpip::checksum
