// Vector variants: 256-byte blocks of 16-byte loads whose 16-bit words are
// widened to 32-bit lanes, so the lanes stay exact below 512 KiB of input.
// Below 256 bytes both take the scalar path.
#include <immintrin.h>

#include "tun/internal/tschecksum/fold.h"
#include "tun/internal/tschecksum/variants.h"

namespace velkor::tun::internal::tschecksum {

namespace {

inline uint64_t AddWithCarry(uint64_t acc, uint64_t v) {
  uint64_t r;
  bool c = __builtin_add_overflow(acc, v, &r);
  return r + c;  // r + 1 cannot overflow after a carry
}

}  // namespace

uint16_t ChecksumSSE2(const uint8_t* p, size_t n, uint16_t initial) {
  if (n < 256) return Finish(SumTail(p, n, 0), initial);
  const __m128i zero = _mm_setzero_si128();
  __m128i acc[4] = {zero, zero, zero, zero};
  while (n >= 256) {
    for (int i = 0; i < 16; i++) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      int k = (i * 2) & 3;
      acc[k] = _mm_add_epi32(acc[k], _mm_unpacklo_epi16(v, zero));
      acc[k + 1] = _mm_add_epi32(acc[k + 1], _mm_unpackhi_epi16(v, zero));
    }
    p += 256;
    n -= 256;
  }
  while (n >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    acc[0] = _mm_add_epi32(acc[0], _mm_unpacklo_epi16(v, zero));
    acc[1] = _mm_add_epi32(acc[1], _mm_unpackhi_epi16(v, zero));
    p += 16;
    n -= 16;
  }
  // Widen every accumulator's lanes to 64 bits before adding them up.
  __m128i w = zero;
  for (const __m128i& a : acc) {
    w = _mm_add_epi64(w, _mm_unpacklo_epi32(a, zero));
    w = _mm_add_epi64(w, _mm_unpackhi_epi32(a, zero));
  }
  uint64_t w0 = static_cast<uint64_t>(_mm_cvtsi128_si64(w));
  uint64_t w1 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(w, w)));
  return Finish(SumTail(p, n, AddWithCarry(w0, w1)), initial);
}

__attribute__((target("avx,avx2,bmi2"))) uint16_t ChecksumAVX2(const uint8_t* p, size_t n,
                                                               uint16_t initial) {
  if (n < 256) return Finish(SumTail(p, n, 0), initial);
  __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                    _mm256_setzero_si256()};
  while (n >= 256) {
    for (int i = 0; i < 16; i++) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      acc[i & 3] = _mm256_add_epi32(acc[i & 3], _mm256_cvtepu16_epi32(v));
    }
    p += 256;
    n -= 256;
  }
  while (n >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    acc[0] = _mm256_add_epi32(acc[0], _mm256_cvtepu16_epi32(v));
    p += 16;
    n -= 16;
  }
  __m256i s = _mm256_add_epi32(_mm256_add_epi32(acc[0], acc[1]), _mm256_add_epi32(acc[2], acc[3]));
  // Eight lanes under 2^32 each: widen to 64 bits and add.
  __m256i lo = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(s));
  __m256i hi = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(s, 1));
  __m256i w = _mm256_add_epi64(lo, hi);
  __m128i h = _mm_add_epi64(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
  uint64_t w0 = static_cast<uint64_t>(_mm_cvtsi128_si64(h));
  uint64_t w1 = static_cast<uint64_t>(_mm_extract_epi64(h, 1));
  return Finish(SumTail(p, n, AddWithCarry(w0, w1)), initial);
}

}  // namespace velkor::tun::internal::tschecksum
