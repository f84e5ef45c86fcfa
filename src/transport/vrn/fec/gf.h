// GF(2^8) arithmetic for the erasure coder (polynomial x^8+x^4+x^3+x^2+1,
// 0x11d, generator 2) and the row kernels the coder spends its time in.
// The kernels are chosen once at start-up from the CPU flags; the SIMD ones
// use the split-nibble product (two 16-entry tables per constant, looked up
// with a byte shuffle).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::transport::vrn::fec {

enum class Kernel { kScalar, kSSSE3, kAVX2 };

// The fastest kernel this CPU runs; Available tells whether one can run.
Kernel BestKernel();
bool Available(Kernel k);
const char* KernelName(Kernel k);

namespace gf {

uint8_t Mul(uint8_t a, uint8_t b);
uint8_t Div(uint8_t a, uint8_t b);  // b != 0
uint8_t Inv(uint8_t a);             // a != 0
uint8_t Exp(uint8_t a, int n);      // a^n, with 0^0 = 1

// The full 256 x 256 product table (row c holds c * x for every x).
const uint8_t* MulTable(uint8_t c);

// dst[i] = c * src[i], and dst[i] ^= c * src[i].
using RowFn = void (*)(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n);
struct Kernels {
  RowFn mul;
  RowFn mul_add;
};
const Kernels& KernelsFor(Kernel k);

}  // namespace gf
}  // namespace velkor::transport::vrn::fec
