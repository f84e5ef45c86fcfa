// Private helpers shared by the variants.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::tun::internal::tschecksum {

// End-around-carry fold of a 64-bit little-endian partial sum to 16 bits.
inline uint16_t Fold64(uint64_t acc) {
  uint64_t v = (acc & 0xFFFFFFFF) + (acc >> 32);
  v = (v & 0xFFFFFFFF) + (v >> 32);
  v = (v & 0xFFFF) + (v >> 16);
  v = (v & 0xFFFF) + (v >> 16);
  v = (v & 0xFFFF) + (v >> 16);
  return static_cast<uint16_t>(v);
}

// Adds the little-endian words of fewer than 256 bytes (odd counts allowed)
// to acc, with every carry folded back in.
uint64_t SumTail(const uint8_t* p, size_t n, uint64_t acc);
// Folds, swaps to numeric order and adds the caller's initial value.
uint16_t Finish(uint64_t acc, uint16_t initial);

}  // namespace velkor::tun::internal::tschecksum
