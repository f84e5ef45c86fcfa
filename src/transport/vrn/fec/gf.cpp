/*
 * Multiplies bytes in GF(2^8) by table lookup, one at a time or over whole rows. A single Tables
 * object, built on first use, feeds the scalar loops and the vector kernels, which is why their
 * results agree. The vector kernels handle full blocks and pass the remaining bytes to the scalar
 * loops. KernelsFor does not look at the CPU, so a caller has to pick its kernel through
 * BestKernel or Available first.
 */
#include "transport/vrn/fec/gf.h"

#include <immintrin.h>

#include <array>
#include <cstring>

namespace velkor::transport::vrn::fec {
namespace {

// exp is 512 long so that sums of logs can index it without a reduction modulo 255: two logs add
// up to at most 508, and Div reaches at most 509.
struct Tables {
  std::array<uint8_t, 512> exp{};
  std::array<int, 256> log{};
  alignas(64) std::array<std::array<uint8_t, 256>, 256> mul{};
  // Products of c with the low and the high nibble values.
  alignas(16) std::array<std::array<uint8_t, 16>, 256> lo{};
  alignas(16) std::array<std::array<uint8_t, 16>, 256> hi{};

  Tables() {
    int x = 1;
    // The powers of 2 run through the 255 nonzero bytes once each, so this loop fills log for all
    // of them.
    for (int i = 0; i < 255; i++) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = i;
      x <<= 1;
      // Brings x back into a byte after doubling: 0x80 becomes 0x100, and the xor leaves 0x1d.
      if (x & 0x100) x ^= 0x11d;
    }
    // Must run upwards, since entries from 510 on copy ones this same loop has written.
    for (int i = 255; i < 512; i++) exp[i] = exp[i - 255];
    // Zero is no power of 2. The -1 is only a marker, and lookups have to rule out zero before
    // using it as an index.
    log[0] = -1;
    for (int a = 0; a < 256; a++) {
      for (int b = 0; b < 256; b++) {
        mul[a][b] = (a == 0 || b == 0) ? 0 : exp[log[a] + log[b]];
      }
      for (int n = 0; n < 16; n++) {
        lo[a][n] = mul[a][n];
        // Multiplication distributes over xor, so a product splits by nibble: c * 0x53 is lo[c][3]
        // ^ hi[c][5].
        hi[a][n] = mul[a][n << 4];
      }
    }
  }
};

// A function-local static is constructed once even when several threads make the first call
// together.
const Tables& T() {
  static const Tables t;
  return t;
}

void MulScalar(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  const uint8_t* m = T().mul[c].data();
  for (size_t i = 0; i < n; i++) dst[i] = m[src[i]];
}

void MulAddScalar(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  const uint8_t* m = T().mul[c].data();
  for (size_t i = 0; i < n; i++) dst[i] ^= m[src[i]];
}

template <bool kAdd>
__attribute__((target("ssse3"))) void RowSSSE3(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  // The aligned load needs a 16-byte boundary. Rows of exactly 16 bytes in an array aligned to 16
  // give one for each c, so changing the row size or the alignas would break it.
  const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(T().lo[c].data()));
  const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(T().hi[c].data()));
  const __m128i mask = _mm_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    // There is no per-byte shift, so the 64-bit shift drags bits in from the neighbouring byte and
    // the mask must follow it. An index with its top bit set would also make the shuffle return 0.
    __m128i p = _mm_xor_si128(_mm_shuffle_epi8(lo, _mm_and_si128(s, mask)),
                              _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(s, 4), mask)));
    if constexpr (kAdd) p = _mm_xor_si128(p, _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), p);
  }
  if (kAdd) {
    MulAddScalar(dst + i, src + i, c, n - i);
  } else {
    MulScalar(dst + i, src + i, c, n - i);
  }
}

template <bool kAdd>
__attribute__((target("avx2"))) void RowAVX2(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  // The 256-bit shuffle looks up within each 128-bit half separately, so both halves need their
  // own copy of the 16-entry table.
  const __m256i lo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(T().lo[c].data())));
  const __m256i hi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(T().hi[c].data())));
  const __m256i mask = _mm256_set1_epi8(0x0f);
  size_t i = 0;
#define VELKOR_AVX2_STEP(at)                                                                                  \
  do {                                                                                                        \
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + (at)));                             \
    __m256i p = _mm256_xor_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(s, mask)),                          \
                                 _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask)));   \
    if constexpr (kAdd) p = _mm256_xor_si256(p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + (at)))); \
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + (at)), p);                                           \
  } while (0)
  // For n = 100 this loop takes 64 bytes, the next one 32, and the scalar tail the last 4.
  for (; i + 64 <= n; i += 64) {
    VELKOR_AVX2_STEP(i);
    VELKOR_AVX2_STEP(i + 32);
  }
  for (; i + 32 <= n; i += 32) VELKOR_AVX2_STEP(i);
#undef VELKOR_AVX2_STEP
  if (kAdd) {
    MulAddScalar(dst + i, src + i, c, n - i);
  } else {
    MulScalar(dst + i, src + i, c, n - i);
  }
}

}  // namespace

bool Available(Kernel k) {
  switch (k) {
    case Kernel::kScalar:
      return true;
    case Kernel::kSSSE3:
      return __builtin_cpu_supports("ssse3");
    case Kernel::kAVX2:
      return __builtin_cpu_supports("avx2");
  }
  return false;
}

Kernel BestKernel() {
  static const Kernel best = Available(Kernel::kAVX2)    ? Kernel::kAVX2
                             : Available(Kernel::kSSSE3) ? Kernel::kSSSE3
                                                         : Kernel::kScalar;
  return best;
}

const char* KernelName(Kernel k) {
  switch (k) {
    case Kernel::kScalar:
      return "scalar";
    case Kernel::kSSSE3:
      return "ssse3";
    case Kernel::kAVX2:
      return "avx2";
  }
  return "?";
}

namespace gf {

uint8_t Mul(uint8_t a, uint8_t b) { return T().mul[a][b]; }

uint8_t Div(uint8_t a, uint8_t b) {
  if (a == 0) return 0;
  // Adding 255 keeps the index from going negative without changing the power: 1 / 2 reads exp[0 +
  // 255 - 1] = exp[254].
  return T().exp[T().log[a] + 255 - T().log[b]];
}

uint8_t Inv(uint8_t a) { return Div(1, a); }

uint8_t Exp(uint8_t a, int n) {
  // Tested before a == 0 so that 0^0 gives 1. Row 0 of the Vandermonde matrix depends on it to
  // become 1, 0, 0 and so on.
  if (n == 0) return 1;
  if (a == 0) return 0;
  // Logs multiply under a power, so Exp(2, 8) reads exp[8] = 0x1d. n must not be negative, as the
  // remainder would be too.
  return T().exp[(T().log[a] * n) % 255];
}

const uint8_t* MulTable(uint8_t c) { return T().mul[c].data(); }

const Kernels& KernelsFor(Kernel k) {
  // Static storage keeps the returned reference valid for as long as a ReedSolomon holds it.
  static const Kernels scalar{MulScalar, MulAddScalar};
  static const Kernels ssse3{RowSSSE3<false>, RowSSSE3<true>};
  static const Kernels avx2{RowAVX2<false>, RowAVX2<true>};
  switch (k) {
    case Kernel::kSSSE3:
      return ssse3;
    case Kernel::kAVX2:
      return avx2;
    default:
      return scalar;
  }
}

}  // namespace gf
}  // namespace velkor::transport::vrn::fec
