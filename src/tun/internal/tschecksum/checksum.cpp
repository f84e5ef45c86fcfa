// Scalar sum and variant selection. All variants sum the data as
// little-endian words (the byte order does not change a ones' complement sum
// except for swapping the result's two bytes) and swap at the end.
#include "tun/internal/tschecksum/checksum.h"

#include <cstring>

#include "tun/internal/tschecksum/fold.h"
#include "tun/internal/tschecksum/variants.h"

namespace velkor::tun::internal::tschecksum {

namespace {

inline void AddCarry(uint64_t& acc, uint64_t v, uint64_t& carries) {
  uint64_t r;
  carries += __builtin_add_overflow(acc, v, &r);
  acc = r;
}

}  // namespace

uint64_t SumTail(const uint8_t* p, size_t n, uint64_t acc) {
  // Fewer than 256 bytes of an even or odd count; words taken little-endian.
  uint64_t carries = 0;
  if (n & 1) {
    AddCarry(acc, p[n - 1], carries);
    n--;
  }
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    AddCarry(acc, w[0], carries);
    AddCarry(acc, w[1], carries);
    AddCarry(acc, w[2], carries);
    AddCarry(acc, w[3], carries);
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    AddCarry(acc, w, carries);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    AddCarry(acc, w, carries);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    AddCarry(acc, w, carries);
  }
  // Each carry is worth 2^64 = 1 (mod 0xFFFF), so it is added back as 1s.
  uint64_t extra = 0;
  AddCarry(acc, carries, extra);
  return acc + extra;  // cannot carry again
}

uint16_t Finish(uint64_t acc, uint16_t initial) {
  uint16_t le = Fold64(acc);
  uint16_t be = static_cast<uint16_t>((le >> 8) | (le << 8));
  uint32_t v = uint32_t(be) + initial;
  return static_cast<uint16_t>((v & 0xFFFF) + (v >> 16));
}

uint16_t ChecksumAMD64(const uint8_t* p, size_t n, uint16_t initial) {
  uint64_t a[4] = {0, 0, 0, 0};
  uint64_t c[4] = {0, 0, 0, 0};
  while (n >= 256) {
    // Four independent chains, each taking two 32-byte groups of the block.
    for (int g = 0; g < 4; g++) {
      uint64_t w[8];
      std::memcpy(w, p + 32 * g, 32);
      std::memcpy(w + 4, p + 32 * (g + 4), 32);
      for (int i = 0; i < 8; i++) AddCarry(a[g], w[i], c[g]);
    }
    p += 256;
    n -= 256;
  }
  uint64_t acc = 0, carries = 0;
  for (int g = 0; g < 4; g++) {
    AddCarry(acc, a[g], carries);
    AddCarry(acc, c[g], carries);
  }
  uint64_t extra = 0;
  AddCarry(acc, carries, extra);
  acc += extra;
  return Finish(SumTail(p, n, acc), initial);
}

namespace {

struct Choice {
  ChecksumFunc fn;
  const char* name;
};

Choice Choose() {
  __builtin_cpu_init();
  if (HasAVX2()) return {ChecksumAVX2, "avx2"};
  if (HasSSE2()) return {ChecksumSSE2, "sse2"};
  return {ChecksumAMD64, "amd64"};
}

// Constant-initialised to the plain variant, so a sum taken by another
// start-up initialiser is still exact; replaced once during start-up.
Choice g_choice = {ChecksumAMD64, "amd64"};
const bool g_chosen = (g_choice = Choose(), true);

}  // namespace

bool HasSSE2() { return __builtin_cpu_supports("sse2"); }
bool HasAVX2() {
  return __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
         __builtin_cpu_supports("bmi2");
}

ChecksumFunc Selected() { return g_choice.fn; }
const char* SelectedName() { return g_choice.name; }

uint16_t Checksum(std::span<const uint8_t> data, uint16_t initial) {
  if (data.empty()) return initial;
  return g_choice.fn(data.data(), data.size(), initial);
}

}  // namespace velkor::tun::internal::tschecksum
