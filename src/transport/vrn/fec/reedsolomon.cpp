/*
 * Computes parity shards, and rebuilds lost data shards, as sums of shards multiplied by matrix
 * coefficients. New builds the encoding matrix once, and the const methods only read it
 * afterwards. Encode applies its parity rows, while ReconstructData inverts the rows of the shards
 * that survived and applies that inverse. Both do their byte work in Combine through the row
 * kernels chosen at construction.
 */
#include "transport/vrn/fec/reedsolomon.h"

#include <utility>

#include "common/exceptions/exceptions.h"

namespace velkor::transport::vrn::fec {

namespace exceptions = common::exceptions;

// Works on a copy twice as wide, so m keeps its old contents when the result is false.
bool InvertMatrix(std::vector<uint8_t>& m, int n) {
  // Gauss-Jordan on [m | I].
  const size_t w = static_cast<size_t>(n) * 2;
  std::vector<uint8_t> a(static_cast<size_t>(n) * w, 0);
  for (int r = 0; r < n; r++) {
    for (int c = 0; c < n; c++) a[r * w + c] = m[static_cast<size_t>(r) * n + c];
    a[r * w + n + r] = 1;
  }
  for (int col = 0; col < n; col++) {
    // Field arithmetic is exact, so the first nonzero entry serves as pivot and there is no need
    // to look for the largest.
    int pivot = col;
    while (pivot < n && a[pivot * w + col] == 0) pivot++;
    if (pivot == n) return false;
    if (pivot != col) {
      for (size_t k = 0; k < w; k++) std::swap(a[pivot * w + k], a[col * w + k]);
    }
    // Taken before the scaling loop, which overwrites the pivot itself when k reaches col.
    uint8_t inv = gf::Inv(a[col * w + col]);
    for (size_t k = 0; k < w; k++) a[col * w + k] = gf::Mul(a[col * w + k], inv);
    for (int r = 0; r < n; r++) {
      // Copied out because the xor loop clears this entry at k == col while f is still needed.
      // Subtraction is xor in this field, so adding f times the pivot row removes the column.
      uint8_t f = a[r * w + col];
      if (r == col || f == 0) continue;
      for (size_t k = 0; k < w; k++) a[r * w + k] ^= gf::Mul(f, a[col * w + k]);
    }
  }
  for (int r = 0; r < n; r++) {
    for (int c = 0; c < n; c++) m[static_cast<size_t>(r) * n + c] = a[r * w + n + c];
  }
  return true;
}

ReedSolomon::ReedSolomon(int data, int parity, Kernel kernel)
    : data_(data), parity_(parity), kernels_(gf::KernelsFor(Available(kernel) ? kernel : Kernel::kScalar)) {}

Result<std::unique_ptr<ReedSolomon>> ReedSolomon::New(int data, int parity, Kernel kernel) {
  if (data <= 0 || parity <= 0) return exceptions::New("reedsolomon: shard counts must be positive");
  // Row numbers are used as field elements below, and a byte has 256 distinct values; a further
  // row would repeat an earlier one.
  if (data + parity > 256) return exceptions::New("reedsolomon: more than 256 shards");
  std::unique_ptr<ReedSolomon> rs(new ReedSolomon(data, parity, kernel));
  const int total = data + parity;
  std::vector<uint8_t> vm(static_cast<size_t>(total) * data);
  for (int r = 0; r < total; r++) {
    // With three data shards, row 3 is 1, 3, 5, since 3 * 3 = 5 in this field.
    for (int c = 0; c < data; c++) vm[static_cast<size_t>(r) * data + c] = gf::Exp(static_cast<uint8_t>(r), c);
  }
  std::vector<uint8_t> top(vm.begin(), vm.begin() + static_cast<ptrdiff_t>(data) * data);
  if (!InvertMatrix(top, data)) return exceptions::New("reedsolomon: singular matrix");
  rs->matrix_.assign(static_cast<size_t>(total) * data, 0);
  for (int r = 0; r < total; r++) {
    for (int c = 0; c < data; c++) {
      uint8_t v = 0;
      // For r < data this is the top square times its own inverse, the identity, which is why data
      // shards go out unchanged. Rows below it hold the parity coefficients.
      for (int k = 0; k < data; k++) v ^= gf::Mul(vm[static_cast<size_t>(r) * data + k], top[static_cast<size_t>(k) * data + c]);
      rs->matrix_[static_cast<size_t>(r) * data + c] = v;
    }
  }
  return rs;
}

void ReedSolomon::Combine(uint8_t* dst, std::span<const uint8_t> coef, std::span<const uint8_t* const> src,
                          size_t n) const {
  // Blocks of 4 KiB keep the destination in L1 while every source passes.
  constexpr size_t kBlock = 4096;
  for (size_t at = 0; at < n; at += kBlock) {
    size_t len = std::min(kBlock, n - at);
    // The first source overwrites dst and the others add to it, so dst needs no clearing but must
    // not overlap any source. src must not be empty.
    kernels_.mul(dst + at, src[0] + at, coef[0], len);
    for (size_t k = 1; k < src.size(); k++) kernels_.mul_add(dst + at, src[k] + at, coef[k], len);
  }
}

Error ReedSolomon::Encode(std::span<const common::io::Bytes> shards) const {
  if (shards.size() != static_cast<size_t>(TotalShards())) return exceptions::New("reedsolomon: wrong shard count");
  const size_t n = shards[0].size();
  for (const auto& s : shards) {
    if (s.size() != n) return exceptions::New("reedsolomon: shard sizes differ");
  }
  // New limits the shard total to 256, so the fixed arrays here and in ReconstructData are large
  // enough.
  const uint8_t* src[256];
  for (int k = 0; k < data_; k++) src[k] = shards[k].data();
  for (int p = 0; p < parity_; p++) {
    Combine(shards[data_ + p].data(), Row(data_ + p), {src, static_cast<size_t>(data_)}, n);
  }
  return {};
}

Error ReedSolomon::ReconstructData(std::span<const common::io::Bytes> shards, std::span<const uint8_t> present) const {
  const int total = TotalShards();
  if (shards.size() != static_cast<size_t>(total) || present.size() != shards.size()) {
    return exceptions::New("reedsolomon: wrong shard count");
  }
  // Missing parity ranges take no part and may be of any length.
  const size_t n = shards[0].size();
  for (int i = 0; i < total; i++) {
    // Missing data ranges are checked as well because they are the output buffers and receive n
    // bytes.
    if ((present[i] || i < data_) && shards[i].size() != n) return exceptions::New("reedsolomon: shard sizes differ");
  }
  int rows[256];
  int have = 0;
  bool missing = false;
  // Takes the first data_ present shards in index order. With 3 + 2 shards and shard 0 lost, rows
  // becomes 1, 2, 3 and shard 4 goes unused.
  for (int i = 0; i < total && have < data_; i++) {
    if (present[i]) rows[have++] = i;
  }
  for (int i = 0; i < data_; i++) missing |= !present[i];
  if (!missing) return {};
  if (have < data_) return exceptions::New("reedsolomon: too few shards");
  std::vector<uint8_t> sub(static_cast<size_t>(data_) * data_);
  for (int r = 0; r < data_; r++) {
    auto row = Row(rows[r]);
    std::copy(row.begin(), row.end(), sub.begin() + static_cast<ptrdiff_t>(r) * data_);
  }
  // The chosen rows times the data gave the surviving shards, so row i of the inverse times those
  // shards gives data shard i.
  if (!InvertMatrix(sub, data_)) return exceptions::New("reedsolomon: singular matrix");
  const uint8_t* src[256];
  for (int k = 0; k < data_; k++) src[k] = shards[rows[k]].data();
  for (int i = 0; i < data_; i++) {
    // Only absent shards are written and only present ones are read, so rebuilding one cannot
    // disturb the input of the next.
    if (present[i]) continue;
    Combine(shards[i].data(), {&sub[static_cast<size_t>(i) * data_], static_cast<size_t>(data_)},
            {src, static_cast<size_t>(data_)}, n);
  }
  return {};
}

}  // namespace velkor::transport::vrn::fec
